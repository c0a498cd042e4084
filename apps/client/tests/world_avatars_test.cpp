// Peer avatars on the engine core: pose maths, the buffer feeding and sampling under a fake clock,
// the entity tree and its changes.

#include "net/state.hpp"
#include "world/avatars/avatars.hpp"
#include "world/objects/color.hpp"
#include "world/objects/shared_assets.hpp"

#include <engine/core/hierarchy.hpp>
#include <engine/core/world.hpp>
#include <engine/math.hpp>
#include <engine/render/components.hpp>

#include <gmock/gmock.h>

#include <cmath>
#include <numbers>

using namespace world::avatars;
using space_protocol::projection::PeerInfo;
using space_protocol::projection::Quat;

namespace {

// Tests the avatar pose functions and `sync_avatars_with` with no window, server or real clock.
// Through AvatarWorld a test writes peers into the projected world and poses into the replica
// store, then `frame` runs one sync at the time in `wall` and applies the queued commands. Results
// are read back from the PeerVisuals entries and from the components of the entities they name.
// Peers and poses live in separate resources, so either can change, or be absent, without the
// other. Time moves just when a test changes `wall` or the clock offset.
constexpr float pi = std::numbers::pi_v<float>;

// Returns the protocol's order x, y, z, w. The engine's quaternion is constructed with w first, so
// mixing the two up compiles but gives another rotation.
Quat head_quat(float yaw, float pitch, float roll) {
    const engine::Quat q = engine::from_euler_yxz(yaw, pitch, roll);
    return {q.x, q.y, q.z, q.w};
}

// A World with what `sync_avatars` reads, a fake wall clock and helpers to script peers.
struct AvatarWorld {
    engine::World world;
    // Milliseconds, moved by hand, so sample times can be compared exactly.
    double wall = 1'700'000'000'000.0;
    int clock_reads = 0;

    AvatarWorld() {
        world.insert_resource(net::NetState{});
        world.insert_resource(net::SpaceStore{});
        world.init_resource<engine::Assets<engine::StandardMaterial>>();
        // Made-up handles, told apart by number alone; the spawn test expects id 2 on the body and
        // id 3 on the head.
        world.insert_resource(world::objects::SharedAssets{{0}, {1}, {2}, {3}});
        world.init_resource<PeerVisuals>();
    }
    // Replaces the peer's whole record, so a second call with the same id acts as a rename or a
    // recolour.
    void peer(const std::string& id, const std::string& name = "peer", const std::string& color = "#ff0000") {
        world.resource_mut<net::NetState>().projected_world.peers[id] = PeerInfo{id, name, color, std::nullopt};
    }
    // The version is the caller's choice and is not raised here, so a test can change a pose under
    // an old version. `head` is in x, y, z, w order, and its default is no rotation.
    void pose(const std::string& id, std::uint64_t version, float x, float crouch = 0.0f, Quat head = {0, 0, 0, 1}) {
        space_protocol::Json dims = {{"entity.kind", "peer"},
                                     {"space.position", {x, 0.0, 0.0}},
                                     {"space.crouch", crouch},
                                     {"space.head", {head[0], head[1], head[2], head[3]}}};
        world.resource_mut<net::SpaceStore>().value.entities[id] = {id, version, dims};
    }
    void frame() {
        sync_avatars_with(world, [this] {
            ++clock_reads;
            return wall;
        });
        // Commands queued by the sync take effect here; without this call the entities a test
        // looks up next could still be missing, or still be alive.
        world.apply_commands();
    }
    const PeerVisuals& visuals() { return world.resource<PeerVisuals>(); }
    const Entry& entry(const std::string& id) { return visuals().entries.at(id); }
    const engine::Transform& transform(engine::Entity e) { return world.get<engine::Transform>(e); }
    std::vector<double> times(const std::string& id) {
        std::vector<double> t;
        for (const auto& s : entry(id).buffer.samples) t.push_back(s.t);
        return t;
    }
    // Looks the handle up anew on each call, so after a recolour it gives the new material.
    const engine::StandardMaterial* material(engine::Entity e) {
        return world.resource<engine::Assets<engine::StandardMaterial>>().get(world.get<engine::MeshMaterial3d>(e).material);
    }
};

}  // namespace

