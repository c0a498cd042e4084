#pragma once

// What the renderer's GPU objects take from the OpenGL driver's handle pools, a budget that keeps
// them within those pools, and objects shared between users with equal contents.
//
// Filament 1.9's OpenGL driver takes the handle of every buffer, texture, material instance and
// render primitive from one of three fixed pools and never checks for an empty one: the next
// create writes through a wild pointer and the process crashes. Measured with the Debian build
// (each kind created until the driver crashed, then two kinds together to see which share a pool):
//   small   8,192 handles: buffer objects, index buffers, sampler groups
//   medium 10,240 handles: render primitives, uniform buffers
//   large  about 5,950:    textures, vertex buffers, render targets
// A pool gets a handle back only when the driver thread runs its destroy command, so what was let
// go counts as held until the driver has caught up with the commands issued so far. And every
// create is queued in a command buffer of fixed size, which a burst of thousands in one frame
// overflows: the budget also bounds what one frame makes, and the rest waits for later frames.
//
// Use:
//   PoolBudget budget(limit, per_frame);
//   PoolCharge charge = budget.take(pool_use::texture);   // empty when it would not fit
//   if (!charge) return;                                   // left undrawn
//   ... create the texture; keep `charge` beside it; dropping the charge gives the handle back.
//   budget.driver_caught_up();                             // once the last frame's fence signalled

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace engine {

// Handles, by pool.
struct PoolUse {
    std::uint32_t small = 0, medium = 0, large = 0;

    constexpr PoolUse& operator+=(PoolUse o) {
        small += o.small;
        medium += o.medium;
        large += o.large;
        return *this;
    }
    friend constexpr PoolUse operator+(PoolUse a, PoolUse b) { return a += b; }
    friend constexpr PoolUse operator*(std::uint32_t n, PoolUse u) { return {n * u.small, n * u.medium, n * u.large}; }
    friend bool operator==(PoolUse, PoolUse) = default;
    // Whether every pool of `o` is within this one's.
    constexpr bool covers(PoolUse o) const { return o.small <= small && o.medium <= medium && o.large <= large; }
};

// What one object of each kind takes.
namespace pool_use {
inline constexpr PoolUse texture{0, 0, 1};
inline constexpr PoolUse render_target{0, 0, 1};
inline constexpr PoolUse index_buffer{1, 0, 0};
// A vertex buffer with one buffer object for each of its `buffers`.
constexpr PoolUse vertex_buffer(std::uint32_t buffers) { return {buffers, 0, 1}; }
// An instance of a material with parameters and a sampler: a uniform buffer and a sampler group.
// (A material with neither, such as the lines', takes nothing.)
inline constexpr PoolUse material_instance{1, 1, 0};
// A renderable: a render primitive for each of its primitives.
constexpr PoolUse renderable(std::uint32_t primitives) { return {0, primitives, 0}; }
// A mesh as the renderer uploads it: positions, tangent frames and UVs, and its indices.
inline constexpr PoolUse mesh = vertex_buffer(3) + index_buffer;
}  // namespace pool_use

class PoolCharge;

// Counts the handles the renderer's objects hold against a limit per pool. Not thread-safe: it
// belongs to the thread that talks to Filament.
class PoolBudget {
public:
    // At most `per_frame` handles are made between two calls of `driver_caught_up` (or one object
    // of any size, when it is the first).
    PoolBudget(PoolUse limit, std::uint32_t per_frame) : limit_(limit), per_frame_(per_frame) {}
    PoolBudget(const PoolBudget&) = delete;
    PoolBudget& operator=(const PoolBudget&) = delete;

    // Whether `use` more would stay within the limit, counting what was given back but is not in
    // the pools yet.
    bool fits(PoolUse use) const { return limit_.covers(held_ + returning_ + use); }
    // `fits` (a refusal is noted when not) and within what this frame may still make (what is
    // not is left for a later frame).
    bool admits(PoolUse use) {
        if (!fits(use)) {
            refused_ = true;
            return false;
        }
        return made_ == 0 || made_ + use.small + use.medium + use.large <= per_frame_;
    }
    // A charge for `use` when it fits; otherwise an empty one, and the refusal is noted.
    PoolCharge take(PoolUse use);
    // The driver thread has run every command issued before now: what was given back is free.
    void driver_caught_up() {
        returning_ = {};
        made_ = 0;
    }

    PoolUse limit() const { return limit_; }
    PoolUse held() const { return held_; }            // charged and not given back
    PoolUse returning() const { return returning_; }  // given back, not yet in the pools
    // True the first time it is asked after a refusal, never again: one report per run.
    bool first_refusal();

private:
    friend class PoolCharge;
    void give_back(PoolUse use) {
        held_ = {held_.small - use.small, held_.medium - use.medium, held_.large - use.large};
        returning_ += use;
    }

    PoolUse limit_, held_, returning_;
    std::uint32_t per_frame_ = 0, made_ = 0;
    bool refused_ = false, reported_ = false;
};

// Handles held in a budget, given back when the charge is dropped or assigned over. Move-only;
// must not outlive its budget. Empty when default-made or refused.
class PoolCharge {
public:
    PoolCharge() = default;
    PoolCharge(PoolCharge&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), use_(std::exchange(other.use_, {})) {}
    PoolCharge& operator=(PoolCharge&& other) noexcept {
        if (this != &other) {
            reset();
            budget_ = std::exchange(other.budget_, nullptr);
            use_ = std::exchange(other.use_, {});
        }
        return *this;
    }
    ~PoolCharge() { reset(); }

    explicit operator bool() const { return budget_ != nullptr; }
    PoolUse use() const { return use_; }
    void reset() {
        if (budget_) std::exchange(budget_, nullptr)->give_back(std::exchange(use_, {}));
    }

private:
    friend class PoolBudget;
    PoolCharge(PoolBudget& budget, PoolUse use) : budget_(&budget), use_(use) {}

    PoolBudget* budget_ = nullptr;
    PoolUse use_;
};

inline PoolCharge PoolBudget::take(PoolUse use) {
    if (!admits(use)) return {};
    held_ += use;
    made_ += use.small + use.medium + use.large;
    return PoolCharge(*this, use);
}

inline bool PoolBudget::first_refusal() {
    if (!refused_ || reported_) return false;
    reported_ = true;
    return true;
}

// Objects shared by every user with an equal key. The first `acquire` of a key makes its object;
// each `Ref` keeps it; `collect` drops the objects whose last reference went since the last
// collect, so a user that lets go of a key and takes it again in between keeps the same object.
// A `Ref` must not outlive its store.
template <class Key, class Object, class Hash = std::hash<Key>>
class SharedObjects {
    struct Entry {
        Object object;
        std::uint32_t users = 0;
    };
    // Elements of an unordered_map stay where they are while others come and go.
    using Node = std::pair<const Key, Entry>;

public:
    class Ref {
    public:
        Ref() = default;
        Ref(Ref&& other) noexcept : store_(std::exchange(other.store_, nullptr)), node_(other.node_) {}
        Ref& operator=(Ref&& other) noexcept {
            if (this != &other) {
                reset();
                store_ = std::exchange(other.store_, nullptr);
                node_ = other.node_;
            }
            return *this;
        }
        ~Ref() { reset(); }

        explicit operator bool() const { return store_ != nullptr; }
        const Key& key() const { return node_->first; }
        Object& operator*() const { return node_->second.object; }
        Object* operator->() const { return &node_->second.object; }
        void reset() {
            if (store_) std::exchange(store_, nullptr)->release(*node_);
        }

    private:
        friend class SharedObjects;
        Ref(SharedObjects& store, Node& node) : store_(&store), node_(&node) { ++node.second.users; }

        SharedObjects* store_ = nullptr;
        Node* node_ = nullptr;
    };

    SharedObjects() = default;
    SharedObjects(const SharedObjects&) = delete;
    SharedObjects& operator=(const SharedObjects&) = delete;

    bool contains(const Key& key) const { return entries_.contains(key); }
    // A reference to the object of `key`, made by `make()` (an `std::optional<Object>`) when there
    // is none yet; an empty reference when `make` gives nothing.
    template <class Make>
    Ref acquire(const Key& key, Make&& make) {
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            std::optional<Object> made = make();
            if (!made) return {};
            it = entries_.emplace(key, Entry{std::move(*made), 0}).first;
        }
        return Ref(*this, *it);
    }
    // Drops the objects nobody refers to any more.
    void collect() {
        for (const Key& key : unused_)
            if (auto it = entries_.find(key); it != entries_.end() && it->second.users == 0) entries_.erase(it);
        unused_.clear();
    }
    std::size_t size() const { return entries_.size(); }

private:
    void release(Node& node) {
        if (--node.second.users == 0) unused_.push_back(node.first);
    }

    std::unordered_map<Key, Entry, Hash> entries_;
    std::vector<Key> unused_;
};

}  // namespace engine
