/*
 * Checks how a sphere touches boxes that may be turned and offset, then how a player body made of
 * spheres is pushed out of such boxes or found to overlap them. A collider is written as centre,
 * yaw, pitch, offset and half extents, so the unit box reaches 1 to each side of its centre. The
 * tables hold geometry worked out by hand. One margin shows in the results of all three functions:
 * a gap of 0.005 still counts as touching.
 */
#include "client_core/collision.hpp"

#include <gtest/gtest.h>

#include <numbers>
#include <optional>
#include <vector>

using namespace client_core::collision;

namespace {

constexpr float tol = 1e-5f;

Collider unit_box() { return Collider{{0, 0, 0}, 0, 0, {0, 0, 0}, {1, 1, 1}}; }

// A wide floor slab whose top face is at y = 0.
Collider floor_box() { return Collider{{0, -0.5f, 0}, 0, 0, {0, 0, 0}, {10, 0.5f, 10}}; }

void expect_vec(Vec3 got, Vec3 want, const char* what) {
    EXPECT_NEAR(got.x, want.x, tol) << what;
    EXPECT_NEAR(got.y, want.y, tol) << what;
    EXPECT_NEAR(got.z, want.z, tol) << what;
}

}  // namespace

TEST(SphereVsCollider, ContactsAroundAnAxisAlignedBox) {
    struct Case {
        const char* name;
        Vec3 centre;
        Collider box;
        std::optional<Contact> want;
    };
    const float r2 = std::numbers::sqrt2_v<float> / 2;
    // Outside the box the depth is the radius less the distance to the nearest point: at height
    // 1.2 that is 0.3 - 0.2 = 0.1. Inside, the way out to the nearest face is added to the radius:
    // x = 0.9 gives 0.1 + 0.3 = 0.4. A negative depth still makes a contact but no push. Near the
    // edge the centre is (0.1, 0.1) away, a distance of 0.141421, and the push is split evenly
    // along the diagonal.
    const std::vector<Case> cases = {
        {"touching the top", {0, 1.3f, 0}, unit_box(), Contact{{0, 0, 0}, {0, 1, 0}, 0.0f}},
        {"within the margin", {0, 1.305f, 0}, unit_box(), Contact{{0, 0, 0}, {0, 1, 0}, -0.005f}},
        {"beyond the margin", {0, 1.32f, 0}, unit_box(), std::nullopt},
        {"penetrating the top", {0, 1.2f, 0}, unit_box(), Contact{{0, 0.1f, 0}, {0, 1, 0}, 0.1f}},
        {"below the bottom", {0, -1.1f, 0}, unit_box(), Contact{{0, -0.2f, 0}, {0, -1, 0}, 0.2f}},
        {"near an edge", {1.1f, 1.1f, 0}, unit_box(),
         Contact{{r2 * (0.3f - 0.141421f), r2 * (0.3f - 0.141421f), 0}, {r2, r2, 0}, 0.3f - 0.141421f}},
        {"inside near +x", {0.9f, 0, 0}, unit_box(), Contact{{0.4f, 0, 0}, {1, 0, 0}, 0.4f}},
        {"inside near -y", {0, -0.8f, 0}, unit_box(), Contact{{0, -0.5f, 0}, {0, -1, 0}, 0.5f}},
        {"inside near -z", {0.1f, 0.2f, -0.7f}, unit_box(), Contact{{0, 0, -0.6f}, {0, 0, -1}, 0.6f}},
        {"at the centre: tie goes to +x", {0, 0, 0}, unit_box(), Contact{{1.3f, 0, 0}, {1, 0, 0}, 1.3f}},
        {"inside, tie of y and z goes to y", {0, 0.5f, 0.5f},
         Collider{{0, 0, 0}, 0, 0, {0, 0, 0}, {2, 1, 1}}, Contact{{0, 0.8f, 0}, {0, 1, 0}, 0.8f}},
        {"flat box (zero extent) from above", {0, 0.2f, 0},
         Collider{{0, 0, 0}, 0, 0, {0, 0, 0}, {1, 0, 1}}, Contact{{0, 0.1f, 0}, {0, 1, 0}, 0.1f}},
        // Yaw π/2 turns the box's +x face toward world -z.
        {"yawed box, local +x face", {0, 0, -1.2f},
         Collider{{0, 0, 0}, std::numbers::pi_v<float> / 2, 0, {0, 0, 0}, {1, 1, 1}},
         Contact{{0, 0, -0.1f}, {0, 0, -1}, 0.1f}},
        // Pitch π/2 turns the box's +y face toward world -z... and its +z face up.
        {"pitched box, local +z face on top", {0, 1.2f, 0},
         Collider{{0, 0, 0}, 0, std::numbers::pi_v<float> / 2, {0, 0, 0}, {1, 1, 1}},
         Contact{{0, 0.1f, 0}, {0, 1, 0}, 0.1f}},
        {"offset box", {0, 3.2f, 0}, Collider{{0, 0, 0}, 0, 0, {0, 2, 0}, {1, 1, 1}},
         Contact{{0, 0.1f, 0}, {0, 1, 0}, 0.1f}},
    };
    for (const Case& c : cases) {
        auto got = sphere_vs_collider(c.centre, c.box, 0.3f);
        // Ends the test when only one side has a contact, because the comparisons below
        // dereference both.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (!got) continue;
        expect_vec(got->push, c.want->push, c.name);
        expect_vec(got->normal, c.want->normal, c.name);
        EXPECT_NEAR(got->depth, c.want->depth, tol) << c.name;
    }
}