TEST(AvatarPose, YawIsTheHeadsTurnAboutUpOnly) {
    struct Row {
        const char* what;
        Quat head;
        float yaw;
    };
    // No pitch here reaches straight up or down, where a heading could no longer be read from the
    // look direction; 1.2 radians is about 69 degrees.
    const Row rows[] = {
        {"identity looks along -Z", {0, 0, 0, 1}, 0.0f},
        {"a quarter turn left", head_quat(pi / 2, 0, 0), pi / 2},
        {"a quarter turn right", head_quat(-pi / 2, 0, 0), -pi / 2},
        {"turned 0.5 and looking up 0.6", head_quat(0.5f, 0.6f, 0), 0.5f},
        {"turned -2.0, looking down 1.2 and rolled 0.4", head_quat(-2.0f, -1.2f, 0.4f), -2.0f},
        {"turned 2.5 and rolled -0.3", head_quat(2.5f, 0, -0.3f), 2.5f},
    };
    for (const Row& r : rows) EXPECT_NEAR(yaw_of(r.head), r.yaw, 1e-5f) << r.what;
}

TEST(AvatarPose, CrouchLowersAndShortensTheParts) {
    struct Row {
        float crouch, body_y, body_height, head_y, label_y;
    };
    // The parts move linearly between standing and crouched: at 0.5 the body is at 0.65 - 0.5 *
    // 0.25 = 0.525. Values outside 0 to 1 are clamped, so 1.7 gives the row of 1, and NaN counts
    // as standing. The label stays 0.4 above the head throughout.
    const Row rows[] = {
        {0.0f, 0.65f, 1.0f, 1.45f, 1.85f},   {1.0f, 0.40f, 0.65f, 0.95f, 1.35f},
        {0.5f, 0.525f, 0.825f, 1.2f, 1.6f},  {1.7f, 0.40f, 0.65f, 0.95f, 1.35f},
        {-0.3f, 0.65f, 1.0f, 1.45f, 1.85f},  {std::nanf(""), 0.65f, 1.0f, 1.45f, 1.85f},
    };
    for (const Row& r : rows) {
        const CrouchLayout l = crouch_layout(r.crouch);
        EXPECT_NEAR(l.body_y, r.body_y, 1e-6f) << r.crouch;
        EXPECT_NEAR(l.body_height, r.body_height, 1e-6f) << r.crouch;
        EXPECT_NEAR(l.head_y, r.head_y, 1e-6f) << r.crouch;
        EXPECT_NEAR(l.label_y, r.label_y, 1e-6f) << r.crouch;
    }
}

TEST(SyncAvatars, ANewPeerGetsItsTreeAtTheSpawnTransforms) {
    AvatarWorld a;
    a.peer("p1", "bob\n> fake notice", "#00ff00");
    // Yaw and crouch are set to non-zero values so that the upright, unturned transforms expected
    // below prove the spawn leaves them out; the position x = 2 is used at once.
    a.pose("p1", 3, 2.0f, 1.0f, head_quat(1.0f, 0.2f, 0));
    a.frame();

    ASSERT_EQ(a.visuals().entries.size(), 1u);
    const Entry& e = a.entry("p1");
    EXPECT_EQ(e.last_version, 3u);
    // The entry keeps the raw name while the drawn label loses the line break. Later renames are
    // detected against the raw name, so a cleaned copy here would look like a change on each
    // frame.
    EXPECT_EQ(e.label_text, "bob\n> fake notice");
    EXPECT_EQ(e.applied_color, "#00ff00");
    ASSERT_EQ(e.buffer.samples.size(), 1u);
    // No clock offset is set, so the server time of the sample equals the wall time.
    EXPECT_EQ(e.buffer.samples[0].t, a.wall);

    // The list starts with the root itself, then its children in the order body, head, label.
    EXPECT_THAT(engine::descendants(a.world, e.root), ::testing::ElementsAre(e.root, e.body, e.head, e.label));
    EXPECT_TRUE(a.world.has<PeerVisual>(e.root));
    EXPECT_TRUE(a.world.has<PeerBody>(e.body));
    EXPECT_TRUE(a.world.has<PeerHead>(e.head));
    EXPECT_EQ(a.world.get<engine::Visibility>(e.root), engine::Visibility::Inherited);
    EXPECT_EQ(a.world.get<engine::Mesh3d>(e.body).mesh.id, 2u);
    EXPECT_EQ(a.world.get<engine::Mesh3d>(e.head).mesh.id, 3u);

    // No yaw and no crouch until the next frame.
    EXPECT_EQ(a.transform(e.root).translation, (engine::Vec3{2, 0, 0}));
    EXPECT_EQ(a.transform(e.root).rotation, (engine::Quat{1, 0, 0, 0}));
    EXPECT_EQ(a.transform(e.body).translation, (engine::Vec3{0, 0.65f, 0}));
    EXPECT_EQ(a.transform(e.head).translation, (engine::Vec3{0, 1.45f, 0}));
    EXPECT_EQ(a.transform(e.label).translation, (engine::Vec3{0, 1.85f, 0}));

    const auto& label = a.world.get<engine::TextLabel>(e.label);
    EXPECT_EQ(label.text, "bob> fake notice");
    EXPECT_EQ(label.font_size, 22.0f);
    EXPECT_EQ(label.color, engine::Color::linear(1, 1, 1));

    EXPECT_EQ(a.material(e.body)->base_color, world::objects::parse_color("#00ff00"));
    EXPECT_FLOAT_EQ(a.material(e.body)->perceptual_roughness, 0.7f);
    EXPECT_EQ(a.material(e.head)->base_color, engine::Color::srgb(0.82f, 0.72f, 0.62f));
    EXPECT_FLOAT_EQ(a.material(e.head)->perceptual_roughness, 0.8f);
}

