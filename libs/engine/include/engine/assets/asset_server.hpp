#pragma once

// The asset server: loads files named by asset paths (relative to a settable root) off the frame
// thread and turns their bytes into assets through loaders registered by file extension.
//
//     auto& server = world.resource_mut<engine::AssetServer>();
//     engine::Handle<engine::VrmModel> h = server.load<engine::VrmModel>("vrm/abc.vrm");
//     ...                                   // later frames
//     if (server.load_state(h) == engine::LoadState::Loaded) use(*server.get(h));
//
// A handle names one load; loading the same path again while it loads or after it loaded gives
// the same handle, after a failure a fresh one. Reading and parsing run on the server's worker
// threads; results are taken in by `update()` (the `AssetPlugin` runs it at the start of every
// frame), so states change only between systems. A loader gets the whole file and must treat it as
// hostile: the server checks only the size against the loader's limit, before reading.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "engine/render/assets.hpp"

namespace engine {

class App;

enum class LoadState : std::uint8_t { Loading, Loaded, Failed };

class AssetServer {
public:
    // Runs one job somewhere other than the frame thread. Tests pass one that queues jobs and runs
    // them when told.
    using Executor = std::function<void(std::function<void()>)>;
    using Parse = std::function<std::expected<std::shared_ptr<const void>, std::string>(std::span<const std::uint8_t>)>;

    // Two worker threads of its own.
    AssetServer();
    explicit AssetServer(Executor executor);
    AssetServer(AssetServer&&) noexcept;
    AssetServer& operator=(AssetServer&&) noexcept;
    ~AssetServer();

    void set_root(std::filesystem::path root);
    const std::filesystem::path& root() const;

    // Files ending in `extension` (".vrm") become assets of type T. A file larger than `max_bytes`
    // fails without being read.
    template <class T>
    void add_loader(std::string extension, std::size_t max_bytes,
                    std::function<std::expected<T, std::string>(std::span<const std::uint8_t>)> parse) {
        add_loader_untyped(std::move(extension), max_bytes, typeid(T),
                           [parse = std::move(parse)](std::span<const std::uint8_t> bytes)
                               -> std::expected<std::shared_ptr<const void>, std::string> {
                               auto asset = parse(bytes);
                               if (!asset) return std::unexpected(std::move(asset.error()));
                               return std::shared_ptr<const void>(std::make_shared<const T>(std::move(*asset)));
                           });
    }

    // Starts loading `path` (relative to the root, no ".." parts) unless it is loading or loaded.
    // A path that is absolute, climbs out of the root or has no loader for T fails at once.
    template <class T>
    Handle<T> load(std::string_view path) {
        return Handle<T>{load_untyped(path, typeid(T))};
    }

    template <class T>
    LoadState load_state(Handle<T> h) const { return load_state_untyped(h.id); }
    template <class T>
    std::shared_ptr<const T> get(Handle<T> h) const { return std::static_pointer_cast<const T>(get_untyped(h.id)); }
    // Why the load failed; empty unless it did.
    template <class T>
    std::string error(Handle<T> h) const { return error_untyped(h.id); }
    // Marks a loaded asset failed, for users that find it unusable later (the renderer).
    template <class T>
    void fail(Handle<T> h, std::string reason) { fail_untyped(h.id, std::move(reason)); }

    // Takes in the finished loads; returns how many.
    std::size_t update();

private:
    struct Impl;
    void add_loader_untyped(std::string extension, std::size_t max_bytes, std::type_index type, Parse parse);
    std::uint32_t load_untyped(std::string_view path, std::type_index type);
    LoadState load_state_untyped(std::uint32_t id) const;
    std::shared_ptr<const void> get_untyped(std::uint32_t id) const;
    std::string error_untyped(std::uint32_t id) const;
    void fail_untyped(std::uint32_t id, std::string reason);

    std::unique_ptr<Impl> impl_;
};

// Inserts `AssetServer` with `root` and takes in finished loads at the start of every frame.
struct AssetPlugin {
    std::filesystem::path root = "assets";
    void build(App& app);
};

void update_assets(class World& world);

}  // namespace engine
