// Taking hold of objects and carrying them: the pick rule, the hold's offset, the wheel controls,
// the patch timer, and the system against the scripted server, which records what it is sent.

#include "net/plugin.hpp"
#include "net_world.hpp"
#include "world/interaction/carry.hpp"
#include "world/objects/visuals.hpp"
#include "world/scene.hpp"

#include <engine/input.hpp>
#include <engine/render/components.hpp>
#include <engine/time.hpp>
#include <gmock/gmock.h>

#include <cmath>
#include <numbers>
#include <random>

using namespace world::interaction;
using space_protocol::projection::ObjectBase;
using space_protocol::projection::WorldObject;
using ::testing::ElementsAre;

namespace {

constexpr float pi = std::numbers::pi_v<float>;

WorldObject box(const std::string& id, float x, float y, float z, float size = 1.0f, float scale = 1.0f) {
    WorldObject::Box b;
    b.base.id = id;
    b.base.position = {x, y, z};
    b.base.scale = scale;
    b.size = size;
    return {b};
}
WorldObject image(const std::string& id, float x, float y, float z, float w, float h, float scale) {
    WorldObject::Image i;
    i.base.id = id;
    i.base.position = {x, y, z};
    i.base.scale = scale;
    i.width = w;
    i.height = h;
    return {i};
}
WorldObject file(const std::string& id, float x, float y, float z, float scale) {
    WorldObject::File f;
    f.base.id = id;
    f.base.position = {x, y, z};
    f.base.scale = scale;
    return {f};
}

// Keyed by each object's own id, so a later object with the same id replaces an earlier one. Tests
// that need several objects must give them different ids.
Objects objects_of(std::vector<WorldObject> list) {
    Objects map;
    for (auto& o : list) map.insert_or_assign(o.base().id, std::move(o));
    return map;
}

// A hold of an object straight ahead of a standing player at 4 m, level with the eye.
world::Carry level_carry(float distance = 4.0f, float height = 1.6f) {
    world::Carry c;
    c.entity_id = "o";
    c.offset.horizontal = {0.0f, -distance};
    c.offset.height = height;
    // Equal to the default height, so by default the elevation angle is zero and pushing or
    // pulling leaves the height alone. A height of 0.6 instead puts the object 1 m below the eye.
    c.grab_eye_height = 1.6f;
    return c;
}

// Measures along the ground and leaves the height out, since the 1 m and 30 m limits of the wheel
// are checked against this distance.
float distance_of(const world::Carry& c) { return std::hypot(c.offset.horizontal.x, c.offset.horizontal.z); }

}  // namespace

// The expected numbers follow from the scaled size. The first image has its centre half its scaled
// height above the base, 2 + 1.5 * 2 / 2 = 3.5, and a radius of 0.6 times its longer side, 0.6 * 2
// * 2 = 2.4. A box has 0.75 times its edge, a file 0.7 times its scale. For the radius the scale
// counts as at least 0.01, so a box of size 2 and scale 0 keeps 0.015 and can still be hit, while
// the centre uses the scale as it stands, even when negative.
TEST(PickSphere, CentreAndRadiusByKind) {
    const struct {
        const char* what;
        WorldObject object;
        engine::Vec3 centre;
        float radius;
    } cases[] = {
        {"image", image("i", 1, 2, 3, 2.0f, 1.5f, 2.0f), {1, 3.5f, 3}, 2.4f},
        {"tall image", image("i", 0, 0, 0, 1.0f, 3.0f, 1.0f), {0, 1.5f, 0}, 1.8f},
        {"box", box("b", 0, 1, 0, 2.0f, 0.5f), {0, 1.5f, 0}, 0.75f},
        {"box of scale 0", box("b", 0, 1, 0, 2.0f, 0.0f), {0, 1, 0}, 0.015f},
        {"file", file("f", 0, 0, 0, 1.0f), {0, 0.6f, 0}, 0.7f},
        {"file of negative scale", file("f", 0, 0, 0, -1.0f), {0, -0.6f, 0}, 0.007f},
    };
    for (const auto& c : cases) {
        const PickSphere s = pick_sphere(c.object);
        EXPECT_NEAR(s.centre.x, c.centre.x, 1e-6f) << c.what;
        EXPECT_NEAR(s.centre.y, c.centre.y, 1e-6f) << c.what;
        EXPECT_NEAR(s.centre.z, c.centre.z, 1e-6f) << c.what;
        EXPECT_NEAR(s.radius, c.radius, 1e-6f) << c.what;
    }
}