TEST(SphereVsCollider, BoxLocalPointOfAYawedOffsetBox) {
    // With yaw π/2 and offset (0, 1, 0) the world point centre + (1, 0, 0) is the local point
    // (0, -1, 1). A box of zero extent shows that point as the contact vector: its length is the
    // distance, and the world normal is R·(0, -1, 1)/√2 = (1, -1, 0)/√2.
    const Collider box{{5, 2, -3}, std::numbers::pi_v<float> / 2, 0, {0, 1, 0}, {0, 0, 0}};
    // The radius of 2 exceeds the distance √2, so there is a contact to look at, about 0.586 deep.
    auto c = sphere_vs_collider({6, 2, -3}, box, 2.0f);
    ASSERT_TRUE(c.has_value());
    const float r2 = std::numbers::sqrt2_v<float> / 2;
    EXPECT_NEAR(c->depth, 2.0f - std::numbers::sqrt2_v<float>, tol);
    expect_vec(c->normal, {r2, -r2, 0}, "normal");
    expect_vec(c->push, {r2 * c->depth, -r2 * c->depth, 0}, "push");
}

TEST(ResolvePlayer, PushesTheBodyOutOfBoxes) {
    struct Case {
        const char* name;
        Vec3 feet;
        std::vector<Collider> boxes;
        float height;
        Resolved want;
    };
    // The wall starts at x = 1, so a radius of 0.3 leaves the feet at 0.7. With equal depths the
    // floor acts first and lifts the feet to 0, the ceiling at 1.7 then presses them to -0.1, and
    // so on; the eighth pass is the ceiling's and ends at -0.1. With the ceiling at 1.6 its depth
    // of 0.15 beats the floor's 0.05, so it takes the first pass, the floor takes the eighth, and
    // the feet end at 0.
    const std::vector<Case> cases = {
        {"no colliders", {1, 2, 3}, {}, 1.8f, {{1, 2, 3}, false, false}},
        {"sunk into the floor", {0, -0.1f, 0}, {floor_box()}, 1.8f, {{0, 0, 0}, true, false}},
        {"standing on the floor", {0, 0, 0}, {floor_box()}, 1.8f, {{0, 0, 0}, true, false}},
        {"resting within the margin", {0, 0.005f, 0}, {floor_box()}, 1.8f, {{0, 0.005f, 0}, true, false}},
        {"free in the air", {0, 3, 0}, {floor_box()}, 1.8f, {{0, 3, 0}, false, false}},
        {"head under a low box", {0, 0, 0}, {Collider{{0, 2.2f, 0}, 0, 0, {0, 0, 0}, {2, 0.5f, 2}}}, 1.8f,
         {{0, -0.1f, 0}, false, true}},
        {"crouched under the same box", {0, 0, 0}, {Collider{{0, 2.2f, 0}, 0, 0, {0, 0, 0}, {2, 0.5f, 2}}},
         1.6f - 0.7f + 0.2f, {{0, 0, 0}, false, false}},
        {"against a wall", {0.9f, 0, 0}, {Collider{{2, 1, 0}, 0, 0, {0, 0, 0}, {1, 1, 1}}}, 1.8f,
         {{0.7f, 0, 0}, false, false}},
        // Floor and ceiling take turns for all 8 passes; which one goes first shows in the end position.
        {"equal depths: the first found goes first", {0, -0.05f, 0},
         {floor_box(), Collider{{0, 2.2f, 0}, 0, 0, {0, 0, 0}, {2, 0.5f, 2}}}, 1.8f, {{0, -0.1f, 0}, true, true}},
        {"the deepest goes first", {0, -0.05f, 0},
         {floor_box(), Collider{{0, 2.1f, 0}, 0, 0, {0, 0, 0}, {2, 0.5f, 2}}}, 1.8f, {{0, 0, 0}, true, true}},
    };
    for (const Case& c : cases) {
        Resolved got = resolve_player(c.feet, c.boxes, c.height);
        expect_vec(got.position, c.want.position, c.name);
        EXPECT_EQ(got.grounded, c.want.grounded) << c.name;
        EXPECT_EQ(got.hit_ceiling, c.want.hit_ceiling) << c.name;
    }
}

TEST(OverlapsAny, TouchesWithinTheMargin) {
    struct Case {
        const char* name;
        Vec3 feet;
        std::vector<Collider> boxes;
        float height;
        bool want;
    };
    const Collider low_ceiling{{0, 2.2f, 0}, 0, 0, {0, 0, 0}, {2, 0.5f, 2}};  // bottom face at 1.7
    // The end spheres sit 0.3 above the feet and 0.3 below the top. With the feet at -0.105 the
    // top is at 1.695, a gap of 0.005; at -0.12 the gap is 0.02. The small box spans heights 0.8
    // to 1.0, out of reach of the end spheres at 0.3 and 1.5, so the one at 0.9 has to find it.
    // For a height of 0.2 the top sphere would land at -0.1, below the feet, if it were not held
    // at 0.3.
    const std::vector<Case> cases = {
        {"no colliders", {0, 0, 0}, {}, 1.8f, false},
        {"standing under a low ceiling", {0, 0, 0}, {low_ceiling}, 1.8f, true},
        {"crouched under it", {0, 0, 0}, {low_ceiling}, 1.1f, false},
        {"top sphere within the margin", {0, -0.105f, 0}, {low_ceiling}, 1.8f, true},
        {"top sphere just clear", {0, -0.12f, 0}, {low_ceiling}, 1.8f, false},
        {"middle sphere only", {0, 0, 0}, {Collider{{0.35f, 0.9f, 0}, 0, 0, {0, 0, 0}, {0.1f, 0.1f, 0.1f}}}, 1.8f,
         true},
        {"tiny body: all spheres at 0.3", {0, 0, 0}, {low_ceiling}, 0.2f, false},
    };
    for (const Case& c : cases) EXPECT_EQ(overlaps_any(c.feet, c.boxes, c.height), c.want) << c.name;
}
