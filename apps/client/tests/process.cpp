/*
 * Runs the client binary as a child process with its home, config and cache folders under a
 * TempHome, and returns its status, output and running time. run_client builds the arguments and
 * environment, closes the child's input and waits up to the given limit.
 */
#include "process.hpp"

#include <algorithm>
#include <stdexcept>

namespace fs = std::filesystem;

TempHome::TempHome() {
    // An empty root would turn the folders below into paths relative to the working directory.
    if (root.empty()) throw std::runtime_error("mkdtemp failed");
    for (const char* d : {"home", "config", "cache"}) fs::create_directory(root / d);
}

std::vector<std::string> TempHome::files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).string());
    // Directory iteration has no fixed order; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
}

fs::path client_binary() { return TEVRA_CLIENT_BINARY; }

// Nothing is inherited from the test's own environment. Extras come last and override the
// defaults: "A=b=c" sets A to "b=c", and a bare "A" sets it to empty.
std::map<std::string, std::string> client_environment(const TempHome& home, const std::vector<std::string>& extra_env) {
    std::map<std::string, std::string> env = {{"HOME", (home.root / "home").string()},
                                              {"XDG_CONFIG_HOME", (home.root / "config").string()},
                                              {"XDG_CACHE_HOME", (home.root / "cache").string()},
                                              {"PATH", "/usr/bin:/bin"}};
    for (const std::string& e : extra_env) {
        const auto eq = e.find('=');
        env[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
    }
    return env;
}

ProcessResult run_client(const std::vector<std::string>& args, const TempHome& home, std::chrono::seconds limit,
                         const std::vector<std::string>& extra_env) {
    std::vector<std::string> argv{client_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto start = std::chrono::steady_clock::now();
    test_support::PipedChild client(argv, client_environment(home, extra_env), home.root);
    if (!client.started()) throw std::runtime_error("cannot start " + argv[0]);
    // A client that reads its input sees the end at once instead of waiting.
    client.close_input();
    auto r = client.finish(limit);
    return {r.status, std::move(r.out), std::move(r.err), std::chrono::steady_clock::now() - start};
}
