#pragma once

// Components and resources that describe what is drawn. The renderer reads them once per frame
// (after Update) and mirrors them into its own objects; nothing here refers to those objects.
//
// An entity is drawn when it has `Transform`, `Mesh3d` and `MeshMaterial3d`, is visible (see
// `Visibility`) and shares a render layer with an active camera. Parent/child links
// (engine/core/hierarchy.hpp) compose transforms and visibility from the roots down.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/entity.hpp"
#include "engine/math.hpp"
#include "engine/render/assets.hpp"
#include "engine/render/material.hpp"
#include "engine/render/mesh.hpp"

namespace engine {

class World;

struct Transform {
    Vec3 translation{0, 0, 0};
    Quat rotation{1, 0, 0, 0};  // w, x, y, z: identity
    Vec3 scale{1, 1, 1};

    static Transform from_xyz(float x, float y, float z) { return Transform{{x, y, z}}; }
    // Keeps the translation; turns -Z toward `target` with +Y near `up`.
    Transform looking_at(Vec3 target, Vec3 up = {0, 1, 0}) const;
    Transform with_rotation(Quat r) const { Transform t = *this; t.rotation = r; return t; }
    Transform with_scale(Vec3 s) const { Transform t = *this; t.scale = s; return t; }
    Mat4 matrix() const;
    Vec3 forward() const;  // rotation applied to -Z
};

// Inherited (the default) follows the parent (visible for a root); Hidden hides the entity and its
// descendants that inherit; Visible shows it whatever the parent says.
enum class Visibility : std::uint8_t { Inherited, Visible, Hidden };

// Up to 8 layers, one bit each (layer numbers are taken modulo 8); an entity without this
// component is on layer 0.
struct RenderLayers {
    std::uint8_t mask = 1;

    static RenderLayers layer(unsigned n) { return {static_cast<std::uint8_t>(1u << (n & 7u))}; }
    RenderLayers with(unsigned n) const { return {static_cast<std::uint8_t>(mask | (1u << (n & 7u)))}; }
};

struct Mesh3d {
    Handle<Mesh> mesh;
};

struct MeshMaterial3d {
    Handle<StandardMaterial> material;
};

// A perspective camera at its entity's transform, looking along -Z. Cameras draw in ascending
// `order` (ties: spawn order); one with a `target` draws into that render-target image instead of the
// window, without post-processing, so the picture can be sampled by materials. Every camera
// exposes for daylight, EV100 9.7, as physically based engines do by default. The window's views
// tone-map with a luma Reinhard curve, which keeps the hue of lit colours; unlit colours (pictures,
// lines, labels) are display colours and come out of it unchanged.
struct Camera {
    std::int32_t order = 0;
    bool active = true;
    std::uint8_t layers = 1;  // render layers it sees
    std::optional<Handle<Image>> target;
    bool invert_culling = false;  // for mirrored views
    bool mirror_x = false;        // the picture flipped left to right, as a mirror shows it (with invert_culling)
    float fov_y = 0.785398163f;   // 45 degrees
    float near = 0.1f;
    float far = 1000.0f;
    Color clear_color = Color::srgb(0.16f, 0.18f, 0.2f);
};

// Shines along its entity's forward (-Z). With `shadows` it casts shadow maps (no contact
// shadows); the biases keep surfaces from shadowing themselves.
struct DirectionalLight {
    Color color = Color::linear(1, 1, 1);
    float illuminance = 10000.0f;  // lux
    bool shadows = false;
    float shadow_depth_bias = 0.02f;  // metres, away from the light
    float shadow_normal_bias = 1.8f;  // shadow-map texels, along the surface normal
};

// Resource: light from every direction, `brightness` in cd/m² (nits): a uniform sky of that
// luminance, whose illuminance on a surface open to all of it is π times as many lux (450 nits
// give some 1,400 lux, a tenth of a 12,000 lux sun). Diffuse and specular surfaces both take it.
struct AmbientLight {
    Color color = Color::linear(1, 1, 1);
    float brightness = 80.0f;
};

// World-space text drawn in the entity's XY plane, facing +Z, centred on its origin, from the
// default font. A font size of 1 is `line_height_per_size` metres of line height: at size 22 a
// line is 10 cm high, 24 characters of a file name about 1.2 m wide, and it still reads 5 m away.
struct TextLabel {
    static constexpr float line_height_per_size = 0.0045f;

    std::string text;
    float font_size = 22.0f;
    Color color = Color::linear(1, 1, 1);
};

// Resource: immediate-mode lines for the current frame only; cleared after it is drawn. Colours
// may be translucent (straight alpha, blended over the scene). Switched off, it takes and draws
// nothing.
struct Lines {
    struct Vertex {
        Vec3 position;
        Color color;
    };
    std::vector<Vertex> vertices;  // pairs
    bool enabled = true;

    void line(Vec3 from, Vec3 to, Color color) {
        if (!enabled) return;
        vertices.push_back({from, color});
        vertices.push_back({to, color});
    }
    void clear() { vertices.clear(); }
};

// The world matrix of an entity through its parents (identity parts for missing transforms).
Mat4 global_transform(const World& world, Entity entity);

}  // namespace engine
