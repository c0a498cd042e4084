/*
 * Turns the command line into an Args value, or into the text and status with which the process
 * should exit. One constexpr table describes the options and serves both sides: args_help feeds it
 * to CLI11 to lay out the help screen, while parse_args scans the arguments by hand, looks up the
 * row by name and passes the value to store. Scanning stops at the first help flag or error, so
 * what follows --help is not checked.
 */
#include "args.hpp"

#include <CLI/CLI.hpp>
#include <space_protocol/utf8.hpp>

#include <array>
#include <charconv>
#include <functional>
#include <string_view>

namespace {

enum class Kind { Text, Path, Duration, Flag };

struct OptionDef {
    const char* long_name;
    const char* value_name;  // empty for flags
    Kind kind;
    const char* help;
    const char* default_text;  // shown in the help; empty for none
};

// A new row shows up in the help and is accepted by the parser at once, but store must also learn
// its name: its last branch per kind is a catch-all, so an unlisted Text option would overwrite
// args.scenario. The default texts are for display; the values in effect are the initializers in
// Args, so change both together.
constexpr std::array<OptionDef, 9> options = {{
    {"server", "SERVER", Kind::Text, "WebSocket URL (ws://host:port/ws)", ""},
    {"name", "NAME", Kind::Text, "Display name. When provided, connect immediately", ""},
    {"headless", "", Kind::Flag,
     "Run without the engine (no window, no rendering): join, print the server messages, and exit", ""},
    {"scenario", "SCENARIO", Kind::Text, "Headless scenario: join, then place a box and keep the connection open",
     "join"},
    {"duration", "DURATION", Kind::Duration, "Headless duration in seconds", "5"},
    {"avatar", "AVATAR", Kind::Path, "VRM avatar file to upload on join", ""},
    {"mirror", "", Kind::Flag, "Show the self-view mirror at startup", ""},
    {"screenshot", "SCREENSHOT", Kind::Path, "Save a screenshot of the world after startup (for E2E checks)", ""},
    {"ipfs-smoke", "", Kind::Flag, "Start the embedded IPFS node, print its peer ID, and exit", ""},
}};

constexpr const char* about =
    "Tevra SNS native client, built on the Tevra engine (SDL2, Filament, Dear ImGui), for an early version "
    "of the shared virtual world";

ArgsExit usage_error(const std::string& message) {
    return {2, "", "error: " + message + "\n\nUsage: tevra-client [OPTIONS]\n\nFor more information, try '--help'.\n"};
}

}  // namespace

std::optional<std::uint64_t> parse_duration(std::string_view s) {
    // One sign is dropped, so "+5" gives 5 while "++5" and a lone "+" give nothing.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // With non-digits gone, what still fails here is a number past 64 bits: 18446744073709551616
    // is reported as out of range, not wrapped.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

namespace {

// Stores one option's value; the text of a usage error otherwise.
std::optional<std::string> store(Args& args, const OptionDef& def, const std::string& value) {
    const std::string shown = std::string("--") + def.long_name + " <" + def.value_name + ">";
    const std::string_view id = def.long_name;
    switch (def.kind) {
    case Kind::Text:
        if (!space_protocol::utf8::is_valid(value)) return "invalid UTF-8 was detected in the value of '" + shown + "'";
        if (id == "server") args.server = value;
        else if (id == "name") args.name = value;
        else args.scenario = value;
        return std::nullopt;
    case Kind::Path:
        // parse_args checks that a value was given, not that it has content, so "--avatar=" gets
        // this far.
        if (value.empty()) return "a value is required for '" + shown + "' but none was supplied";
        (id == "avatar" ? args.avatar : args.screenshot) = std::filesystem::path(value);
        return std::nullopt;
    case Kind::Duration:
        if (auto d = parse_duration(value)) {
            args.duration = *d;
            return std::nullopt;
        }
        return "invalid value '" + value + "' for '" + shown + "': not a whole number of seconds from 0 to " +
               std::to_string(UINT64_MAX);
    case Kind::Flag:
        break;
    }
    if (id == "headless") args.headless = true;
    else if (id == "mirror") args.mirror = true;
    else args.ipfs_smoke = true;
    return std::nullopt;
}

}  // namespace

std::string args_help() {
    CLI::App app(about, "tevra-client");
    app.set_help_flag();
    for (const OptionDef& def : options) {
        CLI::Option* opt = def.kind == Kind::Flag ? app.add_flag(std::string("--") + def.long_name, def.help)
                                                  : app.add_option(std::string("--") + def.long_name, def.help);
        opt->group("Args");
        if (def.kind != Kind::Flag) opt->type_name(def.value_name);
        if (*def.default_text) opt->default_str(def.default_text);
    }
    app.set_help_flag("-h,--help", "Print help");
    return app.help();
}

std::variant<Args, ArgsExit> parse_args(const std::vector<std::string>& argv) {
    Args args;
    std::array<bool, options.size()> seen{};
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // Checked where an option is expected: in "--name --help" the second word is tested as a
        // value first and gives a missing-value error instead.
        if (arg == "-h" || arg == "--help") return ArgsExit{0, args_help(), ""};
        if (!arg.starts_with("--") || arg == "--") return usage_error("unexpected argument '" + arg + "' found");
        const std::size_t eq = arg.find('=');
        // "--name=a=b" splits at the first "=", at index 6: the key is the 4 characters from index
        // 2, "name", and the value is "a=b".
        const std::string key = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        std::size_t k = 0;
        while (k < options.size() && key != options[k].long_name) ++k;
        if (k == options.size()) return usage_error("unexpected argument '" + arg.substr(0, eq) + "' found");
        const OptionDef& def = options[k];
        const std::string shown =
            std::string("--") + def.long_name + (def.kind == Kind::Flag ? "" : std::string(" <") + def.value_name + ">");
        if (seen[k]) return usage_error("the argument '" + shown + "' cannot be used multiple times");
        seen[k] = true;

        std::string value;
        if (def.kind == Kind::Flag) {
            if (eq != std::string::npos)
                return usage_error("unexpected value '" + arg.substr(eq + 1) + "' for '" + shown + "' found; no more were expected");
        } else if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < argv.size() && !(argv[i + 1].starts_with('-') && argv[i + 1] != "-")) {
            // The next argument is taken unless it starts with "-", apart from a lone "-"; a value
            // such as "-x" needs the "=" form. Advancing i keeps the value from being read as an
            // option.
            value = argv[++i];
        } else {
            return usage_error("a value is required for '" + shown + "' but none was supplied");
        }
        if (auto err = store(args, def, value)) return usage_error(*err);
    }
    return args;
}