TEST(SyncAvatars, TheUpdateTurnsTheRootByTheYawAndTheHeadByTheRest) {
    AvatarWorld a;
    a.peer("p1");
    const Quat head = head_quat(1.0f, 0.4f, -0.2f);
    a.pose("p1", 1, 3.0f, 1.0f, head);
    // The first frame spawns the avatar and the second poses it. The time shown then lies before
    // the single sample, so that sample is used as it is.
    a.frame();
    a.frame();
    const Entry& e = a.entry("p1");
    const engine::Quat want_root = engine::Quat::fromAxisAngle(engine::Vec3{0, 1, 0}, 1.0f);
    EXPECT_NEAR(dot(a.transform(e.root).rotation, want_root), 1.0f, 1e-5f);
    EXPECT_EQ(a.transform(e.root).translation, (engine::Vec3{3, 0, 0}));
    // The head's world orientation is the peer's head rotation.
    const engine::Quat world_head = a.transform(e.root).rotation * a.transform(e.head).rotation;
    // A quaternion and its negative are the same rotation, hence the absolute value. The head is a
    // child of the root, so its own rotation must leave out the yaw the root already carries, or
    // the yaw would count twice.
    EXPECT_NEAR(std::abs(dot(world_head, engine::Quat{head[3], head[0], head[1], head[2]})), 1.0f, 1e-5f);
    EXPECT_NEAR(a.transform(e.body).translation.y, 0.40f, 1e-6f);
    // Crouching shortens the body by scaling its height, with the mesh and its width unchanged.
    EXPECT_EQ(a.transform(e.body).scale, (engine::Vec3{1, 0.65f, 1}));
    EXPECT_NEAR(a.transform(e.head).translation.y, 0.95f, 1e-6f);
    EXPECT_NEAR(a.transform(e.label).translation.y, 1.35f, 1e-6f);
    EXPECT_EQ(a.transform(e.label).rotation, (engine::Quat{1, 0, 0, 0}));
}

