#pragma once
// The meshes that every world object and peer avatar of one kind shares.

#include <engine/render/assets.hpp>
#include <engine/render/mesh.hpp>

namespace engine {
class World;
}

namespace world::objects {

// Each mesh is centred on its own origin.
struct SharedAssets {
    engine::Handle<engine::Mesh> cuboid;   // 1 x 1 x 1 m: boxes, file and link panels, scaled per object
    engine::Handle<engine::Mesh> plane;    // 1 x 1 m facing +Y: flat objects
    engine::Handle<engine::Mesh> capsule;  // radius 0.25, straight part 0.8, 1.3 m tall: peer bodies
    engine::Handle<engine::Mesh> sphere;   // radius 0.18: peer heads
};

// Start-up: adds the four meshes, inserts `SharedAssets` and the empty object-visual resources.
void setup_shared_assets(engine::World& world);

}  // namespace world::objects
