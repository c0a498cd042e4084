// Loading a VRM avatar of about 10 MB through the asset server (read, container and JSON checks,
// rewrite for gltfio), against only reading its bytes from disk.

#include "ratio_reporter.hpp"
#include "vrm_fixtures.hpp"

#include <engine/assets/asset_server.hpp>
#include <engine/assets/vrm.hpp>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct File {
    fs::path dir;
    std::size_t size = 0;
    File() {
        char pattern[] = "/tmp/vrm-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        vrm_fixtures::Options o;
        o.texture_side = 1800;  // incompressible pixels: some 9.7 MB of picture
        o.noisy_texture = true;
        const auto bytes = vrm_fixtures::make_vrm(o);
        size = bytes.size();
        vrm_fixtures::write_file(dir / "avatar.vrm", bytes);
    }
    ~File() { fs::remove_all(dir); }
};

File& file() {
    static File f;
    return f;
}

void BM_ReadBytes(benchmark::State& state) {
    const fs::path path = file().dir / "avatar.vrm";
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes(fs::file_size(path));
        in.read(bytes.data(), std::streamsize(bytes.size()));
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * file().size));
}

void BM_LoadVrm(benchmark::State& state) {
    for (auto _ : state) {
        // The job runs where it is posted, so one update takes in the finished load.
        engine::AssetServer server([](std::function<void()> job) { job(); });
        server.set_root(file().dir);
        server.add_loader<engine::VrmModel>(".vrm", engine::VrmLimits{}.max_file_bytes,
                                            [](std::span<const std::uint8_t> b) { return engine::parse_vrm(b); });
        const auto h = server.load<engine::VrmModel>("avatar.vrm");
        server.update();
        if (server.load_state(h) != engine::LoadState::Loaded) state.SkipWithError(server.error(h).c_str());
        benchmark::DoNotOptimize(server.get(h));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * file().size));
}

BENCHMARK(BM_ReadBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadVrm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::printf("VRM file: %zu bytes\n", file().size);
    return run_with_ratios(argc, argv, {{"vrm load / read bytes", "BM_LoadVrm", "BM_ReadBytes"}});
}
