// The connection under load as a user meets it: the real client under Xvfb joined to the scripted
// space server, which floods it, renames a peer to a megabyte or sends messages of tens of
// megabytes; the client's memory is read from /proc, its frames from the poses it sends, its keys
// pressed through real X input and its picture checked by region colours.

#include "process.hpp"
#include "windowed_fixture.hpp"
#include "world_windowed.hpp"

#include <space_protocol/json.hpp>
#include <test_support/space_server.hpp>

#include <gtest/gtest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <fstream>
#include <limits>

using namespace windowed_test;
using space_protocol::Json;
using x11_screen::describe;
using x11_screen::Rgb;
using x11_screen::Shot;
using Clock = std::chrono::steady_clock;

namespace {

// Boxes of "#ff0000" and "#00ff00", lit (the grey-green ground is neither).
bool red(Rgb c) { return c.r > 150 && c.r > c.g + 60 && c.r > c.b + 60; }
bool green(Rgb c) { return c.g > 150 && c.g > c.r + 25 && c.g > c.b + 60; }

// The resident memory of a process in bytes; 0 when it cannot be read.
std::size_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// How many pixels differ between two pictures of one size by more than the renderer's dithering.
int differing(const Shot& a, const Shot& b) {
    int count = 0;
    for (std::size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i) {
        const Rgb p = a.pixels[i], q = b.pixels[i];
        count += std::max({std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)}) > 24;
    }
    return count;
}

// A text field's blinking cursor is a line of a pixel or two: pictures that differ in no more than
// this show the same.
constexpr int cursor_pixels = 60;

// The lobby panel's height: the rows of its left padding, in the panel's colour (0.08, 0.10, 0.13).
// A status of two lines makes it taller than one does.
int lobby_height(const Shot& s) {
    return s.count(425, 0, 426, 720, [](Rgb c) { return std::abs(c.r - 20) + std::abs(c.g - 26) + std::abs(c.b - 33) <= 10; });
}

class NetWindowed : public world_test::WorldWindowedTest {
protected:
    // Joined with `objects` at `tick_rate`, the window focused and the first poses in.
    void join(const Json& objects, unsigned tick_rate = 10, bool answer_pings = false) {
        test_support::SpaceServerOptions options;
        options.fixture = {world_test::world_welcome(objects, tick_rate), ""};
        options.answer_pings = answer_pings;
        ASSERT_NO_FATAL_FAILURE(start_client(options));
        ASSERT_NO_FATAL_FAILURE(focus());
        ASSERT_TRUE(x11_screen::wait_until([&] { return world_test::poses(*server).size() >= 3 || !client->running(); },
                                           60s, 20ms));
        ASSERT_GE(world_test::poses(*server).size(), 3u) << client->stderr_text();
    }
    Shot wait_shot(const std::function<bool(const Shot&)>& seen, std::chrono::milliseconds limit) {
        return x11_screen::wait_shot(display, window, seen, limit, client.get());
    }
};

}  // namespace

