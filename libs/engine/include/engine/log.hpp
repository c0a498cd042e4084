#pragma once

// The log facility: one `Log` resource that filters lines by level and target and writes the ones it
// keeps to a sink (standard error by default) as "<LEVEL> <target>: <text>".
//
// The filter string is a comma-separated list: a bare level sets the default ("info"), and
// "target=level" sets the level of a target and of its sub-targets ("gpu" also covers "gpu::gl").
// Levels: "trace", "debug", "info", "warn", "error", "off". For example
//     "info,gpu=error,shader=warn,locale=off"
// Targets used by the engine: "engine" (core warnings), "gpu" (the renderer's backend), "shader"
// (material compilation and loading), "window", "ui", "locale" (text shaping and font data).

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

class App;
class World;

enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

std::string_view to_string(LogLevel level);

struct LogFilter {
    struct Directive {
        std::string target;
        LogLevel level = LogLevel::Info;
    };
    LogLevel default_level = LogLevel::Info;
    std::vector<Directive> directives;

    // A bare level in the text replaces `base`. Errors name the bad piece: "invalid log level: loud",
    // "empty log target in: =warn".
    static std::expected<LogFilter, std::string> parse(std::string_view text, LogLevel base = LogLevel::Info);
    // Whether a line of `level` from `target` passes (the longest matching directive decides).
    bool enabled(std::string_view target, LogLevel level) const;
};

class Log {
public:
    using Sink = std::function<void(LogLevel, std::string_view target, std::string_view text)>;

    Log();  // info level, no directives, standard error
    explicit Log(LogFilter filter, Sink sink = {});

    void write(LogLevel level, std::string_view target, std::string_view text) const;
    bool enabled(std::string_view target, LogLevel level) const { return filter_.enabled(target, level); }
    const LogFilter& filter() const { return filter_; }

private:
    LogFilter filter_;
    Sink sink_;
};

// Writes through the World's `Log` (standard error when it has none) under the target "app".
void log_info(const World& world, std::string_view text);
void log_warn(const World& world, std::string_view text);
void log_error(const World& world, std::string_view text);
void log_write(const World& world, LogLevel level, std::string_view target, std::string_view text);

// Inserts `Log` and routes the World's core warnings into it (target "engine").
// A filter that does not parse falls back to info level and reports why, once, as an error line.
struct LogPlugin {
    LogLevel level = LogLevel::Info;
    std::string filter;
    Log::Sink sink;

    void build(App& app);
};

}  // namespace engine
