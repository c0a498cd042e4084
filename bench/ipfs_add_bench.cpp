// Adding a 64 MiB file to a repository on the local disk (chunking, dag-pb encoding, hashing,
// block files), against plain SHA-256 of the same bytes in memory, in the same run.
// Prints "ratio <name>: <add time / SHA-256 time>" after the table; the aim is at most 2.0.
// The repository goes beside the executable (the build directory), not to a RAM-backed /tmp.

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "p2p/blockstore/blockstore.hpp"
#include "p2p/unixfs/importer.hpp"

namespace {

namespace fs = std::filesystem;
// Must stay a multiple of 8, since content() writes eight bytes per step and checks the bound only
// at the start of each step.
constexpr std::size_t file_size = 64u << 20;

// Set by main before the benchmarks run; input_file() reads it once, on its first call, so a later
// change would not move the input.
fs::path work_dir;

// Built on the first call and kept for the whole run. The fixed seed gives the same bytes every
// time, so both benchmarks process equal data.
const std::vector<std::uint8_t>& content() {
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> d(file_size);
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i < d.size(); i += 8) {
            const auto v = rng();
            // Low byte first: v = 0x0102030405060708 puts 0x08 in d[i] and 0x01 in d[i + 7].
            for (std::size_t j = 0; j < 8; ++j) d[i + j] = std::uint8_t(v >> (8 * j));
        }
        return d;
    }();
    return data;
}

// Writes the file on the first call only. The stream closes as the lambda returns, so the data is
// flushed before a caller gets the path.
fs::path input_file() {
    static const fs::path p = [] {
        const fs::path f = work_dir / "input.bin";
        std::ofstream out(f, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content().data()), static_cast<std::streamsize>(content().size()));
        return f;
    }();
    return p;
}

void BM_Sha256(benchmark::State& state) {
    const auto& data = content();
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    for (auto _ : state) {
        SHA256(data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file_size));
}

void BM_AddFile(benchmark::State& state) {
    // Fetched ahead of the loop, which keeps generating and writing the input out of the timing.
    const fs::path file = input_file();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path repo = work_dir / ("repo-" + std::to_string(round++));
        std::error_code ec;
        // Round numbers restart at 0 whenever the library calls this function again, and the error
        // returns below leave their directory behind, so a name may already exist.
        fs::remove_all(repo, ec);
        auto store = p2p::blockstore::Blockstore::open(repo);
        if (!store) {
            state.SkipWithError(store.error().message().c_str());
            return;
        }
        state.ResumeTiming();
        auto added = p2p::unixfs::import_file(file, **store);
        if (!added) {
            state.SkipWithError(added.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(added->root);
        state.PauseTiming();
        // Gives up the store before its directory is deleted, with the clock still stopped.
        store->reset();
        fs::remove_all(repo, ec);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file_size));
}

// Wall-clock time counts waiting for the disk, which CPU time would miss.
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_AddFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    std::error_code ec;
    const fs::path exe = fs::canonical("/proc/self/exe", ec);
    // The process id keeps simultaneous runs apart: /b/bench with id 77 works in
    // /b/ipfs-add-bench-77.
    work_dir = (ec ? fs::current_path() : exe.parent_path()) / ("ipfs-add-bench-" + std::to_string(::getpid()));
    fs::create_directories(work_dir);
    const int status = run_with_ratios(argc, argv, {{"add of a 64 MiB file", "BM_AddFile", "BM_Sha256"}});
    fs::remove_all(work_dir, ec);
    return status;
}
