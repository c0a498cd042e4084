/*
 * Starts the network and content services, builds the engine app around them and runs the frame
 * loop, whose result decides the exit status. The services are spawned before the app exists and
 * then moved into resources, through which systems can reach them. The shared resources and the
 * app state go in before the feature plug-ins, and a name given at the start also requests the
 * first state change.
 */
#include "windowed.hpp"

#include "app_state.hpp"
#include "net/plugin.hpp"
#include "net/state.hpp"
#include "startup.hpp"
#include "startup/dirs.hpp"
#include "startup/font.hpp"
#include "startup/screenshot.hpp"
#include "vrm/plugin.hpp"
#include "ui/plugin.hpp"
#include "world/mirror/state.hpp"
#include "world/plugin.hpp"

#include <engine/assets/vrm.hpp>
#include <engine/core/app.hpp>
#include <engine/log.hpp>
#include <engine/plugins.hpp>
#include <engine/window.hpp>

#include <cstdio>
#include <filesystem>
#include <system_error>

int run_windowed(const client_core::config::ClientConfig& config, const WindowedOptions& options) {
    std::optional<client_core::net::client::ConnectOptions> connect;
    if (options.name) connect = connect_options(config.server, *options.name);
    auto net = client_core::net::client::NetHandle::spawn(connect);
    auto content = client_core::content::ContentService::spawn(config.http_base());

    const std::filesystem::path root = startup::asset_root();
    // The error_code overload reports a failure without throwing. The result is kept until the
    // default plug-ins are in, because there is no app to log through yet.
    std::error_code vrm_dir_error;
    std::filesystem::create_directories(root / "vrm", vrm_dir_error);

    engine::App app;
    engine::DefaultPlugins plugins;
    plugins.assets.root = root;
    plugins.log.filter = "info,gpu=error,shader=warn,locale=off";
    plugins.window.window = engine::WindowSettings{"Tevra SNS", 1280, 720};
    app.add_plugin(plugins);
    // The client goes on without it: no model can be cached, so peers keep their capsules.
    if (vrm_dir_error)
        engine::log_warn(app.world(), "cannot create the VRM cache folder " + (root / "vrm").string() + ": " + vrm_dir_error.message());

    // Before `::` a name is looked up among namespaces and types only, so `net::` still means the
    // namespace although the local handle is called `net` too.
    net::NetState state;
    state.server_url = config.server;
    app.insert_resource(net::ClientConfig{config})
        .insert_resource(std::move(state))
        .insert_resource(net::SpaceStore{})
        .insert_resource(net::ContentCache{})
        .insert_resource(net::PendingPlacements{})
        .insert_resource(net::NetHandle{std::move(net)})
        .insert_resource(net::ContentService{std::move(content)});
    app.init_state<AppState>();
    app.add_systems(engine::Schedule::Startup, startup::install_default_font);
    app.add_plugin(engine::TabNavigationPlugin{}).add_plugin(net::NetPlugin{}).add_plugin(world::WorldPlugin{});
    app.add_plugin(ui::UiPlugin{});
    app.add_plugin(engine::VrmLoaderPlugin{}).add_plugin(vrm::VrmPlugin{});
    app.insert_resource(world::mirror::MirrorState{options.mirror});
    if (options.screenshot) {
        app.insert_resource(startup::ScreenshotRequest{*options.screenshot, 0});
        app.add_systems(engine::Schedule::Update, startup::take_screenshot);
    }
    // The connect options already went to the network service at its spawn; this makes the app
    // state agree. It has to come after `init_state`.
    if (options.name) app.world().resource_mut<engine::NextState<AppState>>().set(AppState::Connecting);

    auto status = engine::run_window_loop(app);
    if (!status) {
        std::fprintf(stderr, "tevra-client: %s\n", status.error().c_str());
        return 1;
    }
    return 0;
}
