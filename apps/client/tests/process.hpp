#pragma once
// Runs the real tevra-client binary with its own HOME and XDG directories and collects its output.

#include <test_support/process.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

struct ProcessResult {
    int status = -1;  // exit status; -1 when it did not exit by itself within the limit
    std::string out;
    std::string err;
    std::chrono::steady_clock::duration elapsed{};
};

// A temporary directory with home/, config/ and cache/ inside, removed on destruction.
struct TempHome {
    TempHome();
    test_support::TempDir dir;
    std::filesystem::path root = dir.path();
    // Every regular file below root, as paths relative to it.
    std::vector<std::string> files() const;
};

std::filesystem::path client_binary();

// The fixed environment of a client (HOME, the XDG folders, PATH) with `extra_env` ("NAME=value")
// added.
std::map<std::string, std::string> client_environment(const TempHome& home, const std::vector<std::string>& extra_env);

// `extra_env` ("NAME=value") is added to the fixed environment (HOME, the XDG folders, PATH).
ProcessResult run_client(const std::vector<std::string>& args, const TempHome& home,
                         std::chrono::seconds limit = std::chrono::seconds(30),
                         const std::vector<std::string>& extra_env = {});