TEST(SyncAvatars, TheBufferIsFedOncePerVersionChange) {
    AvatarWorld a;
    a.peer("p1");
    a.pose("p1", 1, 0.0f);
    a.frame();  // spawn: one sample at the start time
    const double start = a.wall;

    // A new version every tick: one sample each, the oldest dropped beyond 20.
    for (int tick = 1; tick <= 25; ++tick) {
        a.wall = start + 50.0 * tick;
        a.pose("p1", 1 + tick, float(tick));
        a.frame();
    }
    std::vector<double> want;
    // The spawn and 25 ticks make 26 samples; with 20 kept, the spawn's and those of ticks 1 to 5
    // are gone.
    for (int tick = 6; tick <= 25; ++tick) want.push_back(start + 50.0 * tick);
    EXPECT_EQ(a.times("p1"), want);

    // The same version with another pose: nothing appended.
    a.wall += 50.0;
    // Version 26 is the one the last tick already used.
    a.pose("p1", 26, 99.0f);
    a.frame();
    EXPECT_EQ(a.times("p1"), want);

    // A change at a server now that is not later than the newest sample (the clock offset moved
    // back): not appended, but the version is taken, so a later frame does not append it either.
    a.world.resource_mut<net::NetState>().clock_offset_ms = -100.0;
    // The wall is at start + 1300, so the server time is start + 1200, earlier than the newest
    // sample at start + 1250. Appending it would break the rising order of times in the buffer.
    a.pose("p1", 27, 5.0f);
    a.frame();
    EXPECT_EQ(a.times("p1"), want);
    EXPECT_EQ(a.entry("p1").last_version, 27u);
    a.world.resource_mut<net::NetState>().clock_offset_ms = 0.0;
    a.wall += 50.0;
    // Server time is now start + 1350, late enough to append, so it is the version already taken
    // that keeps the sample out.
    a.frame();
    EXPECT_EQ(a.times("p1"), want);
}

TEST(SyncAvatars, ShowsThePoseAHundredMillisecondsBehindTheServerClock) {
    AvatarWorld a;
    // Server time is wall time plus this offset; a large value makes a mix-up of the two clocks
    // show in the results.
    a.world.resource_mut<net::NetState>().clock_offset_ms = 5000.0;
    a.peer("p1");
    a.pose("p1", 1, 0.0f);
    a.frame();  // sample at server time t0 with x = 0
    const double t0 = a.wall + 5000.0;
    a.wall += 200.0;
    a.pose("p1", 2, 4.0f, 0.8f);
    a.frame();  // sample at t0 + 200 with x = 4, shown at t0 + 100: halfway

    struct Row {
        const char* what;
        double server_now;
        float x, crouch_body_y;
    };
    // The pose shown is that of `server_now` less 100. For t0 + 150 this is t0 + 50, a quarter of
    // the 200 between the samples: x = 1 and crouch 0.2, which puts the body at 0.65 - 0.25 * 0.2
    // = 0.6.
    const Row rows[] = {
        {"between the samples", t0 + 200.0, 2.0f, 0.65f - 0.25f * 0.4f},
        {"a quarter of the way", t0 + 150.0, 1.0f, 0.65f - 0.25f * 0.2f},
        {"newer than the newest: the newest, no extrapolation", t0 + 900.0, 4.0f, 0.65f - 0.25f * 0.8f},
        {"older than the oldest: the oldest", t0 - 500.0, 0.0f, 0.65f},
    };
    for (const Row& r : rows) {
        // Turns the server time back into wall time. The version stays at 2, so no row adds a
        // sample and the rows do not affect each other, even when the clock runs backwards.
        a.wall = r.server_now - 5000.0;
        a.frame();
        const Entry& e = a.entry("p1");
        EXPECT_NEAR(a.transform(e.root).translation.x, r.x, 1e-4f) << r.what;
        EXPECT_NEAR(a.transform(e.body).translation.y, r.crouch_body_y, 1e-5f) << r.what;
    }
}

TEST(SyncAvatars, APeerWithoutAReplicaEntityStandsAtTheOriginWithVersionZero) {
    AvatarWorld a;
    a.peer("ghost");
    a.frame();
    a.frame();
    const Entry& e = a.entry("ghost");
    EXPECT_EQ(e.last_version, 0u);
    // The spawn stores a sample even without an entity to read, and on the second frame version 0
    // is no change, so no other follows.
    EXPECT_EQ(e.buffer.samples.size(), 1u);
    EXPECT_EQ(a.transform(e.root).translation, (engine::Vec3{0, 0, 0}));
}