TEST_F(NetWindowed, AFloodOfAMinuteLeavesMemoryFlatPingsAndKeysWorkingAndTheWorldCatchesUp) {
    ASSERT_NO_FATAL_FAILURE(join(Json::array(), 10, true));
    const std::size_t before = resident_bytes(client->pid());
    ASSERT_GT(before, 0u);

    const auto flood = 60s;
    server->send({test_support::Flood{std::numeric_limits<std::size_t>::max(), flood, 0}});
    const auto start = Clock::now();
    std::size_t most = before;
    bool walked = false, pinged = false;
    Shot during;
    while (Clock::now() < start + flood) {
        std::this_thread::sleep_for(500ms);
        most = std::max(most, resident_bytes(client->pid()));
        const auto t = Clock::now() - start;
        if (!pinged && t > flood / 3) {
            server->send({test_support::SendPing{"in the flood"}});
            pinged = true;
        }
        if (!walked && t > flood / 2) {
            x11_screen::key(display, XK_w, true);
            std::this_thread::sleep_for(1s);
            x11_screen::key(display, XK_w, false);
            walked = true;
            during = x11_screen::capture(display, window);
        }
    }
    const auto end = Clock::now();
    ASSERT_TRUE(client->running()) << client->stderr_text();
    EXPECT_LT(most - before, std::size_t{200} << 20) << "from " << (before >> 20) << " MB to " << (most >> 20) << " MB";
    EXPECT_GT(server->sent_messages(), 10000u) << "no flood";

    // Mid-flood the world showed the red box, never the green one.
    ASSERT_EQ(during.width, 1280);
    EXPECT_GT(during.count(0, 0, 1280, 720, red), 200) << "the flood's box was not drawn";
    EXPECT_EQ(during.count(0, 0, 1280, 720, green), 0);

    // Its own pings went out every 2 s and the server's ping was answered, both within the flood.
    std::size_t pings = 0;
    bool ponged = false;
    for (const auto& f : server->frames()) {
        if (f.at < start || f.at > end) continue;
        pings += f.kind == test_support::FrameKind::Text && f.data.starts_with(R"({"type":"space_ping")");
        ponged = ponged || (f.kind == test_support::FrameKind::Pong && f.data == "in the flood");
    }
    EXPECT_GE(pings, 20u);
    EXPECT_TRUE(ponged) << "the server's ping got no pong during the flood";

    // W was held for a second in the flood: the player walked forward from z = 4 (3 m at full
    // frame rate; frames longer than 50 ms count as 50).
    auto moved = world_test::poses(*server);
    ASSERT_FALSE(moved.empty());
    EXPECT_LT(moved.back().position[2], 4.0 - 1.0);

    // Once the flood is over the client catches up: its last delta puts a green box on the right in
    // place of the red one.
    const Shot after = wait_shot([](const Shot& s) { return s.count(640, 0, 1280, 720, green) > 200; }, 30s);
    EXPECT_GT(after.count(640, 0, 1280, 720, green), 200)
        << "the world did not catch up within 30 s; " << describe(after.mean(640, 300, 1280, 500));
    EXPECT_EQ(after.count(0, 0, 1280, 720, red), 0);
}

