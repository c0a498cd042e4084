// The executable: command line, configuration, then exactly one mode.

#include "args.hpp"
#include "headless/bot.hpp"
#include "headless/ipfs_smoke.hpp"
#include "windowed.hpp"

#include <client_core/config.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    auto parsed = parse_args(std::vector<std::string>(argv + 1, argv + argc));
    if (auto* exit = std::get_if<ArgsExit>(&parsed)) {
        std::fputs(exit->out.c_str(), stdout);
        std::fputs(exit->err.c_str(), stderr);
        return exit->status;
    }
    const Args& args = std::get<Args>(parsed);

    // Command-line values replace the loaded ones in memory; they reach the file with the next save.
    auto config = client_core::config::ClientConfig::load();
    if (args.server) config.server = *args.server;
    if (args.name) config.name = *args.name;
    if (args.avatar) config.avatar_path = *args.avatar;

    if (args.headless) return headless::run(config.server, config.name, args.scenario, args.duration);
    if (args.ipfs_smoke) return headless::ipfs_smoke();
    const int status = run_windowed(config, {args.name, args.mirror, args.screenshot});
    // The network and content threads are detached and may still be shutting down (stopping the
    // IPFS node, closing sockets, finishing a transfer): static destructors must not run beside
    // them, or a clean close of the window can end in a crash.
    std::fflush(nullptr);
    std::_Exit(status);
}
