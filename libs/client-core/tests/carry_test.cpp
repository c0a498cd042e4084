/*
 * Checks `pulled`, which moves a carried offset nearer or farther by a factor while keeping its
 * direction and its angle seen from the eye. A table compares results with worked values, and a
 * sweep then feeds extreme offsets and looks at the height limits alone. Distances stay between 1
 * and 30, except that an offset already outside that range is not taken further out.
 */
#include "client_core/carry.hpp"

#include <gtest/gtest.h>

#include <vector>

using client_core::carry::CarryOffset;
using client_core::carry::pulled;

namespace {
constexpr float eye = 1.6f;
constexpr float max_height = 20.0f;
// Wider than the 5e-7 offsets of the rows near the vertical, so those rows can expect a plain 0.
constexpr float tol = 1e-4f;
}  // namespace

TEST(CarryPulled, DistanceAndHeight) {
    struct Case {
        const char* name;
        CarryOffset in;
        float factor;
        CarryOffset want;
    };
    // The direction row has length 5; times 1.2 that is 6, hence (3.6, -4.8). In the floor row 1.5
    // below the eye at 2 m becomes 6 below at 8 m, which is -4.4 and is held at 0. In the maximum
    // row 10.4 above becomes 41.6 above and is held at 20.
    const std::vector<Case> cases = {
        {"farther at eye level", {{0, -2}, eye, 0.3f}, 1.08f, {{0, -2.16f}, eye, 0.3f}},
        {"nearer at eye level", {{0, -2}, eye, 0}, 0.9f, {{0, -1.8f}, eye, 0}},
        {"above 30 only the current distance", {{0, -40}, eye, 0}, 1.08f, {{0, -40}, eye, 0}},
        {"capped at 30", {{0, -29}, eye, 0}, 1.08f, {{0, -30}, eye, 0}},
        {"below 1 only the current distance", {{0, -0.5f}, eye, 0}, 0.5f, {{0, -0.5f}, eye, 0}},
        {"floored at 1", {{0, -2}, eye, 0}, 0.1f, {{0, -1}, eye, 0}},
        {"direction kept", {{3, -4}, eye, 0}, 1.2f, {{3.6f, -4.8f}, eye, 0}},
        // The elevation angle is kept: 1 m above the eye at 2 m stays 1:2 at 4 m.
        {"elevation kept going up", {{0, -2}, eye + 1, 0}, 2.0f, {{0, -4}, eye + 2, 0}},
        {"elevation kept going down", {{0, -4}, eye - 1, 0}, 0.5f, {{0, -2}, eye - 0.5f, 0}},
        {"clamped to the floor", {{0, -2}, 0.1f, 0}, 4.0f, {{0, -8}, 0, 0}},
        {"clamped to the maximum height", {{0, -2}, 12, 0}, 4.0f, {{0, -8}, max_height, 0}},
        {"on the eye's vertical, farther", {{0, 0}, eye, 1.5f}, 1.08f, {{0, -1}, eye, 1.5f}},
        {"on the eye's vertical, nearer", {{0, 0}, eye, 0}, 0.9f, {{0, 0}, eye, 0}},
        // The slope over a zero distance would be Δh·10^6: the object keeps its height.
        {"on the vertical, 0.5 above the eye", {{0, 0}, eye + 0.5f, 0}, 1.08f, {{0, -1}, eye + 0.5f, 0}},
        {"on the vertical, 1 below the eye", {{0, 0}, eye - 1, 0}, 1.08f, {{0, -1}, eye - 1, 0}},
        {"within 1e-6 of the vertical, above", {{0, -5e-7f}, eye + 0.5f, 0}, 1.08f, {{0, -1}, eye + 0.5f, 0}},
        {"within 1e-6 of the vertical, below", {{5e-7f, 0}, eye - 1, 0}, 0.9f, {{0, 0}, eye - 1, 0}},
    };
    for (const Case& c : cases) {
        CarryOffset got = pulled(c.in, c.factor, eye, max_height);
        EXPECT_NEAR(got.horizontal.x, c.want.horizontal.x, tol) << c.name;
        EXPECT_NEAR(got.horizontal.z, c.want.horizontal.z, tol) << c.name;
        EXPECT_NEAR(got.height, c.want.height, tol) << c.name;
        // The yaw must come back unchanged, so it gets no tolerance.
        EXPECT_EQ(got.yaw, c.want.yaw) << c.name;
    }
}

TEST(CarryPulled, HeightStaysWithinBounds) {
    // Sweep steep angles and both wheel directions, with a low ceiling as well as the usual one.
    for (float max_h : {0.0f, 2.0f, 20.0f}) {
        // -5 and 50 start outside the limits, so such heights must be brought back in as well.
        // With a ceiling of 0 both limits meet and the height has to be exactly 0.
        for (float h : {-5.0f, 0.0f, 0.4f, 1.6f, 3.0f, 19.9f, 50.0f}) {
            for (float d : {0.0f, 1e-7f, 0.01f, 0.5f, 2.0f, 35.0f}) {
                for (float factor : {0.1f, 0.9f, 1.08f, 10.0f}) {
                    CarryOffset got = pulled({{0, -d}, h, 0}, factor, eye, max_h);
                    EXPECT_GE(got.height, 0.0f) << h << " " << d << " " << factor;
                    EXPECT_LE(got.height, max_h) << h << " " << d << " " << factor;
                }
            }
        }
    }
}
