// The VRM systems' state machines: `sync_peer_vrms` and the own avatar's model branch, with a fake
// model loader behind the real asset server (jobs run when the test says), the VRM cache in a
// temporary directory and downloads from the scripted server's "/media/" through the real
// content service, whose events the real content-event handler takes. The renderer's part, the
// ready marker, is set by the tests.

#include "app_state.hpp"
#include "net/plugin.hpp"
#include "net/state.hpp"
#include "vrm/cache.hpp"
#include "vrm/peers.hpp"
#include "vrm/plugin.hpp"
#include "vrm/self_avatar.hpp"
#include "vrm_fixtures.hpp"
#include "world/avatars/avatars.hpp"
#include "world/local_player.hpp"
#include "world/plugin.hpp"

#include <engine/assets/asset_server.hpp>
#include <engine/assets/vrm.hpp>
#include <engine/core/app.hpp>
#include <engine/core/hierarchy.hpp>
#include <engine/log.hpp>
#include <engine/input.hpp>
#include <engine/render/components.hpp>
#include <engine/render/render_plugin.hpp>
#include <engine/time.hpp>
#include <engine/window.hpp>
#include <test_support/space_server.hpp>

#include <gmock/gmock.h>

#include <cstdlib>
#include <deque>
#include <thread>

using engine::Visibility;
using testing::ElementsAre;

namespace {

namespace fs = std::filesystem;

// These have the form of a content key, which they need: a peer whose key has another form is
// ignored, as a test below shows.
constexpr const char* key_a = "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o";
constexpr const char* key_b = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";
constexpr const char* key_bad = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";

// The fake loader takes a file that starts with "ok" and refuses anything else.
const std::vector<std::uint8_t> good_file = {'o', 'k'};
const std::vector<std::uint8_t> corrupt_file = {'n', 'o'};

struct VrmApp {
    fs::path dir;
    engine::App app;
    // Shared with the executor inside the asset server, which is moved into the app while the
    // tests still need to reach the queue.
    std::shared_ptr<std::deque<std::function<void()>>> jobs = std::make_shared<std::deque<std::function<void()>>>();
    // Filled by the log sink below and emptied by logged.
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<test_support::SpaceServer> server;

    // With `world_after`, the world plug-in (whose group makes the capsule avatars) is added after
    // the VRM plug-in, the other way round from the client's start-up.
    explicit VrmApp(bool world_after = false) {
        char pattern[] = "/tmp/vrm-peers-XXXXXX";
        dir = ::mkdtemp(pattern);
        ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);
        fs::create_directories(vrm::cache_path("x").parent_path());
        test_support::SpaceServerOptions options;
        options.media_dir = dir / "media";
        fs::create_directories(options.media_dir);
        auto started = test_support::SpaceServer::start(options);
        EXPECT_TRUE(started) << started.error();
        server = std::move(*started);

        app.insert_resource(engine::Log(engine::LogFilter{}, [lines = lines](engine::LogLevel level, std::string_view, std::string_view text) {
            lines->push_back(std::string(engine::to_string(level)) + " " + std::string(text));
        }));
        engine::AssetServer assets([jobs = jobs](std::function<void()> job) { jobs->push_back(std::move(job)); });
        assets.set_root(vrm::cache_path("x").parent_path().parent_path());
        assets.add_loader<engine::VrmModel>(".vrm", 1024, [](std::span<const std::uint8_t> b) -> std::expected<engine::VrmModel, std::string> {
            if (b.size() >= 2 && b[0] == 'o' && b[1] == 'k') return engine::VrmModel{};
            return std::unexpected(std::string("corrupt"));
        });
        app.insert_resource(std::move(assets));
        app.add_systems(engine::Schedule::Update, engine::update_assets);
        app.init_resource<engine::Assets<engine::Mesh>>().init_resource<engine::Assets<engine::StandardMaterial>>();
        app.init_resource<world::LocalPlayer>().insert_resource(net::ClientConfig{}).init_resource<world::avatars::PeerVisuals>();
        net::NetState state;
        state.entity_id = "self";
        app.insert_resource(std::move(state));
        app.insert_resource(net::ContentService{client_core::content::ContentService::spawn(server->http_base())})
            .insert_resource(net::NetHandle{client_core::net::client::NetHandle::spawn(std::nullopt)})
            .insert_resource(net::SpaceStore{})
            .insert_resource(net::PendingPlacements{})
            .insert_resource(net::ContentCache{});
        app.add_systems(engine::Schedule::Update, net::poll_content);
        app.init_state<AppState>();
        app.add_plugin(vrm::VrmPlugin{});
        if (world_after) {
            app.add_plugin(engine::RenderPlugin{});
            app.insert_resource(engine::Window{})
                .insert_resource(engine::ButtonInput<engine::KeyCode>{})
                .insert_resource(engine::ButtonInput<engine::MouseButton>{})
                .insert_resource(engine::Time{1.0f / 60.0f, 0.0, 0});
            app.add_plugin(world::WorldPlugin{});
        }
        app.world().resource_mut<engine::NextState<AppState>>().set(AppState::InWorld);
    }
    ~VrmApp() { fs::remove_all(dir); }

