#pragma once
// The executable's command line: nine long options and the help flag.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct Args {
    std::optional<std::string> server;
    std::optional<std::string> name;
    bool headless = false;
    std::string scenario = "join";
    std::uint64_t duration = 5;
    std::optional<std::filesystem::path> avatar;
    bool mirror = false;
    std::optional<std::filesystem::path> screenshot;
    bool ipfs_smoke = false;

    bool operator==(const Args&) const = default;
};

// The parser ends the process instead of returning Args: help on standard output with status 0,
// a usage error on standard error with status 2.
struct ArgsExit {
    int status = 0;
    std::string out;
    std::string err;
};

// Reads `argv` without the program name, in order: the first usage error or help flag decides.
std::variant<Args, ArgsExit> parse_args(const std::vector<std::string>& argv);

// A whole number of seconds: an optional "+", then decimal digits, the value within 64 bits.
std::optional<std::uint64_t> parse_duration(std::string_view s);

// The help screen.
std::string args_help();
