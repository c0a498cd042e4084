// Avatars and the self-view mirror as a user meets them: the real client under Xvfb joined to the
// scripted space server, a peer scripted to walk, real X input, and the window's pixels read back
// from the X server and checked by region colours.

#include "process.hpp"
#include "windowed_fixture.hpp"
#include "world_windowed.hpp"
#include "windowed_fixture.hpp"

#include <space_protocol/json.hpp>
#include <test_support/space_server.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

using namespace windowed_test;
using space_protocol::Json;
using x11_screen::describe;
using x11_screen::Rgb;
using x11_screen::Shot;

namespace {

// Whether two pictures show the same: every 40-pixel block alike in its mean colour (the renderer
// dithers, so single pixels change from frame to frame).
bool same_picture(const Shot& a, const Shot& b) {
    for (int y = 0; y + 40 <= a.height; y += 40)
        for (int x = 0; x + 40 <= a.width; x += 40) {
            const Rgb p = a.mean(x, y, x + 40, y + 40), q = b.mean(x, y, x + 40, y + 40);
            if (std::abs(p.r - q.r) > 2 || std::abs(p.g - q.g) > 2 || std::abs(p.b - q.b) > 2) return false;
        }
    return true;
}

// The clear colour above the horizon.
bool dark(Rgb c) { return c.r < 60 && c.g < 60 && c.b < 60; }
// The peers' body colour "#ff00ff", lit: nothing else in the scene is purple.
bool magenta(Rgb c) { return c.r > 90 && c.b > 90 && c.g < c.r / 2 && c.g < c.b / 2; }
// The ground: green over red and blue, lit (a little bluer where it reflects the sky at a slant).
bool ground(Rgb c) { return c.g > c.r + 8 && c.g > c.b + 4 && c.g > 35; }
// The own capsule, sRGB (0.62, 0.66, 0.70): blue over green over red, lit or in its shade; the
// clear colour is far darker and nearly grey, the ground green, the peers purple.
bool own_capsule(Rgb c) { return c.b > c.g + 15 && c.g > c.r + 8 && c.b > 70; }
// Where the own capsule shows in the region: pixels of its colour whose neighbours 3 pixels away
// are of it too (the grid's blue axis lines, one or two pixels wide, are not), their mean column
// and their number.
std::pair<double, int> capsule_in(const Shot& s, int x0, int y0, int x1, int y1) {
    auto is = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < s.width && y < s.height && own_capsule(s.at(x, y));
    };
    double sum = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (is(x, y) && is(x - 3, y) && is(x + 3, y) && is(x, y - 3) && is(x, y + 3)) sum += x, ++n;
    return {n ? sum / n : -1.0, n};
}

// How far down the view looks in the newest pose patch of the own entity that the server got:
// the y of the head rotation's forward, -1 straight down; 0 before any.
double newest_view_down(const test_support::SpaceServer& server) {
    double fy = 0.0;
    for (const auto& f : server.frames()) {
        if (f.kind != test_support::FrameKind::Text || f.data.find("\"space.head\"") == std::string::npos) continue;
        const Json m = Json::parse(f.data)["mutation"];
        if (m["op"] != "patch" || m["entityId"] != "self-entity") continue;
        const Json& q = m["set"]["space.head"];  // x, y, z, w
        const double x = q[0], y = q[1], z = q[2], w = q[3];
        fy = 2.0 * (w * x - y * z);
    }
    return fy;
}

Json peer_entity(const std::string& id, std::uint64_t version, double x, double z) {
    return {{"id", id},
            {"version", version},
            {"dimensions",
             {{"entity.kind", "peer"},
              {"peer.name", "walker"},
              {"peer.color", "#ff00ff"},
              {"space.position", {x, 0.0, z}},
              {"space.head", {0.0, 0.0, 0.0, 1.0}}}}};
}

class AvatarsWindowed : public world_test::WorldWindowedTest {
protected:
    void TearDown() override {
        walking = false;
        if (walker.joinable()) walker.join();
        WorldWindowedTest::TearDown();
    }
    // The participant's own entity, which is a peer too but never drawn, and `peers`.
    void start(const Json& peers, std::vector<std::string> extra = {}) {
        test_support::SpaceServerOptions options;
        options.fixture = {world_test::world_welcome(peers), ""};
        ASSERT_NO_FATAL_FAILURE(start_client(options, extra));
        ASSERT_NO_FATAL_FAILURE(open_window());
        ASSERT_TRUE(server->wait_frame(0, 30s)) << client->stderr_text();
    }
    // Poses of `id` as "space_delta" changes at 20 Hz, walking along +x at 1 m/s from `x0` for
    // `seconds`, then standing.
    void walk(const std::string& id, double x0, double z, double seconds) {
        walker = std::thread([this, id, x0, z, seconds] {
            std::uint64_t seq = 2, version = 2;  // the welcome is at seq 1, the peer at version 1
            const auto start = std::chrono::steady_clock::now();
            for (double t = 0; walking && t < seconds;) {
                t = std::min(seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
                const Json delta = {{"type", "space_delta"},
                                    {"subscriptionId", "sub-main"},
                                    {"version", version},
                                    {"seq", seq++},
                                    {"at", 1700000000000.0 + 1000.0 * t},
                                    {"changes", Json::array({Json{{"op", "upsert"},
                                                                  {"entity", peer_entity(id, version++, x0 + t, z)}}})}};
                server->send({test_support::SendText{delta.dump()}});
                std::this_thread::sleep_for(50ms);
            }
            walked = true;
        });
    }
    Shot capture() { return x11_screen::capture(display, window); }
    // Waits until the client's standard error holds `text`.
    bool wait_log(const std::string& text, std::chrono::milliseconds limit = 60s) {
        return x11_screen::wait_until([&] { return client->stderr_text().find(text) != std::string::npos; }, limit, 50ms);
    }
    Shot wait_shot(const std::function<bool(const Shot&)>& seen, std::chrono::milliseconds limit = 60s) {
        return x11_screen::wait_shot(display, window, seen, limit);
    }

    std::atomic<bool> walking{true};
    std::atomic<bool> walked{false};
    std::thread walker;
};

}  // namespace

