#pragma once

// Triangle meshes on the CPU side, and the four shape builders. Every builder centres the shape on
// its origin, gives outward normals, counter-clockwise front faces and UVs with v growing downward
// across the image (top row of a picture at v = 0).

#include <cstdint>
#include <vector>

#include "engine/math.hpp"

namespace engine {

struct Mesh {
    std::vector<Vec3> positions;
    std::vector<Vec3> normals;
    std::vector<Vec2> uvs;
    std::vector<std::uint32_t> indices;  // triangles
};

// A box of the given full sizes along x, y and z.
Mesh cuboid(float x_length, float y_length, float z_length);
// A flat square or rectangle in the XZ plane facing +Y, of half-sizes hx and hz.
Mesh plane(float half_x, float half_z);
// A capsule along Y: a cylinder of `half_length` each side of the origin capped by hemispheres.
Mesh capsule(float radius, float half_length, std::uint32_t rings = 8, std::uint32_t longitudes = 24);
// A sphere from an icosahedron subdivided `subdivisions` times (0 gives the icosahedron).
// More than 8 subdivisions is clamped to 8 (over 1.3 million triangles).
Mesh icosphere(float radius, std::uint32_t subdivisions);
// A card in the XY plane of the given full sizes, for text: a front facing +Z and a back facing -Z,
// each with its UVs running left to right as seen from its own side, so the picture reads the
// right way round from both.
Mesh card(float width, float height);

}  // namespace engine
