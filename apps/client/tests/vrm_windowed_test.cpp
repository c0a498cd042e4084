// VRM avatars as a user meets them: the real client under Xvfb joined to the scripted space server,
// which serves the avatar files under "/media/", and the window's pixels read back from the X
// server and checked by region colours.

#include "process.hpp"
#include "vrm_fixtures.hpp"
#include "windowed_fixture.hpp"
#include "world_windowed.hpp"
#include "windowed_fixture.hpp"

#include <client_core/content/key.hpp>
#include <space_protocol/json.hpp>
#include <test_support/space_server.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <fstream>

using namespace windowed_test;
using space_protocol::Json;
using x11_screen::Rgb;
using x11_screen::Shot;

namespace {

constexpr const char* key_v0 = "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o";
constexpr const char* key_v1 = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";
constexpr const char* key_corrupt = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";

// The fixtures' body texture (230, 120, 20) and front plate (linear 0.05, 0.1, 0.9), unlit; the
// scene has nothing else of either: its clear colour is dark grey, the ground green, capsules
// purple or blue-grey.
bool body(Rgb c) { return c.r > 120 && c.r > c.g + 40 && c.g > c.b + 30; }
bool front(Rgb c) { return c.b > 120 && c.b > c.r + 60 && c.b > c.g + 40; }
bool magenta(Rgb c) { return c.r > 90 && c.b > 90 && c.g < c.r / 2 && c.g < c.b / 2; }

vrm_fixtures::Options model(int version) {
    vrm_fixtures::Options o;
    o.version = version;
    o.front_rgb[0] = 0.05f;
    o.front_rgb[1] = 0.1f;
    o.front_rgb[2] = 0.9f;
    return o;
}

// A peer that stands at (x, 0, z) and looks along +Z, toward the camera, wearing `key`.
Json peer(const std::string& id, double x, double z, const std::string& key) {
    return {{"id", id},
            {"version", 1},
            {"dimensions",
             {{"entity.kind", "peer"},
              {"peer.name", id},
              {"peer.color", "#ff00ff"},
              {"peer.avatarCid", key},
              {"space.position", {x, 0.0, z}},
              {"space.head", {0.0, 1.0, 0.0, 0.0}}}}};
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class VrmWindowed : public world_test::WorldWindowedTest {
protected:
    void SetUp() override {
        WorldWindowedTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* k : {key_v0, key_v1, key_corrupt}) ASSERT_TRUE(client_core::content::is_content_key(k)) << k;
        media = home.root / "media";
        fs::create_directories(media);
        vrm_fixtures::write_file(media / key_v0, vrm_fixtures::make_vrm(model(0)));
        vrm_fixtures::write_file(media / key_v1, vrm_fixtures::make_vrm(model(1)));
        vrm_fixtures::write_file(media / key_corrupt, vrm_fixtures::make_corrupt_vrm());
    }
    void start(const Json& peers, std::vector<std::string> extra = {}) {
        test_support::SpaceServerOptions options;
        options.fixture = {world_test::world_welcome(peers), ""};
        options.media_dir = media;
        ASSERT_NO_FATAL_FAILURE(start_client(options, extra));
        ASSERT_NO_FATAL_FAILURE(open_window());
    }
    fs::path cache_file(const char* key) const { return home.root / "cache" / "tevra-client" / "assets" / "vrm" / (std::string(key) + ".vrm"); }
    bool wait_log(const std::string& text, std::chrono::milliseconds limit = 60s) {
        return x11_screen::wait_until([&] { return client->stderr_text().find(text) != std::string::npos; }, limit, 50ms);
    }
    Shot wait_shot(const std::function<bool(const Shot&)>& seen, std::chrono::milliseconds limit = 60s) {
        return x11_screen::wait_shot(display, window, seen, limit);
    }
    // The lines of `texts`, each found after the one before it in the client's standard error.
    void expect_in_order(const std::vector<std::string>& texts) {
        const std::string err = client->stderr_text();
        std::size_t at = 0;
        for (const std::string& t : texts) {
            const std::size_t found = err.find(t, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << t << "\n" << err;
            at = found + t.size();
        }
    }

    fs::path media;
};

}  // namespace

TEST_F(VrmWindowed, PeersAreDrawnWithTheirModelsFacingTheWayTheyLook) {
    // The camera stands at (0, 1.6, 4) looking along -Z; peer-a (VRM 0.x) stands some 330 pixels
    // left of the middle, peer-b (VRM 1.0) as far right, both looking at the camera: each shows its
    // front plate, which only the side a model faces has.
    ASSERT_NO_FATAL_FAILURE(start(Json::array({peer("peer-a", -1.5, 0.0, key_v0), peer("peer-b", 1.5, 0.0, key_v1)})));
    auto shown = [](const Shot& s) {
        return s.count(180, 100, 440, 720, front) > 1500 && s.count(840, 100, 1100, 720, front) > 1500 &&
               s.count(0, 0, 1280, 720, magenta) < 50;
    };
    const Shot shot = wait_shot(shown);
    for (auto [name, x0] : {std::pair{"VRM 0.x", 180}, std::pair{"VRM 1.0", 840}}) {
        EXPECT_GT(shot.count(x0, 100, x0 + 260, 720, front), 1500) << name << ": no front plate; " << client->stderr_text();
        EXPECT_GT(shot.count(x0, 100, x0 + 260, 720, body), 1000) << name << ": no textured body";
    }
    EXPECT_LT(shot.count(0, 0, 1280, 720, magenta), 50) << "a capsule is still drawn";
    for (auto [id, key] : {std::pair{"peer-a", key_v0}, std::pair{"peer-b", key_v1}}) {
        const std::string tag = std::string(": ") + id + " (" + key + ")\n";
        expect_in_order({"INFO app: fetching VRM" + tag, "INFO app: loading VRM" + tag, "INFO app: VRM ready" + tag});
        EXPECT_EQ(read(cache_file(key)), read(media / key));
    }
    EXPECT_EQ(client->stderr_text().find("VRM load failed"), std::string::npos);
}

TEST_F(VrmWindowed, ACorruptModelIsDeletedAndTheCapsuleStays) {
    ASSERT_NO_FATAL_FAILURE(start(Json::array({peer("peer-a", -1.5, 0.0, key_corrupt)})));
    const std::string tag = std::string(": peer-a (") + key_corrupt + ")\n";
    ASSERT_TRUE(wait_log("WARN app: VRM load failed" + tag)) << client->stderr_text();
    expect_in_order({"INFO app: fetching VRM" + tag, "INFO app: loading VRM" + tag, "WARN app: VRM load failed" + tag});
    EXPECT_FALSE(fs::exists(cache_file(key_corrupt)));
    const Shot shot = wait_shot([](const Shot& s) { return s.count(180, 100, 440, 720, magenta) > 500; });
    EXPECT_GT(shot.count(180, 100, 440, 720, magenta), 500) << "the capsule is not drawn";
    EXPECT_EQ(shot.count(0, 0, 1280, 720, body), 0);
    std::this_thread::sleep_for(1s);  // some frames later: tried once only
    const std::string err = client->stderr_text();
    EXPECT_EQ(err.find("loading VRM" + tag, err.find("loading VRM" + tag) + 1), std::string::npos);
}

TEST_F(VrmWindowed, TheOwnModelShowsInTheMirrorOnly) {
    // The own avatar's key is configured and its file is in the cache from an earlier run.
    vrm_fixtures::write_file(cache_file(key_v1), vrm_fixtures::make_vrm(model(1)));
    const fs::path config = home.root / "config" / "tevra-client" / "config.json";
    fs::create_directories(config.parent_path());
    std::ofstream(config) << "{\n  \"avatarCid\": \"" << key_v1 << "\"\n}\n";
    ASSERT_NO_FATAL_FAILURE(start(Json::array(), {"--mirror"}));
    ASSERT_TRUE(wait_log("INFO app: self-view mirror enabled\n")) << client->stderr_text();
    // The panel spans the columns 257..1023 from row 65 down; the model stands in its middle,
    // facing the mirror, so its front plate shows.
    const Shot shot = wait_shot([](const Shot& s) { return s.count(500, 300, 780, 720, front) > 1000; });
    EXPECT_GT(shot.count(500, 300, 780, 720, front), 1000) << client->stderr_text();
    EXPECT_GT(shot.count(500, 300, 780, 720, body), 500);
    EXPECT_EQ(shot.count(0, 0, 250, 720, body) + shot.count(1030, 0, 1280, 720, body), 0) << "seen outside the mirror";
    EXPECT_EQ(client->stderr_text().find("fetching VRM"), std::string::npos);  // the own model is never downloaded
}
