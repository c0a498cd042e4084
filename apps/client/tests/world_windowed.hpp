#pragma once
// Fixture texts and the fixture for the windowed world tests against the scripted space server.

#include "net_world.hpp"
#include "process.hpp"
#include "windowed_fixture.hpp"

#include <space_protocol/json.hpp>
#include <test_support/space_server.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace world_test {

// A welcome of session "main" at tick rate 10 holding the participant's entity "self-entity" and
// `objects` (entity JSON values); its IPFS record names no peer, so nothing is dialled.
inline std::string world_welcome(const space_protocol::Json& objects, unsigned tick_rate = 10) {
    using space_protocol::Json;
    Json entities = Json::array({Json{{"id", "self-entity"}, {"version", 1}, {"dimensions", {{"entity.kind", "peer"}}}}});
    for (const auto& o : objects) entities.push_back(o);
    const Json filter = {{"all", Json::array({Json{{"dim", "session.id"}, {"eq", "main"}}})}};
    return Json{
        {"type", "space_welcome"},
        {"self", {{"peerId", "peer-self"}, {"entityId", "self-entity"}, {"name", "a"}, {"color", "#3366ff"}}},
        {"sessionId", "main"},
        {"templateId", "qelmor-3d"},
        {"schemaVersion", 1},
        {"scope",
         {{"sessionId", "main"},
          {"read", {{"dims", Json::array()}, {"filter", filter}}},
          {"write", {{"dims", Json::array()}, {"filter", filter}, {"canCreate", true}, {"canDelete", true}, {"maxEntities", 100}}}}},
        {"dimensions", Json::object()},
        {"subscriptionId", "sub-main"},
        {"version", 1},
        {"seq", 1},
        {"at", 1700000000000.0},
        {"entities", entities},
        {"ipfs", {{"peerId", ""}, {"wsPort", 0}}},
        {"tickRate", tick_rate},
    }
        .dump();
}

// Where a world point shows in the 1280 x 720 picture of the standing player's camera: the eye at
// (0, 1.6, 4) looking along -Z, 45 degrees vertical field of view.
inline std::pair<int, int> project(float x, float y, float z) {
    const float scale = 360.0f / std::tan(0.39269908f) / (4.0f - z);
    return {int(std::lround(640 + x * scale)), int(std::lround(360 - (y - 1.6f) * scale))};
}

struct Pose {
    std::string text;  // the frame, its command id replaced
    std::array<double, 3> position{};
    std::chrono::steady_clock::time_point at;
};

// The pose patches of the participant's own entity among the frames, in arrival order.
inline std::vector<Pose> poses(const test_support::SpaceServer& server) {
    using space_protocol::Json;
    std::vector<Pose> out;
    for (const auto& f : server.frames()) {
        if (f.kind != test_support::FrameKind::Text || f.data.find("\"space.position\"") == std::string::npos) continue;
        auto json = space_protocol::parse_json(f.data);
        if (!json) continue;
        const Json& m = (*json)["mutation"];
        if (m["op"] != "patch" || m["entityId"] != "self-entity") continue;
        const Json& p = m["set"]["space.position"];
        out.push_back({net_test::without_ids(f.data), {p[0].get<double>(), p[1].get<double>(), p[2].get<double>()}, f.at});
    }
    return out;
}

// An Xvfb server, the scripted space server and the client joined to it as "a"; the client is
// stopped with SIGTERM at the end and must exit cleanly.
class WorldWindowedTest : public windowed_test::XvfbTest {
protected:
    void TearDown() override {
        using namespace std::chrono_literals;
        if (display) x11_screen::close(display);
        if (client && client->running()) {
            ::kill(client->pid(), SIGTERM);
            EXPECT_EQ(client->wait_for(20s), 0) << client->stderr_text();
        }
    }
    // Starts the server with `options`, then the client with `extra` arguments.
    void start_client(const test_support::SpaceServerOptions& options, const std::vector<std::string>& extra = {}) {
        auto started = test_support::SpaceServer::start(options);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        std::vector<std::string> args = {client_binary().string(), "--name", "a", "--server", server->ws_url()};
        args.insert(args.end(), extra.begin(), extra.end());
        client = std::make_unique<windowed_test::Child>(args, windowed_test::client_env(home.root, xvfb->display()), home.root);
    }
    // Waits for the client's window and connects to the X server.
    void open_window() {
        window = x11_screen::wait_client_window(xvfb->display());
        ASSERT_NE(window, 0u) << client->stderr_text();
        display = x11_screen::open(xvfb->display());
        ASSERT_NE(display, nullptr);
    }

    // Waits for the client's window and gives it the keyboard focus.
    void focus() {
        using namespace std::chrono_literals;
        ASSERT_NO_FATAL_FAILURE(open_window());
        ASSERT_TRUE(x11_screen::focus(display, [&] { return window; }, *client, 20s))
            << "the client's window never took the keyboard focus (X error " << x11_screen::last_focus_error() << ")";
    }

    std::unique_ptr<test_support::SpaceServer> server;
    std::unique_ptr<windowed_test::Child> client;
    Display* display = nullptr;
    x11_screen::XWindow window = 0;
};

}  // namespace world_test