TEST_F(AvatarsWindowed, AWalkingPeerIsDrawnInItsColourAndMoves) {
    // The camera stands at (0, 1.6, 4) looking along -Z; the peer stands at x = -1.5, z = 0, some
    // 330 pixels left of the middle, and then walks 3 m to the right.
    ASSERT_NO_FATAL_FAILURE(start(Json::array({peer_entity("peer-2", 1, -1.5, 0.0)})));
    const Shot first = wait_shot([](const Shot& s) { return s.where(0, 0, 1280, 720, magenta).second > 500; });
    const auto [x1, n1] = first.where(0, 0, 1280, 720, magenta);
    ASSERT_GT(n1, 500) << "no peer in its colour; " << client->stderr_text();
    EXPECT_NEAR(x1, 640 - 330, 40);

    walk("peer-2", -1.5, 0.0, 3.0);
    // Once the last pose is out, the peer comes to stand where it ended.
    const Shot second =
        wait_shot([this](const Shot& s) { return walked && std::abs(s.where(0, 0, 1280, 720, magenta).first - 970) < 30; });
    const auto [x2, n2] = second.where(0, 0, 1280, 720, magenta);
    ASSERT_GT(n2, 500) << "the peer is gone";
    EXPECT_NEAR(x2, 640 + 330, 40) << "the peer did not walk to x = 1.5";
}

TEST_F(AvatarsWindowed, TheMirrorShowsTheOwnCapsuleAndTheGroundTurnedAsARealMirror) {
    // A peer on the user's right, out of the first-person view, is seen in the mirror on the right.
    ASSERT_NO_FATAL_FAILURE(start(Json::array({peer_entity("peer-2", 1, 1.2, 3.0)}), {"--mirror"}));
    ASSERT_TRUE(wait_log("INFO app: self-view mirror enabled\n")) << client->stderr_text();
    // The panel spans the columns 257..1023 from row 65 down; the own capsule is reflected in its
    // middle below the horizon, the ground on both sides of it.
    const Shot shot = wait_shot([](const Shot& s) { return capsule_in(s, 600, 460, 680, 700).second > 2000; });
    const auto [capsule_x, capsule_n] = capsule_in(shot, 560, 430, 720, 720);
    EXPECT_GT(capsule_n, 2000) << "middle of the panel " << describe(shot.mean(620, 500, 660, 700));
    EXPECT_NEAR(capsule_x, 640, 20);
    for (auto [x0, x1] : {std::pair{300, 500}, std::pair{780, 860}}) {
        const Rgb c = shot.mean(x0, 600, x1, 700);
        EXPECT_TRUE(ground(c)) << "ground in the panel at " << x0 << ": " << describe(c);
    }
    const auto [peer_x, peer_n] = shot.where(257, 65, 1023, 720, magenta);
    EXPECT_GT(peer_n, 300) << "the peer is not in the mirror";
    EXPECT_GT(peer_x, 800) << "the reflection is not turned left to right";
    // Outside the panel the first-person view does not show the own capsule.
    EXPECT_EQ(capsule_in(shot, 0, 0, 250, 720).second + capsule_in(shot, 1030, 0, 1280, 720).second, 0);
}

TEST_F(AvatarsWindowed, LookingDownTheMainViewNeverShowsTheOwnCapsule) {
    ASSERT_NO_FATAL_FAILURE(start(Json::array(), {"--mirror"}));
    ASSERT_TRUE(wait_log("INFO app: self-view mirror enabled\n")) << client->stderr_text();
    const Shot drawn = wait_shot([](const Shot& s) { return ground(s.mean(100, 600, 200, 700)); });
    ASSERT_TRUE(ground(drawn.mean(100, 600, 200, 700))) << "the world was never drawn";
    // A click locks the cursor for mouse look; then the mouse goes down until the poses that the
    // server gets look (almost) straight down, where the pitch stops.
    x11_screen::move_pointer_on_screen(display, 640, 360);
    x11_screen::button(display, 1, true);
    x11_screen::button(display, 1, false);
    for (auto end = std::chrono::steady_clock::now() + 30s;
         newest_view_down(*server) > -0.99 && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
        x11_screen::move_pointer_on_screen(display, 640, 700);
    ASSERT_LT(newest_view_down(*server), -0.99) << "the view never turned down";
    // The view stops at the steepest pitch: once drawn, the picture has no sky at its top and stays
    // the same from frame to frame.
    Shot down = capture();
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(200ms);
        Shot next = capture();
        const bool settled = next.width == 1280 && down.width == 1280 && same_picture(next, down) &&
                             !dark(next.mean(400, 0, 880, 40));
        down = std::move(next);
        if (settled) break;
    }
    ASSERT_EQ(down.width, 1280);
    ASSERT_FALSE(dark(down.mean(400, 0, 880, 40))) << "the picture never turned down";
    // Straight below the eye the own capsule would fill the whole picture.
    for (auto [x, y] : {std::pair{640, 360}, std::pair{640, 650}, std::pair{300, 360}, std::pair{1000, 500}}) {
        const Rgb c = down.mean(x - 20, y - 20, x + 20, y + 20);
        EXPECT_TRUE(ground(c)) << x << "," << y << " " << describe(c);
    }
    EXPECT_EQ(capsule_in(down, 0, 0, 1280, 720).second, 0);
}
