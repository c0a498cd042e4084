/*
 * Loads asset files through an executor and hands them out by numeric id. A request reserves a
 * slot, and a job then reads and parses the file; the job touches no slot and only leaves its
 * result in a mutex-guarded inbox. `update` moves those results into the slots, so a finished load
 * still reads as Loading until `update` has run, which the plugin schedules in Update. Slots are
 * appended and never erased, so an id keeps its meaning for the server's life. The slots have no
 * lock of their own: requests, queries and `update` must not overlap across threads.
 */
#include "engine/assets/asset_server.hpp"

#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "engine/core/app.hpp"
#include "engine/core/world.hpp"

namespace engine {

namespace {

// A fixed pool, so that many loads at once queue up instead of starting a thread each.
class Workers {
public:
    explicit Workers(unsigned count) {
        for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
    }
    ~Workers() {
        {
            // Set under the mutex, or a worker that has just tested the condition but is not yet
            // asleep could miss the wake-up and the join would hang.
            std::lock_guard lock(mutex_);
            stop_ = true;
            jobs_.clear();  // loads nobody will take in any more
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
                // Stopping wins over queued work; a job already running still finishes before the
                // destructor's join returns.
                if (stop_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs unlocked, so other workers can take jobs meanwhile and a job may itself post.
            job();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// A relative path that stays inside the root: no root name, no "..".
bool inside_root(const std::filesystem::path& p) {
    if (p.empty() || p.has_root_path()) return false;
    // Parts are compared without resolving them, so "a/../b.vrm" is refused too, although it would
    // end inside the root.
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}

std::expected<std::vector<std::uint8_t>, std::string> read_bounded(const std::filesystem::path& file, std::size_t max_bytes) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::unexpected("no such file: " + file.string());
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return std::unexpected("cannot read " + file.string() + ": " + ec.message());
    // Tested before the buffer is allocated; a file of exactly `max_bytes` passes.
    if (size > max_bytes)
        return std::unexpected("file too large: " + std::to_string(size) + " bytes (at most " + std::to_string(max_bytes) + ")");
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes(size);
    // The file may grow while we read it: read no more than was measured.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size)) || std::size_t(in.gcount()) != size)
        return std::unexpected("cannot read " + file.string());
    return bytes;
}

}  // namespace

struct AssetServer::Impl {
    struct Loader {
        std::size_t max_bytes;
        std::type_index type;
        Parse parse;
    };
    struct Slot {
        std::string path;
        LoadState state = LoadState::Loading;
        std::shared_ptr<const void> asset;
        std::string error;
    };
    struct Result {
        std::uint32_t id;
        std::expected<std::shared_ptr<const void>, std::string> asset;
    };
    // Shared with the jobs, which may still run when the server has gone.
    struct Inbox {
        std::mutex mutex;
        std::vector<Result> results;
    };

    std::filesystem::path root = "assets";
    std::map<std::string, Loader, std::less<>> loaders;  // by extension
    std::vector<Slot> slots;
    std::unordered_map<std::string, std::uint32_t> by_path;
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    Executor executor;
    std::unique_ptr<Workers> workers;

    // Even a refused request gets an id, so the caller can ask for its state and reason. The path
    // is not entered in `by_path`, so asking again yields another id.
    std::uint32_t fail_now(std::string path, std::string why) {
        slots.push_back(Slot{std::move(path), LoadState::Failed, nullptr, std::move(why)});
        return std::uint32_t(slots.size() - 1);
    }
};

AssetServer::AssetServer() : impl_(std::make_unique<Impl>()) {
    impl_->workers = std::make_unique<Workers>(2);
    // The raw pointer survives a move of the server, because only ownership of the Impl changes
    // hands and the pool stays at its address.
    impl_->executor = [w = impl_->workers.get()](std::function<void()> job) { w->post(std::move(job)); };
}

AssetServer::AssetServer(Executor executor) : impl_(std::make_unique<Impl>()) { impl_->executor = std::move(executor); }

AssetServer::AssetServer(AssetServer&&) noexcept = default;
AssetServer& AssetServer::operator=(AssetServer&&) noexcept = default;
AssetServer::~AssetServer() = default;

void AssetServer::set_root(std::filesystem::path root) { impl_->root = std::move(root); }
const std::filesystem::path& AssetServer::root() const { return impl_->root; }

void AssetServer::add_loader_untyped(std::string extension, std::size_t max_bytes, std::type_index type, Parse parse) {
    impl_->loaders.insert_or_assign(std::move(extension), Impl::Loader{max_bytes, type, std::move(parse)});
}

std::uint32_t AssetServer::load_untyped(std::string_view path_text, std::type_index type) {
    Impl& s = *impl_;
    std::string key(path_text);
    // A path that is loading or loaded shares its id. A failed one is tried again in a new slot:
    // if id 3 failed and 7 slots exist, the retry gets id 7, while id 3 keeps its error.
    if (auto it = s.by_path.find(key); it != s.by_path.end() && s.slots[it->second].state != LoadState::Failed)
        return it->second;
    const std::filesystem::path path(key);
    if (!inside_root(path)) return s.fail_now(key, "asset path outside the root: " + key);
    // The key is the last extension with its dot, case kept: "a.b.vrm" looks up ".vrm", and
    // "a.VRM" does not match it.
    auto loader = s.loaders.find(path.extension().string());
    if (loader == s.loaders.end() || loader->second.type != type) return s.fail_now(key, "no loader for " + key);

    s.slots.push_back(Impl::Slot{key, LoadState::Loading, nullptr, {}});
    const auto id = std::uint32_t(s.slots.size() - 1);
    s.by_path[key] = id;
    // The job holds copies and the shared inbox, never the server, so a later change of root or
    // loader does not affect it. The slot already exists here, so an executor that runs the job
    // immediately works as well.
    s.executor([inbox = s.inbox, id, file = s.root / path, max = loader->second.max_bytes, parse = loader->second.parse] {
        Impl::Result result{id, std::unexpected(std::string())};
        auto bytes = read_bounded(file, max);
        if (!bytes) {
            result.asset = std::unexpected(std::move(bytes.error()));
        } else {
            try {
                result.asset = parse(*bytes);
            } catch (const std::exception& e) {
                result.asset = std::unexpected(std::string(e.what()));
            }
        }
        std::lock_guard lock(inbox->mutex);
        inbox->results.push_back(std::move(result));
    });
    return id;
}

std::size_t AssetServer::update() {
    std::vector<Impl::Result> done;
    {
        std::lock_guard lock(impl_->inbox->mutex);
        done.swap(impl_->inbox->results);
    }
    for (auto& r : done) {
        Impl::Slot& slot = impl_->slots[r.id];
        // A load that `fail_untyped` ended while it was in flight stays failed; its late result is
        // dropped but still counted in the return value.
        if (slot.state != LoadState::Loading) continue;
        if (r.asset) {
            slot.state = LoadState::Loaded;
            slot.asset = std::move(*r.asset);
        } else {
            slot.state = LoadState::Failed;
            slot.error = std::move(r.asset.error());
        }
    }
    return done.size();
}

LoadState AssetServer::load_state_untyped(std::uint32_t id) const {
    // An id past the end, such as a null handle's, reads as Failed rather than Loading, so nobody
    // waits for it.
    return id < impl_->slots.size() ? impl_->slots[id].state : LoadState::Failed;
}

std::shared_ptr<const void> AssetServer::get_untyped(std::uint32_t id) const {
    return id < impl_->slots.size() ? impl_->slots[id].asset : nullptr;
}

std::string AssetServer::error_untyped(std::uint32_t id) const {
    if (id >= impl_->slots.size()) return "unknown asset";
    return impl_->slots[id].error;
}

void AssetServer::fail_untyped(std::uint32_t id, std::string reason) {
    if (id >= impl_->slots.size()) return;
    Impl::Slot& slot = impl_->slots[id];
    slot.state = LoadState::Failed;
    // Drops only the server's reference; whoever already holds the pointer keeps the asset alive.
    slot.asset.reset();
    slot.error = std::move(reason);
}

void update_assets(World& world) {
    if (AssetServer* server = world.try_resource_mut<AssetServer>()) server->update();
}

void AssetPlugin::build(App& app) {
    AssetServer server;
    server.set_root(root);
    app.insert_resource(std::move(server));
    app.add_systems(Schedule::Update, update_assets);
}

}  // namespace engine
