// The own capsule avatar and the VRM cache's file names, on the engine core.

#include "app_state.hpp"
#include "net/state.hpp"
#include "vrm/cache.hpp"
#include "vrm/plugin.hpp"
#include "vrm/self_avatar.hpp"
#include "world/local_player.hpp"
#include "world/scene.hpp"

#include <engine/core/app.hpp>
#include <engine/core/hierarchy.hpp>
#include <engine/render/components.hpp>

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>

using vrm::SelfAvatarState;

namespace {

// Runs the VRM plugin in a small engine App and reads back the entities it spawns for the player's
// own avatar. A test changes LocalPlayer or ClientConfig first and then calls frame(), which
// requests a state and runs one update. SelfAvatarState is the shared record through which the
// tests find the root, the capsule parts and the last key taken. Its root is an optional that
// root() dereferences unchecked, so a frame has to run before root() is used. The cache path test
// needs no App and works on environment variables alone.
struct SelfApp {
    engine::App app;

    SelfApp() {
        app.init_resource<engine::Assets<engine::Mesh>>().init_resource<engine::Assets<engine::StandardMaterial>>();
        app.init_resource<world::LocalPlayer>().insert_resource(net::ClientConfig{});
        app.init_state<AppState>();
        app.add_plugin(vrm::VrmPlugin{});
    }
    // The state is requested anew on each call, so a plain frame() after a lobby frame moves the
    // app into the world.
    void frame(AppState state = AppState::InWorld) {
        app.world().resource_mut<engine::NextState<AppState>>().set(state);
        app.update();
    }
    engine::World& w() { return app.world(); }
    SelfAvatarState& self() { return w().resource_mut<SelfAvatarState>(); }
    engine::Entity root() { return *self().root; }
    const engine::Transform& transform(engine::Entity e) { return w().get<engine::Transform>(e); }
    // Keeps the order of `capsule`, so one matcher can cover both parts at once.
    std::vector<engine::Visibility> capsule_visibility() {
        std::vector<engine::Visibility> v;
        for (engine::Entity part : self().capsule) v.push_back(w().get<engine::Visibility>(part));
        return v;
    }
    // Half extents of a part's mesh.
    engine::Vec3 extent(engine::Entity e) {
        const auto* mesh = w().resource<engine::Assets<engine::Mesh>>().get(w().get<engine::Mesh3d>(e).mesh);
        engine::Vec3 m{0, 0, 0};
        // The largest coordinate on each axis equals the half extent only for a mesh centred on
        // its own origin. The search starts from zero, and the mesh has to be in the store
        // already.
        for (const auto& p : mesh->positions) m = {std::max(m.x, p.x), std::max(m.y, p.y), std::max(m.z, p.z)};
        return m;
    }
};

void expect_near(engine::Vec3 got, engine::Vec3 want, const char* what) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-5f) << what << ", component " << i;
}

}  // namespace

TEST(SelfAvatar, ACapsuleOnLayerOneOnlyFromStartUp) {
    SelfApp s;
    // A lobby frame is enough: the avatar is spawned without the world ever being entered.
    s.frame(AppState::Lobby);
    ASSERT_TRUE(s.self().root);
    ASSERT_EQ(s.self().capsule.size(), 2u);
    const engine::Entity body = s.self().capsule[0], head = s.self().capsule[1];
    // The list begins with the root itself, followed by its children in order, so this also proves
    // that nothing else hangs below it.
    EXPECT_THAT(engine::descendants(s.w(), s.root()), ::testing::ElementsAre(s.root(), body, head));
    // Bit 1 alone is set, which is layer one when counting from zero. Root and parts each carry
    // their own mask.
    for (engine::Entity e : {s.root(), body, head}) EXPECT_EQ(s.w().get<engine::RenderLayers>(e).mask, 0b010);
    EXPECT_EQ(s.w().get<engine::Visibility>(s.root()), engine::Visibility::Inherited);
    EXPECT_FALSE(s.self().vrm_child);
    EXPECT_FALSE(s.self().capsule_hidden);

    // With a half height of 0.65 the body spans 0 to 1.30, so its foot rests on the root's origin.
    // The head, 0.18 around 1.45, starts at 1.27 and overlaps it slightly.
    expect_near(s.transform(body).translation, {0, 0.65f, 0}, "body");
    expect_near(s.transform(head).translation, {0, 1.45f, 0}, "head");
    expect_near(s.extent(body), {0.25f, 0.65f, 0.25f}, "capsule");
    EXPECT_NEAR(s.extent(head).y, 0.18f, 1e-5f);
    const auto& materials = s.w().resource<engine::Assets<engine::StandardMaterial>>();
    const auto material = s.w().get<engine::MeshMaterial3d>(body).material;
    EXPECT_EQ(s.w().get<engine::MeshMaterial3d>(head).material, material);
    EXPECT_EQ(materials.get(material)->base_color, engine::Color::srgb(0.62f, 0.66f, 0.70f));
    EXPECT_FLOAT_EQ(materials.get(material)->perceptual_roughness, 0.8f);

    // The first-person camera does not see that layer.
    engine::App scene;
    scene.init_resource<engine::Assets<engine::Mesh>>().init_resource<engine::Assets<engine::StandardMaterial>>();
    world::scene::setup_scene(scene.world());
    const auto main = scene.world().query<const world::scene::MainCamera, const engine::Camera>().first();
    ASSERT_TRUE(main);
    EXPECT_EQ(scene.world().get<engine::Camera>(*main).layers & 0b010, 0);
}

