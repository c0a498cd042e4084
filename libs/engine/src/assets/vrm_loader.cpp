/*
 * Registers the VRM parser with the asset server and, in Update, turns the entries gathered in
 * `VrmReport` into `VrmReady` components and failed assets.
 */
#include "engine/assets/asset_server.hpp"
#include "engine/assets/vrm.hpp"

#include "engine/core/app.hpp"
#include "engine/core/world.hpp"

namespace engine {

void VrmLoaderPlugin::build(App& app) {
    World& world = app.world();
    // Keeps a server that is already there, with its root and loaders.
    if (!world.try_resource<AssetServer>()) app.insert_resource(AssetServer{});
    world.resource_mut<AssetServer>().add_loader<VrmModel>(
        ".vrm", limits.max_file_bytes,
        [limits = limits](std::span<const std::uint8_t> bytes) { return parse_vrm(bytes, limits); });
    app.init_resource<VrmReport>();
    app.add_systems(Schedule::Update, apply_vrm_reports);
}

void apply_vrm_reports(World& world) {
    VrmReport* report = world.try_resource_mut<VrmReport>();
    if (!report || (report->ready.empty() && report->failed.empty())) return;
    // The entity may have been despawned or lost its model since it was reported.
    for (Entity e : report->ready)
        if (world.alive(e) && world.has<VrmInstance>(e) && !world.has<VrmReady>(e)) world.insert(e, VrmReady{});
    if (AssetServer* server = world.try_resource_mut<AssetServer>())
        for (auto& [id, reason] : report->failed) server->fail(Handle<VrmModel>{id}, std::move(reason));
    // Emptied so that each report is applied once.
    report->ready.clear();
    report->failed.clear();
}

}  // namespace engine
