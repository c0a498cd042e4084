/*
 * Builds each shared mesh once at start-up and keeps the handles in a resource; sync_objects reads
 * that resource and ObjectVisuals, so this has to run before it.
 */
#include "world/objects/shared_assets.hpp"

#include "world/objects/visuals.hpp"

#include <engine/core/world.hpp>

namespace world::objects {

void setup_shared_assets(engine::World& world) {
    auto& meshes = world.resource_mut<engine::Assets<engine::Mesh>>();
    SharedAssets assets;
    assets.cuboid = meshes.add(engine::cuboid(1.0f, 1.0f, 1.0f));
    // The arguments are half sizes, giving the 1 x 1 m that panel_of scales by width and height.
    assets.plane = meshes.add(engine::plane(0.5f, 0.5f));
    // 8 latitude rows per half and 32 around: 16 along the whole capsule.
    assets.capsule = meshes.add(engine::capsule(0.25f, 0.4f, 8, 32));
    assets.sphere = meshes.add(engine::icosphere(0.18f, 5));
    world.insert_resource(assets);
    world.init_resource<ObjectVisuals>();
    world.init_resource<ImageMaterials>();
}

}  // namespace world::objects
