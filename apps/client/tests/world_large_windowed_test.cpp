// Large and long-lived spaces as a user meets them: the real client under Xvfb joined to the
// scripted server with welcomes of tens of thousands of entities, boxes coming and going by the
// thousand, and pictures of 8000 x 8000 pixels. The client must stay alive, draw (checked by region
// colours of its window), walk on a real key press and keep its resident memory bounded.

#include "process.hpp"
#include "windowed_fixture.hpp"
#include "world_windowed.hpp"

#include <space_protocol/json.hpp>
#include <test_support/space_server.hpp>

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace windowed_test;
using space_protocol::Json;
using x11_screen::Rgb;

namespace {

// The participant's eye stands at (0, 1.6, 4) looking along -Z with a vertical field of view of
// 45 degrees: where a point of the plane z = 0 shows in the 1280 x 720 window.
std::pair<int, int> project(double x, double y) {
    const double scale = 360.0 / (4.0 * std::tan(0.39269908));
    return {int(std::lround(640 + x * scale)), int(std::lround(360 - (y - 1.6) * scale))};
}

Json entity(const std::string& id, Json dimensions) { return {{"id", id}, {"version", 1}, {"dimensions", std::move(dimensions)}}; }

Json box(const std::string& id, double x, const std::string& color) {
    return entity(id, {{"entity.kind", "box"}, {"space.position", {x, 0.0, 0.0}}, {"box.color", color}, {"box.size", 0.6}});
}

// One of four kinds, stacked in four places side by side on the floor in front of the eye: boxes
// (red), pictures without a key (their grey placeholder), files (slate blue) and links (blue).
enum class Kind { Box, Image, File, Link };
constexpr double kind_x[] = {-2.1, -0.7, 0.7, 2.1};

Json stacked(Kind kind, int i) {
    const std::string id = "o" + std::to_string(i);
    const Json at = {kind_x[int(kind)], 0.0, 0.0};
    switch (kind) {
    case Kind::Box: return box(id, kind_x[0], "#ff0000");
    case Kind::Image:
        return entity(id, {{"entity.kind", "image"}, {"space.position", at}, {"content.width", 1.0}, {"content.height", 1.0}});
    case Kind::File:
        return entity(id, {{"entity.kind", "file"}, {"space.position", at}, {"content.name", "notes-" + std::to_string(i) + ".txt"}});
    case Kind::Link:
        return entity(id, {{"entity.kind", "link"}, {"space.position", at}, {"content.url", "https://example.org/" + std::to_string(i)}});
    }
    return {};
}

// Where each kind's stack shows, and whether a colour there is what it draws in.
struct Stack {
    const char* name;
    std::pair<int, int> at;
    std::function<bool(Rgb)> is;
};
const std::vector<Stack>& stacks() {
    static const std::vector<Stack> all = {
        {"boxes", project(kind_x[0], 0.3), [](Rgb c) { return c.r > c.g + 80 && c.r > c.b + 80; }},
        {"pictures", project(kind_x[1], 0.5),
         [](Rgb c) { return std::abs(c.r - c.g) < 10 && std::abs(c.g - c.b) < 10 && c.r > 60 && c.r < 200; }},
        {"files", project(kind_x[2], 0.6), [](Rgb c) { return c.b > c.r + 15 && c.g > c.r; }},
        {"links", project(kind_x[3], 0.6), [](Rgb c) { return c.b > c.r + 40; }},
    };
    return all;
}

std::string space_delta(std::uint64_t seq, const Json& changes) {
    return Json{{"type", "space_delta"}, {"subscriptionId", "sub-main"}, {"version", seq}, {"seq", seq},
                {"at", 1700000000000.0}, {"changes", changes}}
        .dump();
}

// The client's resident memory in MiB, from /proc; nothing once it is gone.
std::optional<double> resident_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return std::nullopt;
}

// Where the participant last told the server it stands; nothing before its first pose.
std::optional<std::array<double, 3>> last_position(const test_support::SpaceServer& server) {
    const auto frames = server.frames();
    for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
        if (f->kind != test_support::FrameKind::Text || f->data.find("\"self-entity\"") == std::string::npos) continue;
        auto json = space_protocol::parse_json(f->data);
        if (!json || !(*json)["mutation"]["set"].contains("space.position")) continue;
        const Json& p = (*json)["mutation"]["set"]["space.position"];
        return std::array{p[0].get<double>(), p[1].get<double>(), p[2].get<double>()};
    }
    return std::nullopt;
}