TEST_F(NetWindowed, APeerRenamedToAMegabyteHoldsNoFrameUp) {
    const auto peer = [](std::uint64_t version, const std::string& name) {
        return Json{{"id", "peer-2"},
                    {"version", version},
                    {"dimensions",
                     {{"entity.kind", "peer"}, {"peer.name", name}, {"peer.color", "#ff00ff"},
                      {"space.position", {0.0, 0.0, 0.0}}, {"space.head", {0.0, 0.0, 0.0, 1.0}}}}};
    };
    // At a tick rate of 1000 every frame sends a pose: their arrival times are the frames.
    ASSERT_NO_FATAL_FAILURE(join(Json::array({peer(1, "walker")}), 1000));
    const auto renamed = Clock::now();
    for (std::uint64_t i = 0; i < 5; ++i) {
        const Json delta = {{"type", "space_delta"},
                            {"subscriptionId", "sub-main"},
                            {"version", 2 + i},
                            {"seq", 2 + i},
                            {"at", 1700000000000.0},
                            {"changes", Json::array({Json{{"op", "upsert"},
                                                          {"entity", peer(2 + i, std::string(1 << 20, char('a' + i)))}}})}};
        server->send({test_support::SendText{delta.dump()}});
        std::this_thread::sleep_for(400ms);
    }
    std::this_thread::sleep_for(1s);
    const auto frames = world_test::poses(*server);
    const auto looked = Clock::now();
    std::vector<Clock::duration> gaps;
    for (std::size_t i = 1; i < frames.size(); ++i)
        if (frames[i].at > renamed) gaps.push_back(frames[i].at - frames[i - 1].at);
    ASSERT_FALSE(frames.empty());
    gaps.push_back(looked - frames.back().at);  // a frame still under way
    ASSERT_GT(gaps.size(), 20u) << client->stderr_text();
    const auto longest = *std::max_element(gaps.begin(), gaps.end());
    EXPECT_LT(longest, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
}

TEST_F(NetWindowed, AWelcomeOfTwentyMegabytesIsJoinedAndDrawn) {
    // Beside a green box ahead, an entity that carries 20 MB.
    const Json objects = Json::array({
        Json{{"id", "box"},
             {"version", 1},
             {"dimensions", {{"entity.kind", "box"}, {"space.position", {0.0, 1.0, 0.0}}, {"box.color", "#00ff00"}}}},
        Json{{"id", "note"}, {"version", 1}, {"dimensions", {{"entity.kind", "note"}, {"note.text", std::string(20'000'000, 'n')}}}},
    });
    ASSERT_GT(world_test::world_welcome(objects).size(), 20'000'000u);
    ASSERT_NO_FATAL_FAILURE(join(objects));
    const Shot shot = wait_shot([](const Shot& s) { return s.count(540, 200, 740, 520, green) > 2000; }, 30s);
    EXPECT_GT(shot.count(540, 200, 740, 520, green), 2000) << describe(shot.mean(600, 300, 680, 400));
}

// A message over the limit ends the connection with the error that names the limit, and the
// lobby says so while the client tries again. What it draws is compared with the lobby after the
// server closed a connection giving that very text as its reason, and after another reason. One
// server answers every attempt: a port let go while the client still dials it could be another
// test's.
TEST_F(NetWindowed, AMessageOverTheLimitShowsItsErrorInTheLobby) {
    const std::string error = "サーバーメッセージが大きすぎます (上限 64 MiB)";
    const std::string too_large = R"({"type":"space_welcome","pad":")" + std::string(70'000'000, 'p') + R"("})";
    test_support::SpaceServerOptions options;
    options.welcome_on_join = false;
    ASSERT_NO_FATAL_FAILURE(start_client(options));
    ASSERT_NO_FATAL_FAILURE(open_window());
    // Before any loss the status is one line ("接続先" or "接続中"); while reconnecting it is two.
    const int one_line = lobby_height(wait_shot([](const Shot& s) { return lobby_height(s) > 200; }, 30s));
    ASSERT_GT(one_line, 200) << client->stderr_text();
    const auto lines = [&](int count) {
        return [&, count](const Shot& s) { return std::abs(lobby_height(s) - one_line - (count - 1) * 15) <= 6; };
    };
    // Answers the join of connection `i` with `action`; with `shown`, the lobby of the loss that
    // follows, once the lobby has shown the connection first.
    const auto answer = [&](std::size_t i, test_support::Action action, Shot* shown) {
        const auto join = [i](const test_support::Frame& f) {
            return f.connection == i && f.data.starts_with(R"({"type":"space_join")");
        };
        ASSERT_TRUE(server->wait_for(join, 30s)) << client->stderr_text();
        if (shown) {
            ASSERT_TRUE(lines(1)(wait_shot(lines(1), 30s))) << "no one-line status while connecting";
        }
        server->send({std::move(action)});
        ASSERT_TRUE(server->wait_closed(i, 10s));
        if (shown) *shown = wait_shot(lines(2), 30s);
    };
    // After four losses the client waits 2 s before its next attempt, the lobby showing why.
    Shot too_large_lobby;
    for (std::size_t i = 0; i < 4; ++i)
        ASSERT_NO_FATAL_FAILURE(answer(i, test_support::SendText{too_large}, i == 3 ? &too_large_lobby : nullptr));
    Shot closed[2];
    const std::string reasons[2] = {error, "別の理由で切断しました (テスト)"};
    for (std::size_t i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(answer(4 + i, test_support::Close{1000, reasons[i]}, &closed[i]));
    for (const Shot* shot : {&too_large_lobby, &closed[0], &closed[1]}) ASSERT_TRUE(lines(2)(*shot));
    EXPECT_LE(differing(too_large_lobby, closed[0]), cursor_pixels);
    // Another reason reads otherwise: the comparison sees the text.
    EXPECT_GT(differing(too_large_lobby, closed[1]), 10 * cursor_pixels);
    ASSERT_TRUE(client->running()) << client->stderr_text();
}
