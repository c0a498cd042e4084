// The screenshot counter and the default font, on the engine core.

#include "app_state.hpp"
#include "startup/font.hpp"
#include "startup/screenshot.hpp"

#include <engine/core/app.hpp>
#include <engine/log.hpp>
#include <engine/render/screenshot.hpp>
#include <engine/ui.hpp>

#include <gmock/gmock.h>

#include <algorithm>

using ::testing::ElementsAre;

namespace {

// Runs the screenshot system and the font installer in small engine Apps, one frame for each
// update. ShotApp collects the log lines of target "app", and frames() reports in which of its
// updates a Screenshot entity appeared. The frame count lives in the ScreenshotRequest resource,
// so it carries over from one frames() call to the next on the same ShotApp. The font tests use an
// App of their own and look at the font store after Startup has run.
struct ShotApp {
    engine::App app;
    std::vector<std::string> lines;

    ShotApp() {
        // The callback holds `this`, so a ShotApp has to stay at the address where it was built.
        app.insert_resource(engine::Log(engine::LogFilter{}, [this](engine::LogLevel, std::string_view target, std::string_view text) {
            if (target == "app") lines.emplace_back(text);
        }));
        app.init_state<AppState>();
        app.insert_resource(startup::ScreenshotRequest{"/tmp/shot dir/s.png", 0});
        app.add_systems(engine::Schedule::Update, startup::take_screenshot);
    }
    // Runs `n` frames in `state`; the frames in which a screenshot entity existed afterwards.
    std::vector<int> frames(AppState state, int n) {
        app.world().resource_mut<engine::NextState<AppState>>().set(state);
        std::vector<int> shots;
        // Frame numbers count from 1 and start over with each call, unlike the count in the
        // request.
        for (int i = 1; i <= n; ++i) {
            app.update();
            int count = 0;
            for ([[maybe_unused]] auto [e, s] : app.world().query<const engine::Screenshot>()) {
                ++count;
                app.world().commands().despawn(e);  // as the frame driver does once it delivered
            }
            if (count) shots.push_back(i);
        }
        return shots;
    }
};

}  // namespace

TEST(TakeScreenshot, OnTheNinetiethFrameInTheWorldOnly) {
    ShotApp s;
    EXPECT_TRUE(s.frames(AppState::Lobby, 200).empty());
    EXPECT_TRUE(s.frames(AppState::Connecting, 200).empty());
    // The 400 frames outside the world counted for nothing, so the shot falls on the 90th frame
    // here.
    EXPECT_THAT(s.frames(AppState::InWorld, 200), ElementsAre(90));
    EXPECT_THAT(s.lines, ElementsAre("screenshot requested: /tmp/shot dir/s.png"));
    // The count runs on to 200 after the shot, and the later frames request nothing more.
    EXPECT_EQ(s.app.world().resource<startup::ScreenshotRequest>().frames, 200u);
}

TEST(TakeScreenshot, AReconnectPausesTheCount) {
    ShotApp s;
    EXPECT_TRUE(s.frames(AppState::InWorld, 50).empty());
    EXPECT_TRUE(s.frames(AppState::Connecting, 30).empty());
    // 50 frames before the break and 40 after it make 90; the 30 while connecting add none.
    EXPECT_THAT(s.frames(AppState::InWorld, 100), ElementsAre(40));
    EXPECT_EQ(s.lines.size(), 1u);
}

TEST(InstallDefaultFont, ReplacesTheEnginesDefault) {
    engine::App app;
    app.add_plugin(engine::UiPlugin{});
    auto& fonts = app.world().resource_mut<engine::Assets<engine::Font>>();
    fonts.set(engine::default_font(), engine::Font{{1, 2, 3}});
    // Read after the placeholder went in, so only the installer's own replacement can raise it.
    const auto before = fonts.version(engine::default_font());
    app.add_systems(engine::Schedule::Startup, startup::install_default_font);
    app.update();
    const auto& after = app.world().resource<engine::Assets<engine::Font>>();
    EXPECT_GT(after.version(engine::default_font()), before);
    const auto embedded = engine::embedded_font();
    ASSERT_NE(after.get(engine::default_font()), nullptr);
    EXPECT_TRUE(std::ranges::equal(after.get(engine::default_font())->bytes, embedded));
    // Two empty fonts would also compare equal, so the size is checked as well.
    EXPECT_GT(embedded.size(), 1000000u);
}

TEST(InstallDefaultFont, AddsItWhenNoFontIsThere) {
    engine::App app;
    // No UiPlugin here, so the installer has to cope without a font store prepared by it.
    app.add_systems(engine::Schedule::Startup, startup::install_default_font);
    app.update();
    const auto* font = app.world().resource<engine::Assets<engine::Font>>().get(engine::default_font());
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->bytes.size(), engine::embedded_font().size());
}
