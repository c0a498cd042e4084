/*
 * Generates indexed triangle meshes centred on the origin, with positions, normals and UVs kept in
 * step so that one index serves all three. The flat-sided shapes are put together from add_quad,
 * the capsule from rows of latitude, and the sphere by splitting an icosahedron again and again.
 * Triangles run counter-clockwise seen from outside.
 */
#include "engine/render/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <numbers>
#include <utility>

namespace engine {

using namespace filament::math;

namespace {

// One quad (a, b, c, d counter-clockwise seen from the front) with UVs top-left first.
void add_quad(Mesh& m, float3 a, float3 b, float3 c, float3 d, float3 n) {
    // Taken before the corners are pushed, since the indices count from it: a second quad has base
    // 4 and indices 4, 5, 6, 4, 6, 7.
    auto base = static_cast<std::uint32_t>(m.positions.size());
    for (float3 p : {a, b, c, d}) {
        m.positions.push_back(p);
        m.normals.push_back(n);
    }
    // Corner a is the bottom left and gets v = 1, d the top left and gets v = 0, so v grows
    // downwards.
    m.uvs.insert(m.uvs.end(), {float2{0, 1}, float2{1, 1}, float2{1, 0}, float2{0, 0}});
    m.indices.insert(m.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
}

float2 sphere_uv(float3 n) {
    // +Z falls on u = 0.5 and +X on 0.75; the seam is at -Z. The clamp below keeps asin from
    // returning NaN when rounding pushes n.y just past 1.
    float u = 0.5f + std::atan2(n.x, n.z) / (2 * std::numbers::pi_v<float>);
    float v = 0.5f - std::asin(std::clamp(n.y, -1.0f, 1.0f)) / std::numbers::pi_v<float>;
    return {u, v};
}

}  // namespace

Mesh cuboid(float x_length, float y_length, float z_length) {
    Mesh m;
    float x = x_length / 2, y = y_length / 2, z = z_length / 2;
    add_quad(m, {-x, -y, z}, {x, -y, z}, {x, y, z}, {-x, y, z}, {0, 0, 1});       // +Z
    add_quad(m, {x, -y, -z}, {-x, -y, -z}, {-x, y, -z}, {x, y, -z}, {0, 0, -1});  // -Z
    add_quad(m, {x, -y, z}, {x, -y, -z}, {x, y, -z}, {x, y, z}, {1, 0, 0});       // +X
    add_quad(m, {-x, -y, -z}, {-x, -y, z}, {-x, y, z}, {-x, y, -z}, {-1, 0, 0});  // -X
    add_quad(m, {-x, y, z}, {x, y, z}, {x, y, -z}, {-x, y, -z}, {0, 1, 0});       // +Y
    add_quad(m, {-x, -y, -z}, {x, -y, -z}, {x, -y, z}, {-x, -y, z}, {0, -1, 0});  // -Y
    return m;
}

Mesh plane(float half_x, float half_z) {
    Mesh m;
    // Seen from above, -Z is the picture's top.
    add_quad(m, {-half_x, 0, half_z}, {half_x, 0, half_z}, {half_x, 0, -half_z}, {-half_x, 0, -half_z}, {0, 1, 0});
    return m;
}

Mesh card(float width, float height) {
    Mesh m;
    const float x = width / 2, y = height / 2;
    add_quad(m, {-x, -y, 0}, {x, -y, 0}, {x, y, 0}, {-x, y, 0}, {0, 0, 1});
    // The back has its own corners, starting from its own left as seen from behind, so the picture
    // is not mirrored there.
    add_quad(m, {x, -y, 0}, {-x, -y, 0}, {-x, y, 0}, {x, y, 0}, {0, 0, -1});
    return m;
}

Mesh capsule(float radius, float half_length, std::uint32_t rings, std::uint32_t longitudes) {
    rings = std::max(rings, 2u);
    longitudes = std::max(longitudes, 3u);
    Mesh m;
    const float pi = std::numbers::pi_v<float>;
    // Latitude rows from the top pole to the bottom: `rings` rows per hemisphere, and the equator
    // row duplicated so that the cylinder part gets its own straight band.
    std::vector<std::pair<float, float>> rows;  // (latitude angle, y offset of the centre)
    // With rings = 2 the rows are at 90, 45 and 0 degrees here, then 0, -45 and -90 below: six in
    // all.
    for (std::uint32_t i = 0; i <= rings; ++i) rows.push_back({pi / 2 - (pi / 2) * i / rings, half_length});
    for (std::uint32_t i = 0; i <= rings; ++i) rows.push_back({-(pi / 2) * i / rings, -half_length});
    const float total = 2 * half_length + pi * radius;  // arc length pole to pole, for v
    float along = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        auto [lat, cy] = rows[r];
        if (r > 0) {
            auto [plat, pcy] = rows[r - 1];
            // Between the two equator rows the latitude stays the same, so only the cylinder's 2 *
            // half_length is added. With radius 1 and half_length 1 the total is about 5.14, and
            // those rows get v of about 0.31 and 0.69.
            along += std::abs(plat - lat) * radius + std::abs(pcy - cy);
        }
        // Runs one past the last longitude: the extra column repeats the first one's place with u
        // = 1, so the texture does not run backwards across the seam.
        for (std::uint32_t j = 0; j <= longitudes; ++j) {
            float lon = 2 * pi * j / longitudes;
            float3 n{std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon)};
            m.positions.push_back(n * radius + float3{0, cy, 0});
            m.normals.push_back(n);
            m.uvs.push_back({float(j) / longitudes, total > 0 ? along / total : 0});
        }
    }
    const std::uint32_t stride = longitudes + 1;
    for (std::uint32_t r = 0; r + 1 < rows.size(); ++r)
        for (std::uint32_t j = 0; j < longitudes; ++j) {
            // a and b are neighbours in one row, c and d the points below them. With 3 longitudes
            // the stride is 4, so r = 1, j = 2 gives 6, 7, 10, 11.
            std::uint32_t a = r * stride + j, b = a + 1, c = a + stride, d = c + 1;
            m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
        }
    return m;
}

