// Loading a 16 MB config.json whose bulk is one unknown key holding small objects, against building
// every value of the same file (what loading did before it learnt to skip) and against only reading
// the file, in the same run. Each row also shows the peak of heap bytes live during one load.
// Prints "ratio <name>: <load time / baseline time>".

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <new>
#include <string>
#include <unistd.h>

#include "client_core/config.hpp"
#include <space_protocol/json.hpp>

namespace {

// Heap bytes live now and the most live since the last reset.
std::size_t live_bytes = 0;
std::size_t peak_bytes = 0;

}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    live_bytes += malloc_usable_size(p);
    peak_bytes = std::max(peak_bytes, live_bytes);
    return p;
}
void operator delete(void* p) noexcept {
    if (p) live_bytes -= malloc_usable_size(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
using client_core::config::ClientConfig;

const fs::path& config_file() {
    static const fs::path path = [] {
        fs::path p = fs::temp_directory_path() / ("config-bench-" + std::to_string(::getpid()) + ".json");
        std::string text = "{\n  \"name\": \"Ann\",\n  \"plugins\": [";
        for (int k = 0; text.size() < (16u << 20); ++k)
            text += (k ? "," : "") + std::string(R"({"id":)") + std::to_string(k) + R"(,"on":true,"tag":"a"})";
        text += "],\n  \"volume\": 0.5\n}";
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }();
    return path;
}

std::string read_text() {
    std::ifstream in(config_file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class F>
void measure(benchmark::State& state, F&& load) {
    config_file();
    std::size_t peak = 0;
    for (auto _ : state) {
        const std::size_t base = live_bytes;
        peak_bytes = base;
        load();
        peak = std::max(peak, peak_bytes - base);
    }
    state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
}

void BM_LoadSkippingUnknownValue(benchmark::State& state) {
    measure(state, [] {
        ClientConfig c = ClientConfig::load_from(config_file());
        if (c.name != "Ann") std::abort();
        benchmark::DoNotOptimize(c);
    });
}

void BM_BuildEveryValue(benchmark::State& state) {
    measure(state, [] {
        auto members = space_protocol::parse_json_object(read_text());
        if (!members || members->size() != 3) std::abort();
        benchmark::DoNotOptimize(members);
    });
}

void BM_ReadFileOnly(benchmark::State& state) {
    measure(state, [] {
        std::string text = read_text();
        benchmark::DoNotOptimize(text);
    });
}

BENCHMARK(BM_LoadSkippingUnknownValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildEveryValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const int status = run_with_ratios(
        argc, argv,
        {{"load skipping the unknown value / building every value", "BM_LoadSkippingUnknownValue",
          "BM_BuildEveryValue"},
         {"load skipping the unknown value / reading the file", "BM_LoadSkippingUnknownValue", "BM_ReadFileOnly"}});
    std::error_code ec;
    fs::remove(config_file(), ec);
    return status;
}