TEST(SelfAvatar, FollowsThePlayersFeetAndYawOnlyInTheWorld) {
    SelfApp s;
    auto& player = s.w().resource_mut<world::LocalPlayer>();
    player.position = {3.0f, 0.5f, -2.0f};
    player.yaw = 0.7f;
    // Pitch, crouch and lean are all non-zero, so that one reaching the parts would show in the
    // checks below.
    player.pitch = -0.9f;
    player.crouch = 1.0f;
    player.lean = 1.0f;
    s.frame(AppState::Connecting);
    expect_near(s.transform(s.root()).translation, {0, 0, 0}, "before the world");

    // Two frames, so that one full update runs with InWorld already entered, wherever in an update
    // the change is applied.
    s.frame();
    s.frame();
    const engine::Transform& t = s.transform(s.root());
    expect_near(t.translation, {3.0f, 0.5f, -2.0f}, "feet");
    // A quaternion and its negative are the same rotation, so the size of the dot product is
    // compared, not its sign.
    EXPECT_NEAR(std::abs(dot(t.rotation, engine::Quat::fromAxisAngle(engine::Vec3{0, 1, 0}, 0.7f))), 1.0f, 1e-6f);
    expect_near(t.scale, {1, 1, 1}, "scale");
    // No crouch, lean or pitch on the parts.
    expect_near(s.transform(s.self().capsule[0]).translation, {0, 0.65f, 0}, "body");
    expect_near(s.transform(s.self().capsule[0]).scale, {1, 1, 1}, "body");
    EXPECT_EQ(s.transform(s.self().capsule[1]).rotation, (engine::Quat{1, 0, 0, 0}));
}

TEST(SelfAvatar, TheCapsuleShowsAgainOnlyWhenTheKeyChangesOrGoes) {
    using V = engine::Visibility;
    SelfApp s;
    auto set_key = [&](std::optional<std::string> key) { s.w().resource_mut<net::ClientConfig>().value.avatar_cid = key; };
    // As if a model had been shown and had hidden the capsule.
    auto hide = [&] {
        // Visibility and flag are changed together, because a new key has to undo both and the
        // checks read both.
        for (engine::Entity part : s.self().capsule) s.w().get_mut<engine::Visibility>(part) = V::Hidden;
        s.self().capsule_hidden = true;
    };
    s.frame();

    set_key("QmFirst");
    // The key is recorded in the frame that first sees it, while the capsule stays up because no
    // model has taken its place.
    s.frame();
    EXPECT_EQ(s.self().loaded_cid, "QmFirst");
    EXPECT_THAT(s.capsule_visibility(), ::testing::Each(V::Inherited));

    hide();
    s.frame();  // the same key: nothing is taken again
    EXPECT_TRUE(s.self().capsule_hidden);
    EXPECT_THAT(s.capsule_visibility(), ::testing::Each(V::Hidden));

    set_key("QmSecond");
    s.frame();
    EXPECT_EQ(s.self().loaded_cid, "QmSecond");
    EXPECT_FALSE(s.self().capsule_hidden);
    EXPECT_THAT(s.capsule_visibility(), ::testing::Each(V::Inherited));

    hide();
    // Removing the key brings the capsule back but leaves loaded_cid as it was.
    set_key(std::nullopt);
    s.frame();
    EXPECT_FALSE(s.self().capsule_hidden);
    EXPECT_THAT(s.capsule_visibility(), ::testing::Each(V::Inherited));
    EXPECT_EQ(s.self().loaded_cid, "QmSecond");  // the same key again later is not taken again
}

TEST(VrmCachePath, TheKeysFileInTheAssetRootsVrmFolder) {
    struct Row {
        const char* xdg;
        const char* home;
        const char* key;
        const char* path;
    };
    // Without XDG_CACHE_HOME the base is ".cache" under HOME, so "/h" gives "/h/.cache". The
    // client's own folders and the key with ".vrm" follow in both rows.
    const Row rows[] = {
        {"/x/cache", "/h", "QmKey", "/x/cache/tevra-client/assets/vrm/QmKey.vrm"},
        {nullptr, "/h", "bafyKey", "/h/.cache/tevra-client/assets/vrm/bafyKey.vrm"},
    };
    for (const Row& r : rows) {
        // The variables belong to the whole process, so each row sets or clears both instead of
        // inheriting them from the row before.
        if (r.xdg) ::setenv("XDG_CACHE_HOME", r.xdg, 1);
        else ::unsetenv("XDG_CACHE_HOME");
        ::setenv("HOME", r.home, 1);
        EXPECT_EQ(vrm::cache_path(r.key), std::filesystem::path(r.path)) << r.key;
    }
}