Mesh icosphere(float radius, std::uint32_t subdivisions) {
    // Each pass multiplies the triangles by four, so the cap of 8 means at most 20 * 4^8 =
    // 1,310,720.
    subdivisions = std::min(subdivisions, 8u);
    const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
    std::vector<float3> v = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                             {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    for (auto& p : v) p = normalize(p);
    std::vector<std::uint32_t> f = {0, 11, 5, 0, 5, 1, 0, 1, 7, 0, 7, 10, 0, 10, 11, 1, 5, 9, 5, 11, 4,
                                    11, 10, 2, 10, 7, 6, 7, 1, 8, 3, 9, 4, 3, 4, 2, 3, 2, 6, 3, 6, 8,
                                    3, 8, 9, 4, 9, 5, 2, 4, 11, 6, 2, 10, 8, 6, 7, 9, 8, 1};
    for (std::uint32_t s = 0; s < subdivisions; ++s) {
        // Maps an edge to the vertex at its middle, so that the two triangles sharing the edge
        // share the new vertex too. The smaller index goes in the key's high half, which makes (3,
        // 7) and (7, 3) the same edge. The first pass adds 30 vertices to the 12.
        std::unordered_map<std::uint64_t, std::uint32_t> mid;
        mid.reserve(f.size() * 2);
        auto midpoint = [&](std::uint32_t a, std::uint32_t b) {
            auto [x, y] = std::minmax(a, b);
            auto [it, fresh] = mid.try_emplace((std::uint64_t{x} << 32) | y, static_cast<std::uint32_t>(v.size()));
            if (fresh) v.push_back(normalize((v[a] + v[b]) * 0.5f));
            return it->second;
        };
        std::vector<std::uint32_t> next;
        next.reserve(f.size() * 4);
        for (std::size_t i = 0; i < f.size(); i += 3) {
            std::uint32_t a = f[i], b = f[i + 1], c = f[i + 2];
            std::uint32_t ab = midpoint(a, b), bc = midpoint(b, c), ca = midpoint(c, a);
            // Three corner triangles and the middle one, each wound like its parent.
            next.insert(next.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
        }
        f = std::move(next);
    }
    Mesh m;
    // The points are still on the unit sphere here, so they serve as normals before being scaled
    // by the radius.
    m.normals = v;
    for (auto& p : v) {
        m.positions.push_back(p * radius);
        m.uvs.push_back(sphere_uv(p));
    }
    m.indices = std::move(f);
    return m;
}

}  // namespace engine