    engine::World& w() { return app.world(); }
    vrm::VrmCache& cache() { return w().resource_mut<vrm::VrmCache>(); }
    void frame() { app.update(); }
    void run_jobs() {
        // Takes each job out before running it, so a job that queues another leaves the queue in
        // order.
        while (!jobs->empty()) {
            auto job = std::move(jobs->front());
            jobs->pop_front();
            job();
        }
    }
    // Everything logged since the last call.
    std::vector<std::string> logged() {
        // Copies and then clears, so each check covers only the lines since the one before, and an
        // empty result means that nothing new was logged.
        auto out = *lines;
        lines->clear();
        return out;
    }
    // Replaces the whole entry, so calling it again for the same peer is how a test switches the
    // key, or clears it with nullopt.
    void announce(const std::string& peer, std::optional<std::string> key) {
        auto& peers = w().resource_mut<net::NetState>().projected_world.peers;
        peers[peer] = space_protocol::projection::PeerInfo{peer, peer, "#ff00ff", std::move(key)};
    }
    // Removes the peer and its avatar as a whole. A VRM instance hangs below the avatar's root and
    // goes with it, while the VRM cache still has its entry until the next frame, so the system
    // meets an entry whose entity is already dead.
    void leave(const std::string& peer) {
        w().resource_mut<net::NetState>().projected_world.peers.erase(peer);
        auto& visuals = w().resource_mut<world::avatars::PeerVisuals>();
        if (auto it = visuals.entries.find(peer); it != visuals.entries.end()) {
            engine::despawn_recursive(w(), it->second.root);
            visuals.entries.erase(it);
        }
    }
    // The capsule avatar as the peer-avatar system makes it: a root with body and head.
    void give_avatar(const std::string& peer) {
        // Only body and head get a Visibility, as they are what is hidden when a model is ready.
        // The model becomes a child of the same root, so the root itself must not be hidden.
        world::avatars::Entry e;
        e.root = w().spawn(engine::Transform{});
        e.body = w().spawn(engine::Transform{}, Visibility::Inherited);
        e.head = w().spawn(engine::Transform{}, Visibility::Inherited);
        engine::set_parent(w(), e.body, e.root);
        engine::set_parent(w(), e.head, e.root);
        w().resource_mut<world::avatars::PeerVisuals>().entries[peer] = e;
    }
    // Body first, then head. Throws for a peer without an avatar, so it is called only after
    // give_avatar.
    std::vector<Visibility> capsule(const std::string& peer) {
        const auto& e = w().resource<world::avatars::PeerVisuals>().entries.at(peer);
        return {w().get<Visibility>(e.body), w().get<Visibility>(e.head)};
    }
    // Puts a file where a download would have left it, as if from an earlier run.
    void cache_file(const char* key, const std::vector<std::uint8_t>& bytes) { vrm_fixtures::write_file(vrm::cache_path(key), bytes); }
    // The scripted server finds media by file name, so the file is named by the bare key.
    void serve(const char* key, const std::vector<std::uint8_t>& bytes) { vrm_fixtures::write_file(dir / "media" / key, bytes); }
    // Frames until `done` holds (downloads arrive from the content thread), at most 10 s.
    template <class F>
    bool frames_until(F done) {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < end;) {
            // Runs a frame before the first check, so a condition that needs just one frame is met
            // at once.
            frame();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Does the renderer's part for one peer's instance. The peer must already have a cache entry,
    // otherwise at throws.
    void mark_ready(const std::string& peer) { w().insert(cache().entries.at(peer).instance, engine::VrmReady{}); }
};

// Builds the expected log entry in the form the sink stores, for example "INFO fetching VRM: p1
// (key)".
std::string line(const char* level, const char* what, const std::string& peer, const char* key) {
    return std::string(level) + " " + what + ": " + peer + " (" + key + ")";
}

// Sharing is by key and showing is by peer: download, load and handle exist once, while each peer
// has its own instance and its own moment of becoming ready.
TEST(PeerVrms, TwoPeersWithOneNewKeyShareOneDownloadOneLoadAndOneHandle) {
    VrmApp s;
    s.serve(key_a, good_file);
    for (const char* p : {"p1", "p2"}) s.give_avatar(p), s.announce(p, key_a);
    s.frame();
    auto lines = s.logged();
    ASSERT_EQ(lines.size(), 1u);
    // Either peer may come first, so the test reads from the line which one started the download.
    // What counts is that there is one line and not two.
    const std::string first = lines[0].ends_with("p1 (" + std::string(key_a) + ")") ? "p1" : "p2";
    EXPECT_EQ(lines[0], line("INFO", "fetching VRM", first, key_a));
    EXPECT_TRUE(s.cache().requested.contains(key_a));

    // Both peers get their entries once the file is in the cache, whichever of them asked for it.
    ASSERT_TRUE(s.frames_until([&] { return s.cache().entries.size() == 2; })) << "the download never arrived";
    lines = s.logged();
    ASSERT_EQ(lines.size(), 1u);
    // Only the peer that creates the handle logs a load; which one that is stays open, so just the
    // start of the line is compared.
    EXPECT_THAT(lines[0], testing::StartsWith("INFO loading VRM: "));
    EXPECT_EQ(s.server->media_requests().size(), 1u);
    const auto& e1 = s.cache().entries.at("p1");
    const auto& e2 = s.cache().entries.at("p2");
    EXPECT_EQ(e1.handle, e2.handle);
    EXPECT_EQ(s.cache().handles.at(key_a), e1.handle);
    EXPECT_NE(e1.instance, e2.instance);
    for (const char* p : {"p1", "p2"}) {
        const auto& entry = s.cache().entries.at(p);
        EXPECT_EQ(s.w().get<engine::Parent>(entry.instance).entity, s.w().resource<world::avatars::PeerVisuals>().entries.at(p).root);
        EXPECT_EQ(s.w().get<engine::VrmInstance>(entry.instance).model, entry.handle);
        EXPECT_FALSE(s.w().has<engine::RenderLayers>(entry.instance));  // layer 0: both cameras
        // An instance exists, but until its model can be seen the capsule has to stay, or the peer
        // would be invisible for a while.
        EXPECT_THAT(s.capsule(p), ElementsAre(Visibility::Inherited, Visibility::Inherited));
    }

    s.run_jobs();
    s.frame();
    EXPECT_TRUE(s.logged().empty());  // loaded, but not in the scene yet
    // The marker belongs to one instance. Although both share the handle, p2 keeps its capsule
    // until its own instance is marked.
    s.mark_ready("p1");
    s.frame();
    EXPECT_THAT(s.logged(), ElementsAre(line("INFO", "VRM ready", "p1", key_a)));
    EXPECT_THAT(s.capsule("p1"), ElementsAre(Visibility::Hidden, Visibility::Hidden));
    EXPECT_THAT(s.capsule("p2"), ElementsAre(Visibility::Inherited, Visibility::Inherited));
    s.mark_ready("p2");
    s.frame();
    // One frame more than needed, to show that the ready line is written once and not on every
    // frame.
    s.frame();
    EXPECT_THAT(s.logged(), ElementsAre(line("INFO", "VRM ready", "p2", key_a)));
    EXPECT_THAT(s.capsule("p2"), ElementsAre(Visibility::Hidden, Visibility::Hidden));
}

// The VRM group is declared after the world group: even with its plug-in added first, a peer's
// model goes onto the capsule avatar in the frame in which the world group made it.
TEST(PeerVrms, TheModelGoesOnTheCapsuleInTheFrameThatMadeIt) {
    VrmApp s(true);
    s.cache_file(key_a, good_file);
    s.announce("p1", key_a);
    s.frame();
    ASSERT_TRUE(s.w().resource<world::avatars::PeerVisuals>().entries.contains("p1"));
    ASSERT_TRUE(s.cache().entries.contains("p1"));
    const auto& avatar = s.w().resource<world::avatars::PeerVisuals>().entries.at("p1");
    EXPECT_EQ(s.w().get<engine::Parent>(s.cache().entries.at("p1").instance).entity, avatar.root);
    EXPECT_THAT(s.logged(), ElementsAre(line("INFO", "loading VRM", "p1", key_a)));
}

// While a key downloads, its file is looked for once per content event, not in every frame: a
// file that turns up without one waits for the next event.
TEST(PeerVrms, ADownloadingKeysFileIsLookedForOncePerContentEvent) {
    VrmApp s;
    s.give_avatar("p1");
    s.announce("p1", key_a);  // not served: the download fails
    s.frame();
    EXPECT_THAT(s.logged(), ElementsAre(line("INFO", "fetching VRM", "p1", key_a)));
    ASSERT_TRUE(s.frames_until([&] { return s.w().resource<net::NetState>().content_events == 1; }));
    s.cache_file(key_a, good_file);
    for (int i = 0; i < 3; ++i) s.frame();
    EXPECT_TRUE(s.cache().entries.empty()) << "looked for without a content event";
    EXPECT_TRUE(s.jobs->empty());

    s.w().resource_mut<net::ContentService>().value.fetch(key_b);  // any event will do: this one fails too
    ASSERT_TRUE(s.frames_until([&] { return s.cache().entries.contains("p1"); }));
    EXPECT_THAT(s.logged(), testing::Contains(line("INFO", "loading VRM", "p1", key_a)));
    EXPECT_EQ(s.server->media_requests().size(), 2u);
}

// Walks one peer through key, no key, the same key again and another key. The capsule has to come
// back in the very frame in which a model goes, as otherwise the peer would show nothing.
TEST(PeerVrms, KeysClearedSwitchedAndCachedFromAnEarlierRun) {
    VrmApp s;
    s.cache_file(key_a, good_file);
    s.cache_file(key_b, good_file);
    s.give_avatar("p1");
    s.announce("p1", key_a);
    s.frame();
    EXPECT_THAT(s.logged(), ElementsAre(line("INFO", "loading VRM", "p1", key_a)));  // no download
    s.run_jobs();
    s.frame();
    s.mark_ready("p1");
    s.frame();
    EXPECT_THAT(s.logged(), ElementsAre(line("INFO", "VRM ready", "p1", key_a)));
    // Copied out, since the entry is gone after the next step and the entity is needed to check
    // that it died.
    const engine::Entity first = s.cache().entries.at("p1").instance;

    // Cleared: the instance goes and the capsule is back in the same frame.
    s.announce("p1", std::nullopt);
    s.frame();
    EXPECT_FALSE(s.w().alive(first));
    EXPECT_TRUE(s.cache().entries.empty());
    EXPECT_THAT(s.capsule("p1"), ElementsAre(Visibility::Inherited, Visibility::Inherited));

    // Back to the first key: its handle is still there, so no line at all.
    s.announce("p1", key_a);
    s.frame();
    EXPECT_TRUE(s.logged().empty());
    // The handle was kept but the instance is a new one, so it has no marker yet and has to be
    // marked again before the capsule goes.
    s.mark_ready("p1");
    s.frame();
    EXPECT_THAT(s.logged(), ElementsAre(line("INFO", "VRM ready", "p1", key_a)));
    const engine::Entity second = s.cache().entries.at("p1").instance;

    // Switched: the old instance goes and the capsule shows, the new key takes its own road.
    s.announce("p1", key_b);
    s.frame();
    EXPECT_FALSE(s.w().alive(second));
    EXPECT_THAT(s.capsule("p1"), ElementsAre(Visibility::Inherited, Visibility::Inherited));
    EXPECT_THAT(s.logged(), ElementsAre(line("INFO", "loading VRM", "p1", key_b)));
    EXPECT_EQ(s.cache().entries.at("p1").cid, key_b);
    // Switching away drops the instance and not the handle, which is what makes a return to the
    // first key cheap.
    EXPECT_TRUE(s.cache().handles.contains(key_a));
}

// A failure is remembered by key for the rest of the run. The file is deleted as well, so a broken
// copy does not stay in the cache.
TEST(PeerVrms, ACorruptCachedFileFailsOnceIsDeletedAndIsNeverLoadedAgain) {
    VrmApp s;
    s.cache_file(key_bad, corrupt_file);
    s.give_avatar("p1");
    s.announce("p1", key_bad);
    s.frame();
    s.run_jobs();
    s.frame();  // the asset server takes in the failure
    // A second frame, so that the VRM system sees the failure whichever of the two systems runs
    // first within a frame.
    s.frame();
    EXPECT_THAT(s.logged(), ElementsAre(line("INFO", "loading VRM", "p1", key_bad), line("WARN", "VRM load failed", "p1", key_bad)));
    EXPECT_FALSE(fs::exists(vrm::cache_path(key_bad)));
    EXPECT_TRUE(s.cache().failed.contains(key_bad));
    // Handle, request and entry are all cleared, which leaves the failed set as the only thing
    // that holds back another try.
    EXPECT_FALSE(s.cache().handles.contains(key_bad));
    EXPECT_FALSE(s.cache().requested.contains(key_bad));
    EXPECT_TRUE(s.cache().entries.empty());
    EXPECT_THAT(s.capsule("p1"), ElementsAre(Visibility::Inherited, Visibility::Inherited));
    // A second peer with that key, and the file back in the cache: nothing happens this run.
    s.cache_file(key_bad, corrupt_file);
    s.give_avatar("p2");
    s.announce("p2", key_bad);
    for (int i = 0; i < 3; ++i) s.frame();
    EXPECT_TRUE(s.logged().empty());
    // No job means that the asset server was not even asked, although a file was there to load.
    EXPECT_TRUE(s.jobs->empty());
    EXPECT_TRUE(s.cache().entries.empty());
}

TEST(PeerVrms, LeavingWhileDownloadingOrLoadingAndWaitingForTheCapsule) {
    VrmApp s;
    s.serve(key_a, good_file);
    // Announced before the capsule avatar exists: the system waits for it.
    s.announce("p1", key_a);
    s.frame();
    EXPECT_TRUE(s.logged().empty());
    s.give_avatar("p1");
    s.frame();
    EXPECT_THAT(s.logged(), ElementsAre(line("INFO", "fetching VRM", "p1", key_a)));
    s.leave("p1");
    // The download still lands in the cache (and is reported: the file is looked for after that).
    ASSERT_TRUE(s.frames_until([&] { return s.w().resource<net::NetState>().content_events > 0; }));
    EXPECT_TRUE(fs::exists(vrm::cache_path(key_a)));
    EXPECT_TRUE(s.cache().entries.empty());

    s.give_avatar("p2");
    s.announce("p2", key_a);
    s.frame();
    ASSERT_EQ(s.cache().entries.size(), 1u);
    const engine::Entity instance = s.cache().entries.at("p2").instance;
    s.leave("p2");  // while its model loads
    s.frame();
    EXPECT_TRUE(s.cache().entries.empty());
    EXPECT_FALSE(s.w().alive(instance));
    EXPECT_EQ(s.server->media_requests().size(), 1u);
}

TEST(PeerVrms, TheOwnEntityAndKeysThatAreNoContentKeysGetNothing) {
    // Path climbing, dot names, both kinds of separator, the empty key and plain text of the wrong
    // form. The last one starts with a well-formed key, so the check has to cover the whole string
    // and not just its beginning.
    const char* bad_keys[] = {"../../../../etc/passwd", "..", ".", "a/b", "Qm\\x", "", "not-a-content-key",
                              "QmT78zSuBmuS4z925WZfrqQ1qHaJ56DQaTfyMUF7F8ff5o/../x"};
    VrmApp s;
    s.cache_file(key_a, good_file);
    s.give_avatar("self");
    s.announce("self", key_a);
    int n = 0;
    for (const char* key : bad_keys) {
        // One peer for each key, so that no key replaces another before the frames run.
        const std::string peer = "p" + std::to_string(n++);
        s.give_avatar(peer);
        s.announce(peer, key);
    }
    // A file where ".." would lead must stay where it is.
    vrm_fixtures::write_file(s.dir / "outside.vrm", good_file);
    s.announce("p-climb", "../../outside");
    s.give_avatar("p-climb");
    for (int i = 0; i < 3; ++i) s.frame();
    EXPECT_TRUE(s.logged().empty());
    EXPECT_TRUE(s.cache().entries.empty());
    // Nothing may be left at any stage: no request, no handle, no entry and no line, so the key
    // was refused before a path or an address was made from it.
    EXPECT_TRUE(s.cache().requested.empty());
    EXPECT_TRUE(s.cache().handles.empty());
    EXPECT_TRUE(s.server->media_requests().empty());
    EXPECT_TRUE(fs::exists(s.dir / "outside.vrm"));

    // A peer that wore a model and then announces a bad key is as one without a key.
    s.give_avatar("p-good");
    s.announce("p-good", key_a);
    s.frame();
    const engine::Entity instance = s.cache().entries.at("p-good").instance;
    // Goes from a working key to a refused one, which must take the model away just as clearing
    // the key does.
    s.announce("p-good", "../x");
    s.frame();
    EXPECT_FALSE(s.w().alive(instance));
    EXPECT_FALSE(s.cache().entries.contains("p-good"));
}

// The own avatar has its own state, apart from the peers' cache entries. No jobs are run in this
// test, so the model stays in Loading and the ready marker alone decides when the capsule is
// hidden.
TEST(SelfVrm, TheConfiguredModelFromTheCacheOnLayerOneHidesTheCapsuleWhenReady) {
    VrmApp s;
    s.cache_file(key_a, good_file);
    s.cache_file(key_b, good_file);
    auto& self = s.w().resource_mut<vrm::SelfAvatarState>();
    // Changes only the configuration; the avatar follows in the next frame.
    auto set_key = [&](std::optional<std::string> key) { s.w().resource_mut<net::ClientConfig>().value.avatar_cid = key; };
    auto capsule = [&] { return std::vector{s.w().get<Visibility>(self.capsule[0]), s.w().get<Visibility>(self.capsule[1])}; };
    set_key(key_a);
    s.frame();
    ASSERT_TRUE(self.vrm_child);
    const engine::Entity child = *self.vrm_child;
    EXPECT_EQ(self.loaded_cid, key_a);
    EXPECT_EQ(s.w().get<engine::Parent>(child).entity, *self.root);
    // Bit 1 set and bit 0 clear: the own model is on layer 1 only, unlike the peers' models, which
    // stay on the default layer.
    EXPECT_EQ(s.w().get<engine::RenderLayers>(child).mask, 0b10);
    EXPECT_EQ(s.w().resource<engine::AssetServer>().load_state(s.w().get<engine::VrmInstance>(child).model), engine::LoadState::Loading);
    // Whatever ends up under the instance is moved to layer 1 as well.
    const engine::Entity part = s.w().spawn(engine::Transform{});
    engine::set_parent(s.w(), part, child);
    s.frame();
    EXPECT_EQ(s.w().get<engine::RenderLayers>(part).mask, 0b10);
    EXPECT_THAT(capsule(), ElementsAre(Visibility::Inherited, Visibility::Inherited));
    s.w().insert(child, engine::VrmReady{});
    s.frame();
    EXPECT_TRUE(self.capsule_hidden);
    EXPECT_THAT(capsule(), ElementsAre(Visibility::Hidden, Visibility::Hidden));

    // Another key: the old model goes, the capsule is back in the same frame.
    set_key(key_b);
    s.frame();
    EXPECT_FALSE(s.w().alive(child));
    // Removing the old model takes its descendants along, not just the instance.
    EXPECT_FALSE(s.w().alive(part));
    ASSERT_TRUE(self.vrm_child);
    EXPECT_NE(*self.vrm_child, child);
    EXPECT_THAT(capsule(), ElementsAre(Visibility::Inherited, Visibility::Inherited));

    // A key without a cache file: the capsule stays, and a file that comes later is not looked for.
    set_key("QmMissing");
    s.frame();
    // The model of the key before is gone too, so the capsule is what remains.
    EXPECT_FALSE(self.vrm_child);
    s.cache_file("QmMissing", good_file);
    s.frame();
    EXPECT_FALSE(self.vrm_child);
    EXPECT_TRUE(s.logged().empty());  // the own avatar writes no lines
    // The entries are for peers only; the own model leaves no trace there.
    EXPECT_TRUE(s.cache().entries.empty());
}

}  // namespace
