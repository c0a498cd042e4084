// Fetching a 64 MiB file from a JS IPFS peer over loopback TCP: our node against a second JS peer
// fetching the same file from the same source in the same run. Prints ours / theirs (goal <= 1.0).
#include "../libs/p2p/tests/js_peer.cpp"  // the JS peer process driver of the p2p tests
#include "../libs/p2p/tests/js_peer.hpp"

#include "p2p/node/node.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Source {
    p2p::test::TempDir dir;
    p2p::test::JsPeer peer;
    std::string cid;
    std::uint64_t size = 64ull << 20;
    Source() {
        std::vector<char> data(size);
        std::uint32_t x = 12345;
        for (auto& c : data) c = char((x = x * 1664525u + 1013904223u) >> 24);
        std::ofstream(dir.path() / "big.bin", std::ios::binary).write(data.data(), std::streamsize(data.size()));
        cid = peer.command("add " + (dir.path() / "big.bin").string())["cid"].get<std::string>();
    }
};

Source& source() {
    static Source s;
    return s;
}

double ours_seconds = 0, theirs_seconds = 0;

void BM_JsPeerFetch(benchmark::State& state) {
    auto& src = source();
    for (auto _ : state) {
        p2p::test::JsPeer fetcher;
        fetcher.command("dial " + src.peer.address(false));
        const auto start = Clock::now();
        auto r = fetcher.command("fetch " + src.cid + " " + (src.dir.path() / "theirs.bin").string());
        const std::chrono::duration<double> took = Clock::now() - start;
        if (r.value("bytes", 0ull) != src.size) state.SkipWithError(r.dump().c_str());
        state.SetIterationTime(took.count());
        theirs_seconds = took.count();
    }
}

void BM_OurNodeFetch(benchmark::State& state) {
    auto& src = source();
    for (auto _ : state) {
        p2p::test::TempDir repo;
        boost::asio::io_context ctx;
        std::optional<double> took;
        std::string error;
        auto body = [&]() -> boost::asio::awaitable<void> {
            p2p::node::Options options;
            options.repo = repo.path();
            auto node = co_await p2p::node::Node::start(ctx.get_executor(), std::move(options));
            if (!node) {
                error = node.error();
                co_return;
            }
            auto addr = p2p::multiformats::Multiaddr::parse(src.peer.address(false));
            if (auto d = co_await (*node)->dial(*addr); !d) error = d.error();
            const auto start = Clock::now();
            auto reader = co_await (*node)->read(*p2p::multiformats::IpfsPath::parse(src.cid), 10s);
            std::uint64_t got = 0;
            while (reader && error.empty()) {
                auto piece = co_await (*reader)->next();
                if (!piece) error = piece.error();
                else if (!*piece) break;
                else got += (*piece)->size();
            }
            if (!reader) error = reader.error();
            const std::chrono::duration<double> d = Clock::now() - start;
            if (error.empty() && got != src.size) error = "fetched " + std::to_string(got) + " bytes";
            took = d.count();
            co_await (*node)->stop();
        };
        auto done = boost::asio::co_spawn(ctx, body(), boost::asio::use_future);
        std::thread second([&] { ctx.run(); });
        ctx.run();
        second.join();
        done.get();
        if (!error.empty() || !took) state.SkipWithError(error.c_str());
        state.SetIterationTime(took.value_or(0));
        ours_seconds = took.value_or(0);
    }
}

BENCHMARK(BM_JsPeerFetch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurNodeFetch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (theirs_seconds > 0 && ours_seconds > 0)
        std::cout << "ipfs_fetch ratio (ours / JS peer): " << ours_seconds / theirs_seconds << "\n";
    return 0;
}