// A hit needs the ray to pass within the sphere's radius and the centre to lie ahead of the eye.
// The unit boxes have radius 0.75, so 0.74 m to the side still counts and 2 m does not. The big
// box of radius 7.5 has its centre 6 m along the ray and loses to the small one at 5 m. The box
// behind has radius 75 and encloses the eye, yet its centre is at -6 m, so it is no hit; neither
// is a centre at exactly 0 m.
TEST(HoveredObject, NearestAlongTheRayAheadOfTheCamera) {
    const engine::Vec3 eye{0, 1.6f, 4}, ahead{0, 0, -1};
    const struct {
        const char* what;
        std::vector<WorldObject> objects;
        std::optional<std::string> hovered;
    } cases[] = {
        {"nothing", {}, std::nullopt},
        {"one on the ray", {box("a", 0, 1.1f, 0)}, "a"},
        {"the nearer of two", {box("far", 0, 1.1f, -5), box("near", 0, 1.1f, 0)}, "near"},
        // A big sphere whose edge is nearer still loses to a centre nearer along the ray.
        {"nearer centre wins", {box("big", 0, -3.4f, -2, 10.0f), box("small", 0, 1.1f, -1)}, "small"},
        {"beside the ray", {box("a", 2, 1.1f, 0)}, std::nullopt},
        {"just inside the radius", {box("a", 0.74f, 1.1f, 0)}, "a"},
        {"behind the camera", {box("a", 0, -48.4f, 10, 100.0f)}, std::nullopt},
        {"centre at the eye", {box("a", 0, 1.1f, 4)}, std::nullopt},
        {"200 m ahead", {box("a", 0, 1.1f, -196)}, "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(hovered_object(objects_of(c.objects), eye, ahead), c.hovered) << c.what;

    // Equal distances: the first in the map's order.
    const Objects twins = objects_of({box("x", 0, 1.1f, 0), box("y", 0, 1.1f, 0), box("z", 0, 1.1f, 0)});
    // The expected id is taken from the map itself, not written as "x", so the test holds whatever
    // order the map keeps. A later object must be strictly nearer to replace the one already
    // found.
    EXPECT_EQ(hovered_object(twins, eye, ahead), twins.begin()->first);
    // Looking a quarter turn to the left finds what stands to the left.
    EXPECT_EQ(hovered_object(objects_of({box("left", -3, 1.1f, 4), box("front", 0, 1.1f, 0)}), eye, {-1, 0, 0}), "left");
}

// The packed pick spheres follow the change record through random edits of the objects (moves,
// kind changes, removals, records that restart) and hover what walking every object hovers,
// ties in the map's order included: several objects often share one place.
TEST(PickTargets, HoverAsWalkingEveryObjectThroughRandomEdits) {
    // The fixed seed makes a failing step come up again on the next run. The distributions are
    // left to the standard library's implementation, so another library may walk through different
    // edits.
    std::mt19937 rng(7);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    // Few places, so that equal distances come up.
    auto place = [&] { return float(pick(5)) - 2.0f; };
    Objects objects;
    net::ProjectionChanges changes;
    PickTargets targets;
    int hits = 0, ties = 0;
    for (int step = 0; step < 400; ++step) {
        // From 0 to 5 edits, so some steps bring no change at all and the targets must stay as
        // they were.
        const int edits = pick(6);
        for (int k = 0; k < edits; ++k) {
            // With just 40 ids the same one soon comes up again, which is what makes objects
            // change kind, move, vanish and return under one id.
            const std::string id = "o" + std::to_string(pick(40));
            switch (pick(4)) {
            // The id may not be in the map, and it is still recorded below. A recorded id that has
            // no object must therefore be harmless to the targets.
            case 0: objects.erase(id); break;
            case 1: objects.insert_or_assign(id, image(id, place(), 0.0f, place(), 1.0f, 0.5f, 1.0f)); break;
            default: objects.insert_or_assign(id, box(id, place(), 0.5f, place(), 0.5f + 0.25f * float(pick(3)))); break;
            }
            // Recorded whatever the edit was, and perhaps twice in one step. The record says which
            // ids to look at again, not what happened to them, so the targets have to read the
            // current state from the objects.
            changes.ids.push_back(id);
        }
        if (pick(25) == 0) {  // a full projection or a trimmed record
            changes.first = changes.end() + 1;
            // This also drops the ids edited earlier in this same step, before the targets have
            // seen them. They can learn of those edits only by noticing that the record no longer
            // continues from where they stopped, and then reading all objects afresh.
            changes.ids.clear();
        }
        // Eight of the 400 steps, 49, 99 and so on up to 399, pass no record at all. The targets
        // must then come out right from the objects alone, and must pick up the record again on
        // the next step.
        targets.update(objects, step % 50 == 49 ? nullptr : &changes);
        for (int ray = 0; ray < 8; ++ray) {
            // The eye stands at z = 8 while the objects stay within z = -2 to 2, so the rays come
            // from outside the group and usually have several objects ahead to choose between.
            const engine::Vec3 eye{place() * 3.0f, 1.0f, 8.0f};
            const engine::Vec3 aim{place(), 0.6f, place()};
            const engine::Vec3 forward = normalize(aim - eye);
            const auto walked = hovered_object(objects, eye, forward);
            ASSERT_EQ(targets.hovered(objects, eye, forward), walked) << "step " << step << " ray " << ray;
            if (!walked) continue;
            ++hits;
            int same = 0;
            const float t = dot(pick_sphere(objects.at(*walked)).centre - eye, forward);
            // Exact comparison is intended: objects at one place with the same centre go through
            // the same arithmetic and give the same float. The winner counts itself, so a tie
            // needs a count above one.
            for (const auto& [id, o] : objects) same += dot(pick_sphere(o).centre - eye, forward) == t;
            ties += same > 1;
        }
    }
    // The run met both kinds of answer it is meant to check.
    EXPECT_GT(hits, 400);
    EXPECT_GT(ties, 50);
}

// Walks a claim through the turn into the player's frame. The object lies at (-2, 0) from the eye
// in x and z; seen by a player looking along -X that is straight ahead, (0, -2). The yaw is kept
// relative too, 1 - pi/2, whereas the height stays a world height of 0.5.
TEST(ClaimCarry, OffsetInThePlayersYawFrame) {
    world::LocalPlayer player;
    player.eye = {1, 1.6f, 2};
    player.yaw = pi / 2;  // looking along -X
    player.pitch = 0.3f;
    // Half crouched gives an eye height of 1.6 - 0.5 * 0.7 = 1.25. The player's eye is left at 1.6
    // on purpose of the check below: the height remembered at the grab comes from the crouch
    // value, not from the eye position.
    player.crouch = 0.5f;
    ObjectBase object;
    object.id = "o";
    object.position = {-1, 0.5f, 2};  // 2 m ahead
    object.yaw = 1.0f;
    object.pitch = 0.7f;
    object.scale = 0.0f;
    const world::Carry c = claim_carry(object, player);
    EXPECT_EQ(c.entity_id, "o");
    EXPECT_NEAR(c.offset.horizontal.x, 0.0f, 1e-6f);
    EXPECT_NEAR(c.offset.horizontal.z, -2.0f, 1e-6f);
    EXPECT_EQ(c.offset.height, 0.5f);
    EXPECT_NEAR(c.offset.yaw, 1.0f - pi / 2, 1e-6f);
    EXPECT_EQ(c.grab_pitch, 0.3f);
    EXPECT_NEAR(c.grab_eye_height, 1.25f, 1e-6f);
    EXPECT_EQ(c.scale, 0.01f);
    EXPECT_FALSE(c.rotate_mode);
    // Placed from that offset, the object stands where it was, with its yaw and without pitch.
    const CarriedPlace place = carried_place(c, player);
    EXPECT_NEAR(place.position.x, -1.0f, 1e-6f);
    EXPECT_EQ(place.position.y, 0.5f);
    EXPECT_NEAR(place.position.z, 2.0f, 1e-6f);
    EXPECT_NEAR(place.yaw, 1.0f, 1e-6f);

    // The crouch value is limited to the range 0 to 1 before use, so -2 counts as standing and 3
    // as fully crouched.
    for (auto [crouch, eye] : {std::pair{0.0f, 1.6f}, {1.0f, 0.9f}, {-2.0f, 1.6f}, {3.0f, 0.9f}})
        EXPECT_NEAR(eye_height(crouch), eye, 1e-6f) << crouch;
    // NaN compares false with everything, so the lower limit has to be written in a way that NaN
    // ends at 0.01 too. Otherwise it would travel on into the carried scale.
    object.scale = NAN;
    EXPECT_EQ(claim_carry(object, player).scale, 0.01f);
}

// The wheel acts in one way per frame: it turns in rotate mode, scales with Shift, and otherwise
// moves the object. A notch turns by -0.12, scales by 1.12 or moves by a factor of 1.08. E is
// applied before the wheel, so the notches of that frame already act in the new mode. For the
// elevation case the object is 1 m below the eye at 4 m; at 4.32 m it must be 1.08 m below, hence
// 1.6 - 1.08 = 0.52.
TEST(CarryControls, WheelTurnsScalesOrPushesAndPulls) {
    auto with = [](world::Carry c, auto change) {
        change(c);
        return c;
    };
    // Each row states the whole outcome, including what must not change, so a control that also
    // disturbs another value fails. With Shift the scale is held to 0.1 to 10 even without a
    // notch, while 0 and NaN start over from 1. Forty notches would give about 87 m or 0.18 m,
    // which the limits turn into 30 m and 1 m.
    const struct {
        const char* what;
        world::Carry start;
        Controls controls;
        float yaw, scale, distance, height;
        bool rotate_mode;
    } cases[] = {
        {"rotate mode, one notch", with(level_carry(), [](auto& c) { c.rotate_mode = true; }), {1, false, false}, -0.12f, 1, 4, 1.6f, true},
        {"E switches rotate mode on first", level_carry(), {-2, false, true}, 0.24f, 1, 4, 1.6f, true},
        {"E switches it off", with(level_carry(), [](auto& c) { c.rotate_mode = true; }), {1, false, true}, 0, 1, 4.32f, 1.6f, false},
        {"Shift, one notch", level_carry(), {1, true, false}, 0, 1.12f, 4, 1.6f, false},
        {"Shift, one notch back", level_carry(), {-1, true, false}, 0, 1 / 1.12f, 4, 1.6f, false},
        {"Shift, at most 10", with(level_carry(), [](auto& c) { c.scale = 9.5f; }), {1, true, false}, 0, 10, 4, 1.6f, false},
        {"Shift without the wheel clamps 40", with(level_carry(), [](auto& c) { c.scale = 40; }), {0, true, false}, 0, 10, 4, 1.6f, false},
        {"Shift without the wheel clamps 0.05", with(level_carry(), [](auto& c) { c.scale = 0.05f; }), {0, true, false}, 0, 0.1f, 4, 1.6f, false},
        {"Shift from no number", with(level_carry(), [](auto& c) { c.scale = NAN; }), {1, true, false}, 0, 1.12f, 4, 1.6f, false},
        {"Shift from 0", with(level_carry(), [](auto& c) { c.scale = 0; }), {0, true, false}, 0, 1, 4, 1.6f, false},
        {"one notch pushes 8 % away", level_carry(), {1, false, false}, 0, 1, 4.32f, 1.6f, false},
        {"keeping the elevation angle", level_carry(4, 0.6f), {1, false, false}, 0, 1, 4.32f, 0.52f, false},
        {"one notch pulls nearer", level_carry(), {-1, false, false}, 0, 1, 4 / 1.08f, 1.6f, false},
        {"not beyond 30 m", level_carry(), {40, false, false}, 0, 1, 30, 1.6f, false},
        {"not nearer than 1 m", level_carry(), {-40, false, false}, 0, 1, 1, 1.6f, false},
        {"no wheel, no change", level_carry(), {0, false, false}, 0, 1, 4, 1.6f, false},
    };
    for (const auto& c : cases) {
        world::Carry carry = c.start;
        apply_controls(carry, c.controls, 0.0f);
        EXPECT_NEAR(carry.offset.yaw, c.yaw, 1e-5f) << c.what;
        EXPECT_NEAR(carry.scale, c.scale, 1e-5f) << c.what;
        EXPECT_NEAR(distance_of(carry), c.distance, 1e-4f) << c.what;
        EXPECT_NEAR(carry.offset.height, c.height, 1e-4f) << c.what;
        EXPECT_EQ(carry.rotate_mode, c.rotate_mode) << c.what;
    }
}

TEST(CarryControls, AnObjectAtTheEyesXAndZ) {
    // Pushed, it goes 1 m straight ahead. With no elevation angle to keep it keeps its height
    // (the carry rule's choice, rather than being thrown to the floor or the ceiling).
    for (auto [height, expected] : {std::pair{5.0f, 5.0f}, {0.5f, 0.5f}, {1.6f, 1.6f}, {25.0f, 20.0f}}) {
        // At distance 0 there is no direction to scale, and 0 * 1.08 would stay 0. The push
        // therefore has to choose straight ahead and the 1 m minimum itself. The height of 25
        // comes out as 20 because the height limit applies here as well.
        world::Carry carry = level_carry(0.0f, height);
        apply_controls(carry, {1, false, false}, 0.0f);
        EXPECT_NEAR(carry.offset.horizontal.x, 0.0f, 1e-6f) << height;
        EXPECT_NEAR(carry.offset.horizontal.z, -1.0f, 1e-6f) << height;
        EXPECT_NEAR(carry.offset.height, expected, 1e-5f) << height;
    }
    // Pulled, it stays where it is.
    world::Carry carry = level_carry(0.0f, 5.0f);
    apply_controls(carry, {-1, false, false}, 0.0f);
    // The 1 m minimum must not act on a pull here, or pulling would throw the object away from the
    // player.
    EXPECT_LE(distance_of(carry), 1e-6f);
}

TEST(FollowPitch, AngleFollowsThePitchWithinTheLimits) {
    const struct {
        const char* what;
        world::Carry start;
        float pitch, height;
    } cases[] = {
        {"unchanged pitch", level_carry(4, 0.6f), 0.0f, 0.6f},
        {"looking up 0.1", level_carry(), 0.1f, 1.6f + std::tan(0.1f) * 4},
        {"no lower than the ground", level_carry(), -1.0f, 0.0f},
        {"no higher than 20 m", level_carry(), 1.4f, 20.0f},
        {"angle at most 1.5", level_carry(0.5f), 1.6f, 1.6f + std::tan(1.5f) * 0.5f},
        {"distance at least 0.5", level_carry(0.0f, 2.1f), 0.0f, 2.1f},
    };
    for (const auto& c : cases) {
        world::Carry carry = c.start;
        follow_pitch(carry, c.pitch);
        EXPECT_NEAR(carry.offset.height, c.height, 1e-4f) << c.what;
        // Following leaves the pitch of the grab as it was, even when the player now looks
        // elsewhere, because it is the reference the change in pitch is measured from.
        EXPECT_EQ(carry.grab_pitch, 0.0f) << c.what;
    }
}

// At 1/64 s three frames make 0.047 s and the fourth 0.0625 s, which sends. The timer then starts
// again from zero; keeping the 0.0125 s left over would send on frame 7 instead of 8. Reaching
// 0.05 exactly is enough, and a frame of 0.25 s sends one patch, not five.
TEST(PatchTimer, OnePatchPerTwentiethOfASecondAtMostOnePerFrame) {
    const struct {
        float dt;
        std::vector<int> patched;  // frames 1..12 that send
    } cases[] = {
        {1.0f / 64, {4, 8, 12}},  // what is over the interval is not carried forward
        {0.05f, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {0.25f, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {0.0f, {}},
    };
    for (const auto& c : cases) {
        // A new timer for each case, since time left in it from the previous one would shift the
        // frames that send.
        PatchTimer timer;
        std::vector<int> patched;
        for (int frame = 1; frame <= 12; ++frame)
            if (timer.advance(c.dt)) patched.push_back(frame);
        EXPECT_EQ(patched, c.patched) << c.dt;
    }
}

TEST(CarryPatch, WidenedValuesPitchZeroAndNullForWhatIsNoNumber) {
    // The values are floats written as doubles, so 0.6f shows as 0.6000000238418579. Comparing the
    // text fixes these digits, the order of the keys and the pitch of zero.
    EXPECT_EQ(space_protocol::json_text(carry_patch({{1.0f, 0.6f, -0.32f}, 0.5f}, 1.12f)),
              R"({"space.pitch":0.0,"space.position":[1.0,0.6000000238418579,-0.3199999928474426],"space.scale":1.1200000047683716,"space.yaw":0.5})");
    // JSON has no NaN or infinity. Each number is replaced by itself, so the position keeps its
    // three places and its valid 0.0 in the middle.
    EXPECT_EQ(space_protocol::json_text(carry_patch({{NAN, 0.0f, INFINITY}, NAN}, NAN)),
              R"({"space.pitch":0.0,"space.position":[null,0.0,null],"space.scale":null,"space.yaw":null})");
}

namespace {

// The system in a World joined to the scripted server: a camera at the standing player's eye,
// the input resources, and one small box 4 m straight ahead with its base at eye level.
struct Interaction {
    // A lambda called on the spot, because the options need a statement to fill them and the
    // joined world takes them while the members are being initialised.
    net_test::NetWorld w{[] {
        test_support::SpaceServerOptions options;
        options.fixture = {net_test::welcome_json(), ""};
        return options;
    }()};
    engine::Entity camera;
    engine::Entity visual;

    Interaction() {
        w.join();
        auto& world = w.world();
        world.init_resource<world::LocalPlayer>();
        world.init_resource<world::RingMenu>();
        world.insert_resource(engine::ButtonInput<engine::MouseButton>{});
        world.insert_resource(engine::ButtonInput<engine::KeyCode>{});
        // Nothing in the fixture advances this, so each call of `frame` counts as 0.02 s. The
        // patch interval of 0.05 s is thus passed on every third frame of a hold.
        world.insert_resource(engine::Time{0.02f, 0.0, 1});
        camera = world.spawn(world::scene::MainCamera{}, engine::Transform::from_xyz(0, 1.6f, 4));
        // With size 0.2 the centre is at 1.7 and the radius 0.15. The camera's level ray at 1.6
        // passes 0.1 from the centre and so hits it.
        WorldObject target = box("box", 0, 1.6f, 0, 0.2f);
        // A pitch other than zero, so the tests can tell that taking hold levels the object rather
        // than finding it level already.
        std::get<WorldObject::Box>(target.value).base.pitch = 0.7f;
        // Written straight into the client's projection. The server never hears of the box except
        // through the commands the system sends.
        w.state().projected_world.objects = objects_of({target});
        // Tied to the object by its id and left at the origin, so that its place during a hold can
        // come only from the system moving it.
        visual = world.spawn(engine::Transform{}, world::objects::ObjectVisual{"box", engine::Entity{}});
    }
    world::LocalPlayer& player() { return w.world().resource_mut<world::LocalPlayer>(); }
    engine::ButtonInput<engine::MouseButton>& mouse() {
        return w.world().resource_mut<engine::ButtonInput<engine::MouseButton>>();
    }
    // One frame: input of this frame, then the system.
    void frame(std::function<void()> input = {}) {
        // Cleared before the input, not after it: a press made by `input` has to last until the
        // system reads it, and must not count as a new press in the next frame.
        mouse().clear_frame();
        w.world().resource_mut<engine::ButtonInput<engine::KeyCode>>().clear_frame();
        if (input) input();
        // Called directly instead of through a schedule, so the object system does not run and
        // cannot move the visual in between.
        update_interaction(w.world());
    }
};

// The command id is new each time and is compared as "<id>"; "box" is no generated id and is
// compared as it stands.
const std::string claim = R"({"type":"space_mutate","mutation":{"op":"claim","commandId":"<id>","entityId":"box"}})";
const std::string release = R"({"type":"space_mutate","mutation":{"op":"release","commandId":"<id>","entityId":"box"}})";
// The box where it was taken: 4 m ahead of the eye, its base at eye level (1.6 m), yaw 0.
const std::string patch_at_claim =
    R"({"type":"space_mutate","mutation":{"op":"patch","commandId":"<id>","entityId":"box","set":{"space.pitch":0.0,"space.position":[0.0,1.600000023841858,0.0],"space.scale":1.0,"space.yaw":0.0}}})";

}  // namespace

TEST(UpdateInteraction, PressAndReleaseInOneFrameClaimThenLastPatchThenRelease) {
    Interaction i;
    i.frame([&] {
        i.mouse().press(engine::MouseButton::Right);
        i.mouse().release(engine::MouseButton::Right);
    });
    // The single frame of 0.02 s is too short for the patch timer, so this patch comes from
    // letting go: the final place is sent whatever the timer says, and before the release, while
    // the object is still claimed.
    EXPECT_THAT(i.w.sent(3), ElementsAre(claim, patch_at_claim, release));
    EXPECT_EQ(i.player().hovered, "box");
    EXPECT_FALSE(i.player().held);
    EXPECT_FALSE(i.player().carry_state);
    EXPECT_FALSE(i.player().pending_claim);
}

TEST(UpdateInteraction, HoldingMovesTheVisualAndPatchesEveryTwentiethOfASecond) {
    Interaction i;
    // Wheel turns while nothing is held are dropped, not kept for the next hold.
    i.w.world().send_event(engine::MouseWheel{engine::MouseScrollUnit::Line, 0, 5});
    // A frame without a hold uses up the waiting wheel event. Were the five notches kept, the hold
    // would begin at 4 * 1.08^5, about 5.9 m, instead of the 4 m checked below.
    i.frame();
    i.frame([&] { i.mouse().press(engine::MouseButton::Right); });
    // Stops the test here on failure, because the lines below dereference the carry state.
    ASSERT_EQ(i.player().held, "box");
    ASSERT_TRUE(i.player().pending_claim);
    EXPECT_EQ(i.player().carry_state->entity_id, "box");
    EXPECT_NEAR(distance_of(*i.player().carry_state), 4.0f, 1e-6f);
    // The visual stands at the held place, without the object's pitch.
    const auto& t = i.w.world().get<engine::Transform>(i.visual);
    EXPECT_EQ(t.translation, engine::Vec3(0, 1.6f, 0));
    // The identity rotation, although the object itself has a pitch of 0.7.
    EXPECT_EQ(t.rotation, engine::Quat(1, 0, 0, 0));
    EXPECT_EQ(t.scale, engine::Vec3(1));

    // Frames of 0.02 s: the first hold frame was the first of the timer; patches on the 3rd, 6th.
    for (int n = 0; n < 5; ++n) i.frame();
    i.frame([&] { i.mouse().release(engine::MouseButton::Right); });
    // The press and five more make six hold frames, with patches on the third and sixth. The
    // release comes one frame later, 0.02 s into the next interval, and adds the third patch
    // itself.
    EXPECT_THAT(i.w.sent(5), ElementsAre(claim, patch_at_claim, patch_at_claim, patch_at_claim, release));
    EXPECT_FALSE(i.player().held);

    // Once let go, the visual is the object system's again.
    i.w.world().replace<engine::Transform>(i.visual, engine::Transform::from_xyz(7, 7, 7));
    i.frame();
    EXPECT_EQ(i.w.world().get<engine::Transform>(i.visual).translation, engine::Vec3(7, 7, 7));
}

TEST(UpdateInteraction, NoClaimWithoutAnObjectInViewOrWithTheRingMenuOpen) {
    Interaction i;
    // The box is in the middle of the view here, so the open menu is the one thing that can keep
    // the press from claiming it.
    i.w.world().resource_mut<world::RingMenu>().target = "box";
    i.frame([&] { i.mouse().press(engine::MouseButton::Right); });
    EXPECT_FALSE(i.player().held);
    i.w.world().resource_mut<world::RingMenu>().target.reset();
    i.w.world().replace<engine::Transform>(i.camera, engine::Transform::from_xyz(0, 1.6f, 4).looking_at({5, 1.6f, 4}));
    i.frame([&] {
        // The button is still down from the first half. It has to go up first for the second press
        // to count as a new one.
        i.mouse().release(engine::MouseButton::Right);
        i.mouse().press(engine::MouseButton::Right);
    });
    EXPECT_FALSE(i.player().hovered);
    EXPECT_FALSE(i.player().held);
    // Covers both halves, and the button going up with nothing held, which must not send a release
    // either. The wait is short because it runs its full length when nothing arrives.
    EXPECT_TRUE(i.w.sent(1, std::chrono::milliseconds(300)).empty());
}

TEST(UpdateInteraction, WithoutTheCameraNothingHappens) {
    Interaction i;
    i.w.world().despawn(i.camera);
    i.player().hovered = "stale";
    i.w.world().send_event(engine::MouseWheel{engine::MouseScrollUnit::Line, 0, 1});
    i.frame([&] { i.mouse().press(engine::MouseButton::Right); });
    // Without a camera the system leaves before it touches the hover, so the old value stays
    // instead of being cleared.
    EXPECT_EQ(i.player().hovered, "stale");
    EXPECT_FALSE(i.player().held);
    EXPECT_EQ(i.w.world().read_events<engine::MouseWheel>().size(), 1u) << "the wheel stays unread";
}

// The failed command is compared with the hold's pending claim. A match ends the hold, closes the
// menu and uses up the failure. Another command's failure is left in place during a hold but
// cleared while nothing is held, and in neither case does it close the menu.
TEST(UpdateInteraction, ARefusedClaimEndsTheHoldWithoutARelease) {
    const struct {
        const char* what;
        bool holding;
        std::optional<std::string> failed;  // "claim" names the hold's own claim
        bool still_holding, failed_kept, menu_open;
    } cases[] = {
        {"the claim refused", true, "claim", false, false, false},
        {"another command refused during a hold", true, "other", true, true, true},
        {"a refusal while free", false, "other", false, false, true},
        {"nothing refused", true, std::nullopt, true, false, true},
    };
    for (const auto& c : cases) {
        Interaction i;
        if (c.holding) i.frame([&] { i.mouse().press(engine::MouseButton::Right); });
        // Set after the hold has begun, since a press with the menu open would claim nothing.
        i.w.world().resource_mut<world::RingMenu>().target = "box";
        // A copy taken before the next frame, which clears the player's own value when the claim
        // is refused.
        const auto pending = i.player().pending_claim;
        // The claim's id is made at run time, so the table can only name it by a word. The row
        // that says "claim" must be a holding one, or there would be no pending id to read.
        if (c.failed) i.w.state().failed_command = *c.failed == "claim" ? *pending : *c.failed;
        i.frame();
        EXPECT_EQ(i.player().held.has_value(), c.still_holding) << c.what;
        EXPECT_EQ(i.player().carry_state.has_value(), c.still_holding) << c.what;
        EXPECT_EQ(i.player().pending_claim.has_value(), c.still_holding) << c.what;
        EXPECT_EQ(i.w.state().failed_command.has_value(), c.failed_kept) << c.what;
        EXPECT_EQ(i.w.world().resource<world::RingMenu>().target.has_value(), c.menu_open) << c.what;
        // No release went out for the refused claim.
        for (const auto& text : i.w.sent(c.holding ? 1 : 0, std::chrono::milliseconds(200)))
            EXPECT_EQ(text.find("\"release\""), std::string::npos) << c.what;
    }
}
