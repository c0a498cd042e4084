// Fetching a 64 MiB file from a JS IPFS peer over loopback, over TCP with Noise, TCP with libp2p
// TLS and QUIC: our node against a second JS peer fetching the same file from the same source the
// same way in the same run; both count the bytes as they come and keep none. Prints
// "ratio <name>: <ours / theirs>" per transport (goal <= 1.0).
#include "ratio_reporter.hpp"

#include <test_support/js_peer.hpp>  // the JS peer process driver of the tests

#include "p2p/node/node.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How the source listens and the fetchers dial it.
struct Transport {
    // Doubles as the suffix of the benchmark names and as the key of the source and timing maps,
    // so it must differ between transports.
    const char* name;
    std::vector<std::string> flags;  // of both JS peers
    std::string marker;              // of the source's address ("" for plain TCP)
};
const std::vector<Transport> transports{{"Tcp", {}, ""}, {"Tls", {"--tls-only"}, ""}, {"Quic", {"--quic"}, "/quic-v1"}};

// The serving side of one transport: a JS peer that has already added a 64 MiB file. The
// constructor does all the work, so a finished Source has an address to dial and a CID to fetch.
// `dir` is declared before `peer`, so the peer is destroyed first.
struct Source {
    test_support::TempDir dir;
    test_support::JsPeer peer;
    std::string cid;
    std::string address;
    std::uint64_t size = 64ull << 20;
    explicit Source(const Transport& t) : peer(t.flags) {
        address = t.marker.empty() ? peer.address(false) : peer.address_with(t.marker);
        std::vector<char> data(size);
        // A linear congruential generator with a fixed seed gives the same bytes in each run. Only
        // the top byte of the state is kept, because the low bits cycle quickly (the lowest one
        // just alternates). The state repeats after 2^32 steps, far more than the 2^26 bytes
        // needed here.
        std::uint32_t x = 12345;
        for (auto& c : data) c = char((x = x * 1664525u + 1013904223u) >> 24);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the peer is told to add it.
        std::ofstream(dir.path() / "big.bin", std::ios::binary).write(data.data(), std::streamsize(data.size()));
        cid = peer.command("add " + (dir.path() / "big.bin").string())["cid"].get<std::string>();
    }
};

// One source per transport, made when its first benchmark runs.
Source& source(const Transport& t) {
    // Static, so both benchmarks of a transport fetch the same file from the same peer, which
    // stays up until the program exits.
    static std::map<std::string, std::unique_ptr<Source>> sources;
    auto& s = sources[t.name];
    if (!s) s = std::make_unique<Source>(t);
    return *s;
}

void BM_JsPeerFetch(benchmark::State& state, const Transport& t) {
    auto& src = source(t);
    for (auto _ : state) {
        test_support::JsPeer fetcher(t.flags);
        fetcher.command("dial " + src.address);
        const auto start = Clock::now();
        auto r = fetcher.command("fetch " + src.cid);
        const std::chrono::duration<double> took = Clock::now() - start;
        if (r.value("bytes", 0ull) != src.size) state.SkipWithError(r.dump().c_str());
        state.SetIterationTime(took.count());
    }
}

void BM_OurNodeFetch(benchmark::State& state, const Transport& t) {
    auto& src = source(t);
    for (auto _ : state) {
        test_support::TempDir repo;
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
            auto addr = p2p::multiformats::Multiaddr::parse(src.address);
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
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (const auto& t : transports) {
        benchmark::RegisterBenchmark((std::string("BM_JsPeerFetch/") + t.name).c_str(), BM_JsPeerFetch, t)
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("BM_OurNodeFetch/") + t.name).c_str(), BM_OurNodeFetch, t)
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    return run_with_ratios(argc, argv,
                           {{"fetch of 64 MiB over Tcp (ours / JS peer)", "BM_OurNodeFetch/Tcp", "BM_JsPeerFetch/Tcp"},
                            {"fetch of 64 MiB over Tls (ours / JS peer)", "BM_OurNodeFetch/Tls", "BM_JsPeerFetch/Tls"},
                            {"fetch of 64 MiB over Quic (ours / JS peer)", "BM_OurNodeFetch/Quic", "BM_JsPeerFetch/Quic"}});
}
