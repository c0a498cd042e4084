#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/entity.hpp"

namespace engine {
class World;
}

namespace engine::detail {

using EntityObserver = std::function<void(World&, Entity)>;

// Sparse set of one component type: `sparse` maps an entity index to its position in the dense
// arrays, which hold the entity, its ticks and (in Storage<T>) the value. Erasing swaps the last
// element into the hole, so positions are not stable across erases.
struct StorageBase {
    static constexpr std::uint32_t npos = UINT32_MAX;

    std::vector<std::uint32_t> sparse;
    std::vector<Entity> dense;
    std::vector<Tick> added;
    std::vector<Tick> changed;
    std::vector<std::shared_ptr<EntityObserver>> on_add;
    std::vector<std::shared_ptr<EntityObserver>> on_remove;
    std::string_view name;

    explicit StorageBase(std::string_view type) : name(type) {}
    StorageBase(const StorageBase&) = delete;
    StorageBase& operator=(const StorageBase&) = delete;
    virtual ~StorageBase() = default;

    std::uint32_t position(Entity e) const {
        if (e.index >= sparse.size()) return npos;
        std::uint32_t pos = sparse[e.index];
        return pos != npos && dense[pos] == e ? pos : npos;
    }
    bool contains(Entity e) const { return position(e) != npos; }
    std::size_t size() const { return dense.size(); }

    virtual void erase_at(std::uint32_t pos) = 0;

protected:
    void link(Entity e, Tick tick) {
        if (e.index >= sparse.size()) sparse.resize(std::size_t{e.index} + 1, npos);
        sparse[e.index] = static_cast<std::uint32_t>(dense.size());
        dense.push_back(e);
        added.push_back(tick);
        changed.push_back(tick);
    }
    void unlink(std::uint32_t pos) {
        std::uint32_t last = static_cast<std::uint32_t>(dense.size() - 1);
        sparse[dense[pos].index] = npos;
        if (pos != last) {
            dense[pos] = dense[last];
            added[pos] = added[last];
            changed[pos] = changed[last];
            sparse[dense[pos].index] = pos;
        }
        dense.pop_back();
        added.pop_back();
        changed.pop_back();
    }
};

template <class T>
struct Storage final : StorageBase {
    std::vector<T> data;

    using StorageBase::StorageBase;

    template <class... Args>
    T& push(Entity e, Tick tick, Args&&... args) {
        if constexpr (std::is_aggregate_v<T>)
            data.push_back(T{std::forward<Args>(args)...});
        else
            data.emplace_back(std::forward<Args>(args)...);
        link(e, tick);
        return data.back();
    }

    void erase_at(std::uint32_t pos) override {
        std::uint32_t last = static_cast<std::uint32_t>(data.size() - 1);
        if (pos != last) data[pos] = std::move(data[last]);
        data.pop_back();
        unlink(pos);
    }
};

struct ResourceBase {
    virtual ~ResourceBase() = default;
};

template <class T>
struct ResourceHolder final : ResourceBase {
    template <class... Args>
    explicit ResourceHolder(Args&&... args) : value(std::forward<Args>(args)...) {}
    T value;
};

struct ResourceSlot {
    std::unique_ptr<ResourceBase> holder;
    Tick added = 0;
    Tick changed = 0;
};

struct EventStoreBase {
    virtual ~EventStoreBase() = default;
    virtual void update() = 0;
};

// Two frames of events in one queue: the front `older` ones were sent before the last update and
// go at the next one. Each reader keeps the id of the next event it has not seen.
template <class E>
struct EventStore final : EventStoreBase {
    std::deque<E> events;
    std::uint64_t first_id = 0;
    std::size_t older = 0;
    std::vector<std::uint64_t> cursors;

    void update() override {
        for (std::size_t i = 0; i < older; ++i) events.pop_front();
        first_id += older;
        older = events.size();
    }
};

struct ObserverStoreBase {
    virtual ~ObserverStoreBase() = default;
    virtual void forget(Entity target) = 0;
};

template <class E>
struct ObserverStore final : ObserverStoreBase {
    using Fn = std::function<void(World&, const E&, Entity)>;
    std::vector<std::shared_ptr<Fn>> global;
    std::unordered_map<Entity, std::vector<std::shared_ptr<Fn>>> targeted;

    void forget(Entity target) override { targeted.erase(target); }
};

}  // namespace engine::detail
