// Avatars and the self-view mirror as a user meets them: the real client under Xvfb joined to the
// scripted space server, a peer scripted to walk, real X input, and the window's pixels read back
// from the X server and checked by region colours.

#include "process.hpp"
#include "windowed_fixture.hpp"
#include "world_windowed.hpp"

#include <space_protocol/json.hpp>
#include <test_support/space_server.hpp>

#include <gtest/gtest.h>
// Xlib after gtest: its macros (None, Bool, Status) clash with gtest's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef None
#undef Status

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

using namespace windowed_test;
using space_protocol::Json;

namespace {

struct Rgb {
    int r = 0, g = 0, b = 0;
};

std::string describe(Rgb c) {
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// The window's pixels as the X server holds them.
struct Shot {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;

    Rgb at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
    Rgb mean(int x0, int y0, int x1, int y1) const {
        long r = 0, g = 0, b = 0, n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) r += at(x, y).r, g += at(x, y).g, b += at(x, y).b, ++n;
        return {int(r / n), int(g / n), int(b / n)};
    }
    // Mean column of the pixels in the region that `is` picks, and how many there are.
    std::pair<double, int> where(int x0, int y0, int x1, int y1, bool (*is)(Rgb)) const {
        double sum = 0;
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (is(at(x, y))) sum += x, ++n;
        return {n ? sum / n : -1.0, n};
    }
};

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
// The ground: green over red and blue, lit.
bool ground(Rgb c) { return c.g > c.r + 8 && c.g > c.b + 8 && c.g > 35; }
// The own capsule, sRGB (0.62, 0.66, 0.70): blue over green over red, lit or in its shade; the
// clear colour is far darker and nearly grey, the ground green, the peers purple.
bool own_capsule(Rgb c) { return c.b > c.g + 15 && c.g > c.r + 8 && c.b > 70; }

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

class AvatarsWindowed : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Xvfb::installed()) GTEST_SKIP() << "Xvfb or xwininfo is not installed";
        xvfb = std::make_unique<Xvfb>(home.root);
        ASSERT_TRUE(xvfb->ready()) << "Xvfb did not start";
    }
    void TearDown() override {
        walking = false;
        if (walker.joinable()) walker.join();
        if (display) XCloseDisplay(display);
        if (client && client->running()) {
            ::kill(client->pid(), SIGTERM);
            EXPECT_EQ(client->wait_for(20s), 0) << client->stderr_text();
        }
    }
    // The participant's own entity, which is a peer too but never drawn, and `peers`.
    void start(const Json& peers, std::vector<std::string> extra = {}) {
        test_support::SpaceServerOptions options;
        options.fixture = {world_test::world_welcome(peers), ""};
        auto started = test_support::SpaceServer::start(options);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        std::vector<std::string> args = {client_binary().string(), "--name", "a", "--server", server->ws_url()};
        args.insert(args.end(), extra.begin(), extra.end());
        client = std::make_unique<Child>(args, client_env(home.root, xvfb->display()), home.root);
        auto line = wait_window(xvfb->display(), "Tevra SNS");
        ASSERT_TRUE(line) << client->stderr_text();
        window = std::strtoul(line->c_str(), nullptr, 16);
        display = XOpenDisplay(xvfb->display().c_str());
        ASSERT_NE(display, nullptr);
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
    // The window's pixels as the X server has them now.
    Shot capture() {
        XWindowAttributes a{};
        XGetWindowAttributes(display, window, &a);
        XImage* image = XGetImage(display, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        Shot shot;
        if (!image) return shot;
        shot.width = a.width;
        shot.height = a.height;
        shot.pixels.resize(std::size_t(a.width) * a.height);
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                shot.pixels[std::size_t(y) * a.width + x] = {int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
            }
        XDestroyImage(image);
        return shot;
    }
    // Waits until the client's standard error holds `text`.
    bool wait_log(const std::string& text, std::chrono::milliseconds limit = 60s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(50ms))
            if (client->stderr_text().find(text) != std::string::npos) return true;
        return false;
    }
    // Waits until a capture shows what `seen` wants, and returns that capture (or the last one).
    template <class F>
    Shot wait_shot(F seen, std::chrono::milliseconds limit = 60s) {
        Shot shot;
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(100ms)) {
            shot = capture();
            if (shot.width == 1280 && seen(shot)) break;
        }
        return shot;
    }

    TempHome home;
    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<test_support::SpaceServer> server;
    std::unique_ptr<Child> client;
    Display* display = nullptr;
    ::Window window = 0;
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
    const Shot shot = wait_shot([](const Shot& s) { return s.where(600, 460, 680, 700, own_capsule).second > 2000; });
    const auto [capsule_x, capsule_n] = shot.where(560, 430, 720, 720, own_capsule);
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
    EXPECT_EQ(shot.where(0, 0, 250, 720, own_capsule).second + shot.where(1030, 0, 1280, 720, own_capsule).second, 0);
}

TEST_F(AvatarsWindowed, LookingDownTheMainViewNeverShowsTheOwnCapsule) {
    ASSERT_NO_FATAL_FAILURE(start(Json::array(), {"--mirror"}));
    ASSERT_TRUE(wait_log("INFO app: self-view mirror enabled\n")) << client->stderr_text();
    const Shot drawn = wait_shot([](const Shot& s) { return ground(s.mean(100, 600, 200, 700)); });
    ASSERT_TRUE(ground(drawn.mean(100, 600, 200, 700))) << "the world was never drawn";
    // A click locks the cursor for mouse look; then the mouse goes down until the poses that the
    // server gets look (almost) straight down, where the pitch stops.
    XTestFakeMotionEvent(display, -1, 640, 360, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    for (auto end = std::chrono::steady_clock::now() + 30s;
         newest_view_down(*server) > -0.99 && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
        XTestFakeMotionEvent(display, -1, 640, 700, CurrentTime);
        XSync(display, False);
    }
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
    EXPECT_EQ(down.where(0, 0, 1280, 720, own_capsule).second, 0);
}
