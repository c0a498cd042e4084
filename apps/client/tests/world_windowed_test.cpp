// The world as a user meets it: the real client under Xvfb joined to the scripted space server,
// its picture checked by region colours, its poses read from what the server received, and its
// keyboard driven through real X input.

#include "net_world.hpp"
#include "process.hpp"
#include "windowed_fixture.hpp"
#include "world_windowed.hpp"
#include "windowed_fixture.hpp"

#include <engine/render/image_decode.hpp>
#include <space_protocol/json.hpp>
#include <test_support/space_server.hpp>

#include <gtest/gtest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>

using namespace windowed_test;
using space_protocol::Json;
using x11_screen::describe;
using x11_screen::Rgb;
using x11_screen::Shot;

namespace {

using world_test::Pose;
using world_test::poses;

// The RGB pixels of a screenshot.
std::optional<Shot> load_png(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto image = engine::decode_image(bytes);
    if (!image) return std::nullopt;
    Shot shot{int(image->width), int(image->height), {}};
    for (std::size_t i = 0; i + 3 < image->rgba.size(); i += 4)
        shot.pixels.push_back({image->rgba[i], image->rgba[i + 1], image->rgba[i + 2]});
    return shot;
}

// The light of an sRGB level, 0 to 1.
double linear(int level) {
    const double c = level / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The mean luminance in linear light over the square of side 2 * half + 1 around `centre`.
double luminance(const Shot& shot, std::pair<int, int> centre, int half) {
    double sum = 0;
    int n = 0;
    for (int y = centre.second - half; y <= centre.second + half; ++y)
        for (int x = centre.first - half; x <= centre.first + half; ++x, ++n) {
            const Rgb c = shot.at(x, y);
            sum += 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
        }
    return sum / n;
}

// The level below which `share` of the values lie.
int percentile(std::vector<int> values, double share) {
    std::ranges::sort(values);
    return values[std::min(values.size() - 1, std::size_t(share * double(values.size())))];
}

class WorldWindowed : public world_test::WorldWindowedTest {
protected:
    void start(const Json& objects, std::vector<std::string> extra = {}) {
        test_support::SpaceServerOptions options;
        options.fixture = {world_test::world_welcome(objects), ""};
        start_client(options, extra);
    }
    // Waits until `count` poses have arrived.
    std::vector<Pose> wait_poses(std::size_t count, std::chrono::milliseconds limit = 60s) {
        for (auto end = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(20ms)) {
            auto got = poses(*server);
            if (got.size() >= count || std::chrono::steady_clock::now() >= end || !client->running()) return got;
        }
    }
    void key(x11_screen::XKeySym sym, bool down) { x11_screen::key(display, sym, down); }

};

}  // namespace

TEST_F(WorldWindowed, TheGroundWithItsGridAndTenPosesASecond) {
    const fs::path shot = home.root / "shot.png";
    ASSERT_NO_FATAL_FAILURE(start(Json::array(), {"--screenshot", shot.string()}));

    auto first = wait_poses(1);
    ASSERT_FALSE(first.empty()) << client->stderr_text();
    EXPECT_EQ(first[0].text,
              R"({"type":"space_mutate","mutation":{"op":"patch","commandId":"<id>","entityId":"self-entity","set":{"space.crouch":0.0,"space.head":[0.0,0.0,0.0,1.0],"space.lean":0.0,"space.position":[0.0,0.0,4.0]}}})");
    // At tick rate 10 a pose goes out once 0.1 s of frames have passed, one per frame at most; the
    // time beyond the period is dropped, so with frames of up to 50 ms it is 6.7 to 10 a second.
    const auto from = first[0].at;
    std::this_thread::sleep_for(3200ms);
    std::size_t in_three_seconds = 0;
    for (const Pose& p : poses(*server)) in_three_seconds += p.at >= from && p.at < from + 3s;
    EXPECT_GE(in_three_seconds, 20u);
    EXPECT_LE(in_three_seconds, 31u);

    for (auto end = std::chrono::steady_clock::now() + 60s; !fs::exists(shot) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(500ms);  // written completely
    auto pic = load_png(shot);
    ASSERT_TRUE(pic) << client->stderr_text();
    ASSERT_EQ(pic->width, 1280);
    ASSERT_EQ(pic->height, 720);

    // Above the horizon the clear colour, bluish grey; below it the green ground, lit.
    const Rgb sky = pic->mean(600, 40, 1180, 300);  // right of the heads-up display
    EXPECT_GT(sky.b, sky.g) << describe(sky);
    EXPECT_GT(sky.g, sky.r) << describe(sky);
    for (auto [y0, y1] : {std::pair{420, 460}, std::pair{600, 640}}) {
        const Rgb ground = pic->mean(700, y0, 820, y1);
        EXPECT_GT(ground.g, ground.r + 4) << y0 << " " << describe(ground);
        EXPECT_GT(ground.g, ground.b + 4) << y0 << " " << describe(ground);
        EXPECT_GT(ground.g, 40) << "the ground is lit at " << y0 << " " << describe(ground);
    }

    // The axis line x = 0 runs from the bottom toward the horizon down the middle, bluer and
    // brighter than the ground on either side of it.
    for (int y : {480, 560, 640}) {
        int best = 0, at = 0;
        for (int x = 600; x < 680; ++x) {
            const Rgb c = pic->at(x, y);
            if (c.b > best) best = c.b, at = x;
        }
        const Rgb beside = pic->mean(540, y - 2, 580, y + 3);
        EXPECT_GT(best, beside.b + 20) << "no axis line in row " << y << " (ground " << describe(beside) << ")";
        EXPECT_NEAR(at, 640, 3) << y;
    }
    // The faint lines along x cross the ground as rows a little brighter than those beside them,
    // closer together toward the horizon; the axis line z = 0 near the bottom stands out.
    int line_rows = 0;
    for (int y = 414; y < 700; ++y) {
        const auto row = pic->mean(200, y, 420, y + 1);
        const auto above = pic->mean(200, y - 4, 420, y - 3), below = pic->mean(200, y + 4, 420, y + 5);
        line_rows += row.g > above.g + 2 && row.g > below.g + 2;
    }
    EXPECT_GE(line_rows, 8) << "grid lines along x";
    int axis = 0;
    for (int y = 700; y < 716; ++y) axis = std::max(axis, pic->mean(200, y, 420, y + 1).b);
    const Rgb near = pic->mean(200, 690, 420, 700);
    EXPECT_GT(axis, near.b + 20) << "no axis line along x near the bottom (ground " << describe(near) << ")";
}

TEST_F(WorldWindowed, HoldingWWalksForwardAndABoxStopsTheWalk) {
    struct Case {
        const char* name;
        Json objects;
        double low, high;  // where z ends
    };
    const std::vector<Case> cases = {
        {"open ground", Json::array(), 4.0 - 3.5, 4.0 - 2.5},
        // A 1 m box on the floor at z = 2: the body's 0.3 m stop it at its face at 2.5.
        {"box ahead",
         Json::array({Json{{"id", "box-2"},
                           {"version", 1},
                           {"dimensions", {{"entity.kind", "box"}, {"space.position", {0.0, 0.0, 2.0}}, {"box.size", 1.0}}}}}),
         2.78, 2.82},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start(c.objects));
        ASSERT_NO_FATAL_FAILURE(focus());
        ASSERT_FALSE(wait_poses(3).empty()) << client->stderr_text();
        const Pose before = poses(*server).back();
        EXPECT_EQ(before.position, (std::array{0.0, 0.0, 4.0}));

        key(XK_w, true);
        std::this_thread::sleep_for(1s);
        key(XK_w, false);
        std::this_thread::sleep_for(600ms);  // the next poses carry the final place
        const Pose after = poses(*server).back();
        EXPECT_NEAR(after.position[0], 0.0, 1e-6);
        EXPECT_EQ(after.position[1], 0.0);
        EXPECT_GE(after.position[2], c.low);
        EXPECT_LE(after.position[2], c.high);

        ::kill(client->pid(), SIGTERM);
        EXPECT_EQ(client->wait_for(20s), 0) << client->stderr_text();
        x11_screen::close(display);
        display = nullptr;
    }
}

TEST_F(WorldWindowed, SunAndSkyLightTheSceneInItsColours) {
    // From the standing eye, some 5 m ahead: a red peer with its beige head on the left, a file
    // panel with its 24-character name above it, and a light grey box on the right whose shadow
    // falls to the left of it. The sun shines from the right, behind the eye.
    auto entity = [](const std::string& id, Json dimensions) { return Json{{"id", id}, {"version", 1}, {"dimensions", dimensions}}; };
    const Json objects = Json::array({
        entity("box", {{"entity.kind", "box"}, {"space.position", {1.6, 0.0, -1.5}}, {"box.color", "#c8c8c8"}, {"box.size", 1.0}}),
        entity("doc", {{"entity.kind", "file"}, {"space.position", {-1.0, 0.0, -1.0}},
                       {"content.cid", "QmW4rxDqfEwhkPaHSeri3CZpeQK9q86Ew1TDUvmqmMTgq4"}, {"content.name", "holiday-photos-2024.jpeg"}}),
        entity("peer-2", {{"entity.kind", "peer"}, {"peer.name", "red"}, {"peer.color", "#ff0000"},
                          {"space.position", {-2.4, 0.0, -1.0}}, {"space.head", {0.0, 0.0, 0.0, 1.0}}}),
    });
    ASSERT_NO_FATAL_FAILURE(start(objects));
    ASSERT_NO_FATAL_FAILURE(open_window());
    // Points of the peer's body and head a little right of their middle, where the sun reaches.
    const auto body = world_test::project(-2.28f, 0.65f, -1.0f);
    const auto head = world_test::project(-2.33f, 1.48f, -1.0f);
    const Shot shot = x11_screen::wait_shot(display, window, [&](const Shot& s) {
        return s.count(body.first - 4, body.second - 4, body.first + 5, body.second + 5, [](Rgb c) { return c.r > 100; }) > 70;
    }, 60s, client.get());
    ASSERT_EQ(shot.width, 1280) << client->stderr_text();

    // The box's shadow on the ground keeps the sky's share of the light.
    const auto sunny = world_test::project(-0.25f, 0.0f, -1.75f), shaded = world_test::project(0.75f, 0.0f, -1.75f);
    const double lit = luminance(shot, sunny, 5), shade = luminance(shot, shaded, 5);
    const std::string seen = "shadow " + describe(shot.mean_around(shaded, 5)) + ", lit ground " + describe(shot.mean_around(sunny, 5));
    EXPECT_GE(shade, 0.05 * lit) << seen;
    EXPECT_LE(shade, 0.35 * lit) << seen;

    // The panel's front faces the camera and takes the sun at a slant: evenly lit, without the
    // stripes of a surface shadowing itself.
    const auto [px0, py0] = world_test::project(-1.42f, 1.17f, -0.97f);
    const auto [px1, py1] = world_test::project(-0.58f, 0.03f, -0.97f);
    std::vector<int> blue;
    for (int y = py0; y < py1; ++y)
        for (int x = px0; x < px1; ++x) blue.push_back(shot.at(x, y).b);
    EXPECT_LE(percentile(blue, 0.98) - percentile(blue, 0.02), 8)
        << "blue of the panel's front from " << percentile(blue, 0.02) << " to " << percentile(blue, 0.98);

    // The peer's body in its own red on its sunny side, its head beige.
    const Rgb b = shot.mean_around(body, 4);
    EXPECT_GT(b.r, 150) << describe(b);
    EXPECT_LE(b.g, 70) << describe(b);
    EXPECT_LE(b.b, 70) << describe(b);
    const Rgb h = shot.mean_around(head, 3);
    EXPECT_GE(h.r - h.b, 30) << describe(h);
    EXPECT_GT(h.r, h.g) << describe(h);
    EXPECT_GT(h.g, h.b) << describe(h);

    // The file's name, 5 m away, about as wide as its panel.
    const auto label = world_test::project(-1.0f, 1.32f, -0.96f);
    auto ink = [](Rgb c) { return c.r > 170 && c.g > 170 && c.b > 170; };
    int x_left = -1;
    for (int x = 0; x < 1280 && x_left < 0; ++x)
        if (shot.count(x, label.second - 20, x + 1, label.second + 20, ink)) x_left = x;
    const int x_right = shot.rightmost(0, label.second - 20, 1280, label.second + 20, ink);
    ASSERT_GE(x_left, 0) << "no label";
    EXPECT_LE(x_right - x_left, 250) << "from " << x_left << " to " << x_right;
    EXPECT_GE(x_right - x_left, 120) << "from " << x_left << " to " << x_right;
}
