/*
 * Filters log messages by target and level and hands those that pass to a sink. LogFilter turns a
 * text such as "info,gpu=debug" into a default level plus directives per target, and Log pairs
 * such a filter with a sink. The free functions look up the world's Log resource on each call, so
 * they also work before LogPlugin has installed one. The plugin also routes the world's own
 * warnings through the same path.
 */
#include "engine/log.hpp"

#include <cstdio>
#include <string>

#include "engine/core/app.hpp"
#include "engine/core/world.hpp"

namespace engine {

namespace {

std::expected<LogLevel, std::string> parse_level(std::string_view s) {
    if (s == "trace") return LogLevel::Trace;
    if (s == "debug") return LogLevel::Debug;
    if (s == "info") return LogLevel::Info;
    if (s == "warn") return LogLevel::Warn;
    if (s == "error") return LogLevel::Error;
    if (s == "off") return LogLevel::Off;
    return std::unexpected("invalid log level: " + std::string(s));
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "gpu" matches "gpu" and "gpu::gl", not "gpus".
bool covers(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) return false;
    std::string_view rest = target.substr(directive.size());
    return rest.empty() || rest.starts_with("::");
}

void write_stderr(LogLevel level, std::string_view target, std::string_view text) {
    std::string line;
    // Ten covers the rest of the line: at most 5 letters of level name, a space, ": " and the
    // newline make 9.
    line.reserve(target.size() + text.size() + 10);
    line.append(to_string(level)).append(" ").append(target).append(": ").append(text).append("\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string_view to_string(LogLevel level) {
    switch (level) {
        case LogLevel::Trace: return "TRACE";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Off: return "OFF";
    }
    return "?";
}

// A bare level sets the default and the last one wins; "target=level" adds a directive. With base
// Warn, "gpu=debug,info" gives default Info and one directive for gpu. The first bad part fails
// the whole text, and nothing parsed before it is returned.
std::expected<LogFilter, std::string> LogFilter::parse(std::string_view text, LogLevel base) {
    LogFilter filter;
    filter.default_level = base;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view part = trim(text.substr(0, comma));
        // After the last part there is no comma, so text becomes empty and the loop ends.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        // Lets doubled or trailing commas pass, as in "info,,gpu=warn,".
        if (part.empty()) continue;
        std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            auto level = parse_level(part);
            if (!level) return std::unexpected(level.error());
            filter.default_level = *level;
            continue;
        }
        std::string_view target = trim(part.substr(0, eq));
        if (target.empty()) return std::unexpected("empty log target in: " + std::string(part));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!level) return std::unexpected(level.error());
        filter.directives.push_back({std::string(target), *level});
    }
    return filter;
}

bool LogFilter::enabled(std::string_view target, LogLevel level) const {
    // Off is a threshold, not a level for messages; without this test it could pass the comparison
    // at the end.
    if (level == LogLevel::Off) return false;
    LogLevel threshold = default_level;
    std::size_t best = 0;
    bool matched = false;
    // The longest directive that covers the target wins, whatever its position: with gpu::gl=trace
    // and gpu=warn, target gpu::gl::x gets Trace. Between equal lengths the later one wins,
    // because of >=.
    for (const auto& d : directives)
        if (covers(d.target, target) && (!matched || d.target.size() >= best)) {
            threshold = d.level;
            best = d.target.size();
            matched = true;
        }
    return threshold != LogLevel::Off && level >= threshold;
}

Log::Log() : Log(LogFilter{}) {}

Log::Log(LogFilter filter, Sink sink) : filter_(std::move(filter)), sink_(std::move(sink)) {
    // Lets write call sink_ without testing it first.
    if (!sink_) sink_ = write_stderr;
}

void Log::write(LogLevel level, std::string_view target, std::string_view text) const {
    if (filter_.enabled(target, level)) sink_(level, target, text);
}

void log_write(const World& world, LogLevel level, std::string_view target, std::string_view text) {
    // With no Log resource there is no filter to ask, so Info and above go straight to stderr and
    // the rest is dropped.
    if (const Log* log = world.try_resource<Log>()) log->write(level, target, text);
    else if (level >= LogLevel::Info) write_stderr(level, target, text);
}

void log_info(const World& world, std::string_view text) { log_write(world, LogLevel::Info, "app", text); }
void log_warn(const World& world, std::string_view text) { log_write(world, LogLevel::Warn, "app", text); }
void log_error(const World& world, std::string_view text) { log_write(world, LogLevel::Error, "app", text); }

void LogPlugin::build(App& app) {
    // If the filter text does not parse, this stays as it is: the plugin's level and no
    // directives. The error is held back until the Log exists to report it.
    LogFilter parsed;
    parsed.default_level = level;
    std::string problem;
    if (auto f = LogFilter::parse(filter, level)) parsed = std::move(*f);
    else problem = f.error();
    Log& log = app.world().insert_resource(Log(std::move(parsed), sink));
    if (!problem.empty()) log.write(LogLevel::Error, "engine", problem);
    World& world = app.world();
    // The handler is stored in the very world it refers to, so that world must not move. It looks
    // up Log at each warning and so follows a later replacement.
    world.set_warning_handler([&world](std::string_view text) { log_write(world, LogLevel::Warn, "engine", text); });
}

}  // namespace engine
