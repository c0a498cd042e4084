// Fuzz entry for the configuration file: any bytes load without failing (a file that is not a valid
// record gives the defaults), and what loads saves to a file that loads as the same record. The one
// exception is a volume past the float range, read as infinite: it is saved as the default volume.

#include "client_core/config.hpp"

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

using client_core::config::ClientConfig;
namespace fs = std::filesystem;

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

// A directory for one input's files, in memory where there is a tmpfs (saving syncs to disk). It
// goes with the input: libFuzzer may end the process without running destructors.
class Scratch {
public:
    Scratch() { fs::create_directories(dir); }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    const fs::path dir = (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                         ("tevra-config-fuzz-" + std::to_string(::getpid()));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Scratch scratch;
    const fs::path in = scratch.dir / "in.json";
    const fs::path out = scratch.dir / "out.json";
    {
        std::ofstream f(in, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        require(f.good());
    }
    const ClientConfig loaded = ClientConfig::load_from(in);
    auto saved = loaded.save_to(out);
    require(saved.has_value());
    ClientConfig expected = loaded;
    if (!std::isfinite(expected.volume)) expected.volume = ClientConfig{}.volume;
    require(ClientConfig::load_from(out) == expected);
    return 0;
}
