#pragma once
// `tevra-client --ipfs-smoke` as a child process that is read line by line while it runs, so a
// test can act on a line (a peer fetching during the hold) before the process ends.

#include "process.hpp"

#include <test_support/process.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class SmokeProcess {
public:
    // Starts in `home.root` with its HOME and XDG directories and the extra `NAME=value` entries.
    SmokeProcess(const TempHome& home, const std::vector<std::string>& env);
    SmokeProcess(const SmokeProcess&) = delete;
    SmokeProcess& operator=(const SmokeProcess&) = delete;

    // The next standard-output line without its line feed; nullopt at the end of output.
    std::optional<std::string> next_line();
    // Reads the rest and waits for the exit (killed after `limit`): status -1 when killed.
    ProcessResult finish(std::chrono::seconds limit = std::chrono::seconds(60));

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    test_support::PipedChild child_;
};

// Runs the smoke test to its end.
ProcessResult run_smoke(const TempHome& home, const std::vector<std::string>& env);