class LargeSpace : public world_test::WorldWindowedTest {
protected:
    void start(const Json& entities, const fs::path& media = {}) {
        test_support::SpaceServerOptions options;
        options.fixture = {world_test::world_welcome(entities), ""};
        options.media_dir = media;
        ASSERT_NO_FATAL_FAILURE(start_client(options));
        ASSERT_NO_FATAL_FAILURE(open_window());
        ASSERT_TRUE(server->wait_for([](const test_support::Frame& f) { return f.data.find("\"self-entity\"") != std::string::npos; },
                                     120s))
            << "no pose after the welcome\n"
            << client->stderr_text();
    }
    // Captures until every stack of `want` shows its colour (and every stack of `gone` does not);
    // the last picture when the time ran out.
    x11_screen::Shot wait_for_stacks(const std::vector<std::string>& want, const std::vector<std::string>& gone = {},
                         std::chrono::milliseconds limit = 60s) {
        return x11_screen::wait_shot(
            display, window,
            [&](const x11_screen::Shot& s) {
                for (const Stack& st : stacks()) {
                    const bool shown = st.is(s.mean_around(st.at));
                    if (std::find(want.begin(), want.end(), st.name) != want.end() && !shown) return false;
                    if (std::find(gone.begin(), gone.end(), st.name) != gone.end() && shown) return false;
                }
                return true;
            },
            limit, client.get());
    }
    std::string colours(const x11_screen::Shot& s) const {
        std::string out;
        for (const Stack& st : stacks()) out += std::string(st.name) + " " + x11_screen::describe(s.mean_around(st.at)) + "  ";
        return out;
    }
    // Holding W walks the participant toward -Z, as the poses it sends tell.
    void expect_walks_on_w() {
        ASSERT_TRUE(x11_screen::focus(display, [&] { return window; }, *client, 20s)) << "no keyboard focus";
        const auto before = last_position(*server);
        ASSERT_TRUE(before);
        x11_screen::key(display, XK_w, true);
        std::this_thread::sleep_for(700ms);
        x11_screen::key(display, XK_w, false);
        ASSERT_TRUE(x11_screen::wait_until(
            [&] {
                const auto now = last_position(*server);
                return now && (*now)[2] < (*before)[2] - 0.5;
            },
            20s, 100ms))
            << "the poses do not show the walk: z " << (*before)[2] << " then " << (*last_position(*server))[2];
    }
};

TEST_F(LargeSpace, AWelcomeOfTensOfThousandsIsJoinedDrawnAndWalkedIn) {
    struct Case {
        const char* name;
        int objects;  // spread evenly over the four kinds
        int peers;    // others standing behind the stacks
    };
    const std::vector<Case> cases = {{"10,000 mixed objects", 10'000, 0}, {"50,000 entities", 49'800, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json entities = Json::array();
        for (int i = 0; i < c.objects; ++i) entities.push_back(stacked(Kind(i % 4), i));
        for (int i = 0; i < c.peers; ++i)
            entities.push_back(entity("peer-" + std::to_string(i), {{"entity.kind", "peer"},
                                                                    {"peer.name", "guest " + std::to_string(i)},
                                                                    {"peer.color", "#e0a040"},
                                                                    {"space.position", {(i % 20) - 10.0, 0.0, -8.0 - i / 20}}}));
        ASSERT_NO_FATAL_FAILURE(start(entities));
        const x11_screen::Shot shot = wait_for_stacks({"boxes", "pictures", "files", "links"});
        ASSERT_TRUE(client->running()) << "the client ended\n" << client->stderr_text();
        for (const Stack& st : stacks()) EXPECT_TRUE(st.is(shot.mean_around(st.at))) << st.name << ": " << colours(shot);
        ASSERT_NO_FATAL_FAILURE(expect_walks_on_w());
        ASSERT_TRUE(client->running()) << client->stderr_text();
        ::kill(client->pid(), SIGTERM);
        EXPECT_EQ(client->wait_for(30s), 0) << client->stderr_text();
        x11_screen::close(display);
        display = nullptr;
    }
}

TEST_F(LargeSpace, TwentyThousandBoxesComingAndGoingByTheThousandLeaveMemoryFlat) {
    ASSERT_NO_FATAL_FAILURE(start(Json::array()));
    std::uint64_t seq = 1;
    std::optional<double> after_first;
    for (int batch = 0; batch < 20; ++batch) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        Json created = Json::array(), removed = Json::array();
        for (int i = 0; i < 1000; ++i) {
            const std::string id = "b" + std::to_string(batch) + "-" + std::to_string(i);
            created.push_back({{"op", "upsert"}, {"entity", box(id, kind_x[0], "#ff0000")}});
            removed.push_back({{"op", "remove"}, {"id", id}});
        }
        server->send({test_support::SendText{space_delta(++seq, created)}});
        x11_screen::Shot shot = wait_for_stacks({"boxes"});
        ASSERT_TRUE(client->running()) << "the client ended\n" << client->stderr_text();
        ASSERT_TRUE(stacks()[0].is(shot.mean_around(stacks()[0].at))) << "not drawn: " << colours(shot) << client->stderr_text();
        server->send({test_support::SendText{space_delta(++seq, removed)}});
        shot = wait_for_stacks({}, {"boxes"});
        ASSERT_FALSE(stacks()[0].is(shot.mean_around(stacks()[0].at))) << "not removed: " << colours(shot);
        if (batch == 0) after_first = resident_mib(client->pid());
    }
    const auto after_last = resident_mib(client->pid());
    ASSERT_TRUE(after_first && after_last) << client->stderr_text();
    EXPECT_LT(*after_last, *after_first + 100) << "resident after the first batch " << *after_first << " MiB, after the last "
                                               << *after_last << " MiB";

    // A box made afterwards is drawn.
    server->send({test_support::SendText{space_delta(++seq, Json::array({{{"op", "upsert"}, {"entity", box("late", kind_x[0], "#ff0000")}}}))}});
    const x11_screen::Shot shot = wait_for_stacks({"boxes"});
    EXPECT_TRUE(stacks()[0].is(shot.mean_around(stacks()[0].at))) << colours(shot);
    EXPECT_TRUE(client->running()) << client->stderr_text();
}

