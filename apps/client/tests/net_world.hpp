#pragma once
// A World on the engine core with the client's state resources and a real network handle joined
// to the scripted test space server, for the network systems' tests. Header-only: only tests that
// link the test space server include it.

#include "app_state.hpp"
#include "net/plugin.hpp"
#include "net/state.hpp"
#include "process.hpp"
#include "startup.hpp"

#include <engine/core/app.hpp>
#include <engine/log.hpp>
#include <test_support/space_server.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace net_test {

using namespace std::chrono_literals;

// A welcome whose IPFS record names a real peer id, so that a bootstrap list gets built.
inline constexpr const char* server_peer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

inline std::string welcome_json(const std::string& session = "main", const std::string& entity = "self-entity",
                                const std::string& peer = server_peer, unsigned seq = 1) {
    return R"({"type":"space_welcome","self":{"peerId":"p","entityId":")" + entity +
           R"(","name":"a","color":"#fff"},"sessionId":")" + session +
           R"(","templateId":"qelmor-3d","schemaVersion":1,"scope":{"sessionId":")" + session +
           R"(","read":{"dims":[],"filter":{}},"write":{"dims":[],"filter":{},"canCreate":true,"canDelete":true,"maxEntities":10}},)"
           R"("dimensions":{},"subscriptionId":"sub-main","version":1,"seq":)" +
           std::to_string(seq) +
           R"(,"at":1700000000000.0,"entities":[{"id":"box-1","version":1,"dimensions":{"entity.kind":"box"}}],)"
           R"("ipfs":{"peerId":")" + peer + R"(","wsPort":4002},"tickRate":15})";
}

// Replaces the fresh UUIDs in a sent frame with "<id>" so that frames compare exactly.
inline std::string without_ids(std::string text) {
    static const std::string hex = "0123456789abcdef";
    for (std::size_t i = 0; i + 36 <= text.size(); ++i) {
        bool uuid = true;
        for (std::size_t k = 0; k < 36 && uuid; ++k) {
            const char c = text[i + k];
            uuid = (k == 8 || k == 13 || k == 18 || k == 23) ? c == '-' : hex.find(c) != std::string::npos;
        }
        if (uuid && text[i + 14] == '4') text.replace(i, 36, "<id>");
    }
    return text;
}

struct NetWorld {
    TempHome home;
    std::unique_ptr<test_support::SpaceServer> server;
    engine::App app;
    std::vector<std::string> engine_log;  // "<LEVEL> <text>" of the app's own lines

    explicit NetWorld(test_support::SpaceServerOptions options = {}, bool with_content = false) {
        ::setenv("HOME", (home.root / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.root / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home.root / "cache").c_str(), 1);
        auto started = test_support::SpaceServer::start(std::move(options));
        if (!started) throw std::runtime_error(started.error());
        server = std::move(*started);
        app.insert_resource(engine::Log(engine::LogFilter{}, [this](engine::LogLevel level, std::string_view target,
                                                                     std::string_view text) {
            if (target == "app") engine_log.push_back(std::string(engine::to_string(level)) + " " + std::string(text));
        }));
        net::NetState state;
        state.server_url = server->ws_url();
        app.insert_resource(net::ClientConfig{})
            .insert_resource(std::move(state))
            .insert_resource(net::SpaceStore{})
            .insert_resource(net::ContentCache{})
            .insert_resource(net::PendingPlacements{})
            .insert_resource(net::NetHandle{client_core::net::client::NetHandle::spawn(connect_options(server->ws_url(), "a"))});
        if (with_content)
            app.insert_resource(net::ContentService{client_core::content::ContentService::spawn(server->http_base())});
        app.init_state<AppState>();
    }

    engine::World& world() { return app.world(); }
    net::NetState& state() { return world().resource_mut<net::NetState>(); }
    const net::NetState& cstate() const { return app.world().resource<net::NetState>(); }

    // Runs `system` once per 5 ms until `done` holds; false after the time limit.
    bool run_until(const std::function<void(engine::World&)>& system, const std::function<bool()>& done,
                   std::chrono::milliseconds limit = 10s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            system(world());
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Lets the pump take the Connected event and the fixture's welcome.
    void join() {
        ASSERT_TRUE(run_until(net::poll_network, [&] { return cstate().status == net::NetStatus::Online; }));
    }

    // Text frames the server received besides joins and pings, once `count` are there (or the
    // time is up; then fewer).
    std::vector<std::string> sent(std::size_t count, std::chrono::milliseconds limit = 5s) const {
        std::vector<std::string> texts;
        for (auto end = std::chrono::steady_clock::now() + limit;;) {
            texts.clear();
            for (const auto& frame : server->frames())
                if (frame.kind == test_support::FrameKind::Text &&
                    frame.data.find("\"space_join\"") == std::string::npos &&
                    frame.data.find("\"space_ping\"") == std::string::npos)
                    texts.push_back(without_ids(frame.data));
            if (texts.size() >= count || std::chrono::steady_clock::now() >= end) return texts;
            std::this_thread::sleep_for(5ms);
        }
    }

    std::vector<std::string> log() const { return {cstate().log_lines.begin(), cstate().log_lines.end()}; }
    std::optional<AppState> requested() const {
        return app.world().resource<engine::NextState<AppState>>().pending();
    }
};

}  // namespace net_test
