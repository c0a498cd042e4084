/*
 * Checks how a PoseBuffer turns timestamped poses into one pose for a requested time: nothing from
 * an empty buffer, a stored end pose outside the samples, a blend of two neighbours between them.
 * End poses are compared with ==, since they must come back untouched, while blended ones go
 * through expect_near, since computing them brings rounding.
 */
#include "client_core/net/interpolation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace client_core::net::interpolation;
using space_protocol::projection::Quat;
using space_protocol::projection::Vec3;

namespace {

EntityPose pose(Quat head, Vec3 position = {0, 0, 0}, float crouch = 0, float lean = 0) {
    EntityPose p;
    p.head = head;
    p.position = position;
    p.crouch = crouch;
    p.lean = lean;
    return p;
}

// Keeps the samples in the order given, so callers list them by rising time.
PoseBuffer buffer(std::initializer_list<PoseSample> samples) { return PoseBuffer{{samples}}; }

// Compares the head component by component, so a quaternion and its negative count as different
// although they are the same rotation; `want` needs the right sign too.
void expect_near(const EntityPose& got, const EntityPose& want) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got.head[i], want.head[i], 1e-6) << "head " << i;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got.position[i], want.position[i], 1e-6) << "position " << i;
    EXPECT_NEAR(got.crouch, want.crouch, 1e-6);
    EXPECT_NEAR(got.lean, want.lean, 1e-6);
}

const Quat identity{0, 0, 0, 1};
// Sine and cosine of 45 degrees: {0, half, 0, half} is a 90 degree turn about y, as a quaternion
// holds half the angle.
const float half = 0.70710677F;

}  // namespace

TEST(PoseBuffer, EmptyOrOneSample) {
    EXPECT_EQ(PoseBuffer{}.sample(1000.0), std::nullopt);
    const auto only = pose({0, 0, 0, 2}, {1, 2, 3}, 0.5F, -0.25F);  // unnormalised: returned as is
    const auto one = buffer({{1000.0, only}});
    for (double t : {0.0, 1000.0, 5000.0}) EXPECT_EQ(one.sample(t), only) << t;
}

TEST(PoseBuffer, OutsideTheSamplesGivesTheEndPosesExactly) {
    // Heads of length 3 make any normalising of an end pose show up in the exact comparison.
    const auto first = pose({0, 0, 0, 3}, {1, 1, 1});
    const auto last = pose({0, 3, 0, 0}, {2, 2, 2});
    const auto b = buffer({{1000.0, first}, {1100.0, pose(identity)}, {1200.0, last}});
    EXPECT_EQ(b.sample(999.0), first);
    EXPECT_EQ(b.sample(1000.0), first);
    EXPECT_EQ(b.sample(1200.0), last);
    EXPECT_EQ(b.sample(99999.0), last);
    // NaN compares false with every sample time, and the result must still be a stored pose.
    EXPECT_EQ(b.sample(std::numeric_limits<double>::quiet_NaN()), last);
}

TEST(PoseBuffer, InterpolatesBetweenNeighbours) {
    struct Row {
        const char* what;
        PoseBuffer samples;
        double t;
        EntityPose want;
    };
    const float s = std::sin(static_cast<float>(M_PI) / 8);
    const float c = std::cos(static_cast<float>(M_PI) / 8);
    // The blend weight is the share of the gap that has passed: 1025 between 1000 and 1100 gives
    // 0.25, so y goes from 0 to 0.5. In the last row 15 lies halfway from 10 to 20, giving x = 20;
    // blending the outer two samples would give 22.5.
    const Row rows[] = {
        {"linear position, crouch and lean",
         buffer({{1000.0, pose(identity, {0, 0, 0}, 0, 0)}, {1100.0, pose(identity, {1, 2, 3}, 1, -1)}}), 1025.0,
         pose(identity, {0.25F, 0.5F, 0.75F}, 0.25F, -0.25F)},
        {"a time equal to an inner sample gives that sample, head normalised",
         buffer({{1000.0, pose(identity)}, {1100.0, pose({0, 0, 0, 2}, {4, 5, 6}, 0.5F)}, {1200.0, pose(identity)}}),
         1100.0, pose(identity, {4, 5, 6}, 0.5F)},
        {"opposite signs take the shorter arc", buffer({{0.0, pose(identity)}, {100.0, pose({0, 0, 0, -1})}}), 30.0,
         pose(identity)},
        {"a 90 degree turn at one half is 45 degrees",
         buffer({{0.0, pose(identity)}, {100.0, pose({0, half, 0, half})}}), 50.0, pose({0, s, 0, c})},
        {"two zero quaternions give the identity", buffer({{0.0, pose({0, 0, 0, 0})}, {100.0, pose({0, 0, 0, 0})}}),
         50.0, pose(identity)},
        {"the newest qualifying pair is used",
         buffer({{0.0, pose(identity, {0, 0, 0})}, {10.0, pose(identity, {10, 0, 0})}, {20.0, pose(identity, {30, 0, 0})}}),
         15.0, pose(identity, {20, 0, 0})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto got = row.samples.sample(row.t);
        ASSERT_TRUE(got);
        expect_near(*got, row.want);
    }
}

TEST(PoseBuffer, SampleLeavesTheBufferAlone) {
    const auto b = buffer({{0.0, pose(identity)}, {100.0, pose({0, half, 0, half}, {1, 1, 1})}});
    const auto before = b.samples.size();
    ASSERT_TRUE(b.sample(50.0));
    EXPECT_EQ(b.samples.size(), before);
}