TEST_F(LargeSpace, SixPicturesOf8000PixelsASideStayUnderAGigabyte) {
    // Six content keys, each the same picture: orange, stood in a row facing the eye.
    const std::vector<std::string> keys = {
        "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51", "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o",
        "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn", "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG",
        "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", "QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQH"};
    const fs::path media = home.root / "media";
    fs::create_directories(media);
    {
        constexpr int side = 8000;
        std::vector<std::uint8_t> rgb(std::size_t(side) * side * 3);
        for (std::size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 255, rgb[i + 1] = 128, rgb[i + 2] = 0;
        stbi_write_png_compression_level = 1;
        std::string png;
        ASSERT_TRUE(stbi_write_png_to_func([](void* out, void* data, int size) { static_cast<std::string*>(out)->append(static_cast<char*>(data), size); },
                                           &png, side, side, 3, rgb.data(), side * 3));
        for (const std::string& key : keys) std::ofstream(media / key, std::ios::binary) << png;
    }
    Json entities = Json::array();
    std::vector<std::pair<int, int>> spots;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const double x = -2.5 + double(i);
        entities.push_back(entity("pic-" + std::to_string(i), {{"entity.kind", "image"},
                                                                {"space.position", {x, 0.2, 0.0}},
                                                                {"content.cid", keys[i]},
                                                                {"content.width", 0.8},
                                                                {"content.height", 0.8}}));
        spots.push_back(project(x, 0.6));
    }
    ASSERT_NO_FATAL_FAILURE(start(entities, media));
    auto orange = [](Rgb c) { return c.r > 200 && c.g > 90 && c.g < 170 && c.b < 60; };
    // The pictures arrive over HTTP once the embedded node gives up on them, then decode.
    const x11_screen::Shot shot = x11_screen::wait_shot(
        display, window,
        [&](const x11_screen::Shot& s) { return std::all_of(spots.begin(), spots.end(), [&](auto at) { return orange(s.mean_around(at, 4)); }); },
        180s, client.get());
    ASSERT_TRUE(client->running()) << "the client ended\n" << client->stderr_text();
    for (std::size_t i = 0; i < spots.size(); ++i)
        EXPECT_TRUE(orange(shot.mean_around(spots[i], 4))) << "picture " << i << " is " << x11_screen::describe(shot.mean_around(spots[i], 4));
    const auto resident = resident_mib(client->pid());
    ASSERT_TRUE(resident) << client->stderr_text();
    EXPECT_LT(*resident, 1024.0);
}

}  // namespace
