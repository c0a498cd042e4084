/*
 * Checks the geometry of the mesh builders: sizes, triangle counts, unit normals, texture
 * coordinates and winding. One parameterised test runs the same checks over a table of shapes.
 * Separate tests cover the subdivision cap and the direction in which pictures lie on planes and
 * cards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/render/mesh.hpp"

namespace {

using namespace engine;
using namespace filament::math;

struct Shape {
    std::string name;
    std::function<Mesh()> build;
    float3 half_extent;  // expected bounds are -half..+half
    std::size_t triangles;
    float radius = 0;  // spheres: every vertex at this distance instead of exact bounds
};

class MeshShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(MeshShapes, AreClosedOverTheirVerticesWithOutwardFrontFaces) {
    const Shape& s = GetParam();
    Mesh m = s.build();
    ASSERT_EQ(m.normals.size(), m.positions.size());
    ASSERT_EQ(m.uvs.size(), m.positions.size());
    ASSERT_EQ(m.indices.size() % 3, 0u);
    EXPECT_EQ(m.indices.size() / 3, s.triangles);
    // Starting far outside any shape in the table lets the first vertex replace both bounds.
    float3 lo{1e9f}, hi{-1e9f};
    for (std::size_t i = 0; i < m.positions.size(); ++i) {
        lo = min(lo, m.positions[i]);
        hi = max(hi, m.positions[i]);
        EXPECT_NEAR(length(m.normals[i]), 1.0f, 1e-4f);
        EXPECT_TRUE(m.uvs[i].x >= -1e-6f && m.uvs[i].x <= 1 + 1e-6f && m.uvs[i].y >= -1e-6f && m.uvs[i].y <= 1 + 1e-6f);
    }
    for (float3 p : m.positions) {
        if (s.radius > 0) {
            EXPECT_NEAR(length(p), s.radius, 1e-4f) << s.name;
        }
    }
    // Spheres are skipped here: their vertices need not touch the axes, so only the distance from
    // the centre is checked for them.
    for (int a = 0; a < 3 && s.radius == 0; ++a) {
        EXPECT_NEAR(lo[a], -s.half_extent[a], 1e-4f) << s.name << " axis " << a;
        EXPECT_NEAR(hi[a], s.half_extent[a], 1e-4f) << s.name << " axis " << a;
    }
    // Counter-clockwise seen from the side the normals point to.
    for (std::size_t i = 0; i < m.indices.size(); i += 3) {
        std::uint32_t a = m.indices[i], b = m.indices[i + 1], c = m.indices[i + 2];
        ASSERT_LT(std::max({a, b, c}), m.positions.size());
        // The cross product points toward the viewer who sees a, b, c counter-clockwise. A
        // positive dot product with the summed vertex normals therefore means the front face looks
        // outward.
        float3 face = cross(m.positions[b] - m.positions[a], m.positions[c] - m.positions[a]);
        if (length(face) < 1e-9f) continue;  // degenerate pole slivers of the capsule
        float3 n = m.normals[a] + m.normals[b] + m.normals[c];
        EXPECT_GT(dot(face, n), 0) << s.name << " triangle " << i / 3;
    }
}

// The arguments differ in meaning: cuboid takes full sides (2, 4, 6 gives halves 1, 2, 3), plane
// takes half sides, and the capsule's height is 0.5 + 0.3 = 0.8 each way. Each icosphere level
// splits a triangle into four, so three levels give 20 * 64 = 1280.
INSTANTIATE_TEST_SUITE_P(
    Builders, MeshShapes,
    ::testing::Values(Shape{"cuboid", [] { return cuboid(2, 4, 6); }, {1, 2, 3}, 12},
                      Shape{"plane", [] { return plane(25, 10); }, {25, 0, 10}, 2},
                      Shape{"capsule", [] { return capsule(0.3f, 0.5f, 8, 24); }, {0.3f, 0.8f, 0.3f}, 2 * 17 * 24},
                      Shape{"icosahedron", [] { return icosphere(1.5f, 0); }, {}, 20, 1.5f},
                      Shape{"icosphere", [] { return icosphere(2, 3); }, {}, 20 * 64, 2.0f}),
    [](const auto& info) { return info.param.name; });

TEST(Icosphere, SubdivisionsAreCapped) {
    // With four times the triangles per level, 40 uncapped levels could never be stored.
    EXPECT_EQ(icosphere(1, 40).indices.size(), icosphere(1, 8).indices.size());
}

TEST(Plane, PictureTopIsTowardMinusZ) {
    Mesh m = plane(1, 1);
    for (std::size_t i = 0; i < m.positions.size(); ++i)
        EXPECT_EQ(m.uvs[i].y, m.positions[i].z < 0 ? 0.0f : 1.0f);
}

TEST(Card, ReadsLeftToRightFromBothSides) {
    Mesh m = card(2, 1);
    int front = 0, back = 0;
    for (std::size_t t = 0; t < m.indices.size(); t += 3) {
        const std::uint32_t i[3] = {m.indices[t], m.indices[t + 1], m.indices[t + 2]};
        const Vec3 n = cross(m.positions[i[1]] - m.positions[i[0]], m.positions[i[2]] - m.positions[i[0]]);
        // A triangle seen edge-on would belong to neither side and could not be sorted below.
        ASSERT_NE(n.z, 0.0f);
        (n.z > 0 ? front : back)++;
        // Seen from the side the triangle faces, screen right is +x in front and -x behind, and
        // u must grow toward screen right.
        const float right = n.z > 0 ? 1.0f : -1.0f;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                // Each pair is met in both orders, and vertices with equal x are passed over.
                // Behind the card, x = 1 counts as left of x = -1, so its u must be the smaller
                // one.
                if (right * m.positions[i[a]].x < right * m.positions[i[b]].x) {
                    EXPECT_LT(m.uvs[i[a]].x, m.uvs[i[b]].x) << "triangle " << t / 3;
                }
            }
    }
    EXPECT_EQ(front, 2);
    EXPECT_EQ(back, 2);
}

}  // namespace
