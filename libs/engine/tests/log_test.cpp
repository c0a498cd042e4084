/*
 * Checks how log messages are filtered and delivered. The LogFilter tests parse a comma-separated
 * list of bare levels and target=level pieces, then ask whether a message of a given target and
 * level passes. The LogPlugin tests install a sink in an App and compare the exact lines that
 * reach it, in order, including those the engine writes itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/app.hpp"
#include "engine/log.hpp"

namespace {

using engine::LogFilter;
using engine::LogLevel;

TEST(LogFilter, DecidesByTheLongestMatchingTarget) {
    auto filter = LogFilter::parse("info,gpu=error,shader=warn,locale=off,gpu::gl=debug");
    ASSERT_TRUE(filter) << filter.error();
    struct Row {
        const char* target;
        LogLevel level;
        bool enabled;
    };
    // A target matches itself and its "::" children, not names that merely begin alike: "gpu::vk"
    // falls under gpu=error and loses Warn, while "gpus" gets the base level info. Off is no level
    // to write at, so it is refused even where Info passes.
    const Row rows[] = {
        {"app", LogLevel::Info, true},          {"app", LogLevel::Debug, false},
        {"gpu", LogLevel::Warn, false},         {"gpu", LogLevel::Error, true},
        {"gpu::vk", LogLevel::Warn, false},     {"gpu::gl", LogLevel::Debug, true},
        {"gpus", LogLevel::Info, true},         {"shader", LogLevel::Info, false},
        {"shader", LogLevel::Warn, true},       {"locale", LogLevel::Error, false},
        {"locale::data", LogLevel::Error, false}, {"app", LogLevel::Off, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(filter->enabled(r.target, r.level), r.enabled) << r.target << " " << engine::to_string(r.level);
}

TEST(LogFilter, BareLevelReplacesTheBase) {
    // The bare level wins over the Info passed as base, and spaces around a piece are ignored.
    auto warn = LogFilter::parse(" warn , app=trace ", LogLevel::Info);
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->default_level, LogLevel::Warn);
    EXPECT_FALSE(warn->enabled("engine", LogLevel::Info));
    EXPECT_TRUE(warn->enabled("app", LogLevel::Trace));
    // With no pieces to apply, the base level passed in stays.
    auto empty = LogFilter::parse("", LogLevel::Error);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->default_level, LogLevel::Error);
}

TEST(LogFilter, RejectsBadPieces) {
    struct Row {
        const char* text;
        const char* error;
    };
    // One bad piece fails the whole parse, even after a good one. In "gpu=" the level name is
    // empty, so nothing follows the colon in the message.
    const Row rows[] = {
        {"loud", "invalid log level: loud"},
        {"info,gpu=loud", "invalid log level: loud"},
        {"info,=warn", "empty log target in: =warn"},
        {"gpu=", "invalid log level: "},
    };
    for (const Row& r : rows) {
        auto f = LogFilter::parse(r.text);
        ASSERT_FALSE(f) << r.text;
        EXPECT_EQ(f.error(), r.error);
    }
}

// Held through a shared_ptr, so the sink's copy of the pointer and the test see the same list.
struct Captured {
    std::vector<std::string> lines;
};

TEST(LogPlugin, FiltersWritesAndCarriesCoreWarnings) {
    auto captured = std::make_shared<Captured>();
    engine::App app;
    app.add_plugin(engine::LogPlugin{LogLevel::Info, "gpu=error,locale=off",
                                     [captured](LogLevel l, std::string_view target, std::string_view text) {
                                         captured->lines.push_back(std::string(engine::to_string(l)) + " " +
                                                                   std::string(target) + ": " + std::string(text));
                                     }});
    engine::log_info(app.world(), "screenshot requested: a.png");
    engine::log_write(app.world(), LogLevel::Warn, "gpu", "dropped");
    engine::log_write(app.world(), LogLevel::Error, "locale", "dropped too");
    engine::log_write(app.world(), LogLevel::Debug, "app", "below info");
    // This entity was never spawned. The world's own warning must reach the sink under the target
    // "engine", with index 7 and generation 0 printed as 7v0.
    app.world().despawn(engine::Entity{7, 0});
    std::vector<std::string> expected = {"INFO app: screenshot requested: a.png",
                                         "WARN engine: despawn: entity 7v0 does not exist"};
    EXPECT_EQ(captured->lines, expected);
}

TEST(LogPlugin, BadFilterFallsBackAndSaysWhy) {
    auto captured = std::make_shared<Captured>();
    engine::App app;
    app.add_plugin(engine::LogPlugin{LogLevel::Info, "gpu=noisy", [captured](LogLevel, std::string_view t, std::string_view text) {
                                         captured->lines.push_back(std::string(t) + ": " + std::string(text));
                                     }});
    // With gpu=noisy rejected, only the base level Info decides, so this passes. The complaint
    // comes first in the list because it is logged while the plugin is being added.
    engine::log_write(app.world(), LogLevel::Info, "gpu", "kept: the filter did not apply");
    std::vector<std::string> expected = {"engine: invalid log level: noisy", "gpu: kept: the filter did not apply"};
    EXPECT_EQ(captured->lines, expected);
}

}  // namespace
