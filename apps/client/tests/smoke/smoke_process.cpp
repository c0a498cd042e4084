/*
 * Spawns the client with piped output, hands out its lines while it runs, then collects the rest
 * and the exit status; elapsed time includes the spawn, because start_ is initialised before
 * child_.
 */
#include "smoke/smoke_process.hpp"

#include <stdexcept>

SmokeProcess::SmokeProcess(const TempHome& home, const std::vector<std::string>& extra)
    : child_({client_binary().string(), "--ipfs-smoke"}, client_environment(home, extra), home.root) {
    if (!child_.started()) throw std::runtime_error("spawn tevra-client");
}

std::optional<std::string> SmokeProcess::next_line() { return child_.read_line(); }

ProcessResult SmokeProcess::finish(std::chrono::seconds limit) {
    auto r = child_.finish(limit);
    return {r.status, std::move(r.out), std::move(r.err), std::chrono::steady_clock::now() - start_};
}

ProcessResult run_smoke(const TempHome& home, const std::vector<std::string>& env) {
    return SmokeProcess(home, env).finish();
}