TEST(SyncAvatars, RenamesAndRecoloursChangeOnlyTheirPart) {
    AvatarWorld a;
    a.peer("p1", "old", "#ff0000");
    a.frame();
    // This entity is used to the end of the test, so it also shows that renames and recolours keep
    // the body instead of spawning a new one.
    const engine::Entity body = a.entry("p1").body;
    const auto body_material = a.world.get<engine::MeshMaterial3d>(body).material;
    const auto head_material = a.world.get<engine::MeshMaterial3d>(a.entry("p1").head).material;

    a.peer("p1", "new\x1b", "#ff0000");
    a.frame();
    EXPECT_EQ(a.world.get<engine::TextLabel>(a.entry("p1").label).text, "new");
    // The control character is dropped from the drawn text but stays in the name kept for
    // comparison.
    EXPECT_EQ(a.entry("p1").label_text, "new\x1b");
    EXPECT_EQ(a.world.get<engine::MeshMaterial3d>(body).material, body_material);

    // A name of any length is drawn cut to its first 32 characters, and kept whole to compare.
    const std::string long_name = std::string(1 << 20, 'L');
    a.peer("p1", long_name, "#ff0000");
    a.frame();
    EXPECT_EQ(a.world.get<engine::TextLabel>(a.entry("p1").label).text, std::string(32, 'L'));
    EXPECT_EQ(a.entry("p1").label_text, long_name);

    a.peer("p1", "", "#0000ff");
    a.frame();
    EXPECT_EQ(a.world.get<engine::TextLabel>(a.entry("p1").label).text, "");
    const auto recoloured = a.world.get<engine::MeshMaterial3d>(body).material;
    // A recolour gives the body a new material handle rather than changing the old material in
    // place.
    EXPECT_NE(recoloured, body_material);
    EXPECT_EQ(a.material(body)->base_color, world::objects::parse_color("#0000ff"));
    EXPECT_EQ(a.entry("p1").applied_color, "#0000ff");
    EXPECT_EQ(a.world.get<engine::MeshMaterial3d>(a.entry("p1").head).material, head_material);
    // The replaced material is nobody's any more.
    EXPECT_FALSE(a.world.resource<engine::Assets<engine::StandardMaterial>>().contains(body_material));
}

TEST(SyncAvatars, APeerThatLeavesLosesItsAvatarInTheSameFrame) {
    AvatarWorld a;
    a.peer("p1");
    a.peer("p2");
    a.frame();
    // A copy, not a reference: the next sync erases the entry, and its entity ids are needed
    // afterwards to check that they are dead.
    const Entry gone = a.entry("p1");
    const auto body_material = a.world.get<engine::MeshMaterial3d>(gone.body).material;
    const auto head_material = a.world.get<engine::MeshMaterial3d>(gone.head).material;

    a.world.resource_mut<net::NetState>().projected_world.peers.erase("p1");
    a.frame();
    EXPECT_THAT(a.visuals().entries, ::testing::SizeIs(1));
    EXPECT_TRUE(a.visuals().entries.contains("p2"));
    for (engine::Entity e : {gone.root, gone.body, gone.head, gone.label}) EXPECT_FALSE(a.world.alive(e));
    const auto& store = a.world.resource<engine::Assets<engine::StandardMaterial>>();
    EXPECT_FALSE(store.contains(body_material));
    EXPECT_FALSE(store.contains(head_material));
    // Each peer has its own body material, so removing one avatar must leave the other's in the
    // store.
    EXPECT_TRUE(store.contains(a.world.get<engine::MeshMaterial3d>(a.entry("p2").body).material));

    // Coming back: a fresh avatar with an empty history.
    a.pose("p1", 9, 1.0f);
    a.peer("p1");
    a.frame();
    // A different root and a single sample show that nothing of the earlier avatar is taken up
    // again; old samples would make it glide from its former place.
    EXPECT_NE(a.entry("p1").root, gone.root);
    EXPECT_EQ(a.entry("p1").buffer.samples.size(), 1u);
}

TEST(SyncAvatars, TheOwnEntityIsNeverDrawn) {
    AvatarWorld a;
    a.peer("self-entity");
    a.peer("p2");
    a.frame();  // entity id not known yet: every peer is drawn
    EXPECT_THAT(a.visuals().entries, ::testing::SizeIs(2));
    const engine::Entity root = a.entry("self-entity").root;

    a.world.resource_mut<net::NetState>().entity_id = "self-entity";
    // Learning the own id has to remove an avatar that is already drawn, not just prevent a new
    // one.
    a.frame();
    EXPECT_FALSE(a.visuals().entries.contains("self-entity"));
    EXPECT_FALSE(a.world.alive(root));
    // The peer is still listed in the projected world, so a further frame checks that it is not
    // spawned again.
    a.frame();
    EXPECT_FALSE(a.visuals().entries.contains("self-entity"));
    EXPECT_TRUE(a.visuals().entries.contains("p2"));
}
