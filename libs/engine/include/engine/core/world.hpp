#pragma once

// The World: entities with components, typed resources with change ticks, events, observers and
// the deferred command queue. Its queries are in engine/core/query.hpp and its commands in
// engine/core/commands.hpp, both included here. See engine/core/app.hpp for how systems use it.
//
// Verbs (EnTT's): `emplace` adds a component the entity must not have, `replace` changes one it must
// have, `insert` adds or replaces any number; `erase` removes one that must be there, `remove` one
// that may be; `get` must find it, `try_get` may not. The `_mut` accessors mark a change; the others do
// not. A broken precondition (a missing resource, `get` of an absent component, `emplace` on a dead
// entity) is a programming fault: the World prints the fault and aborts.
//
// Not thread-safe: one thread (the frame's) uses a World at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/core/detail/command_queue.hpp"
#include "engine/core/detail/storage.hpp"
#include "engine/core/detail/type_id.hpp"
#include "engine/core/entity.hpp"

namespace engine {

class App;
class Commands;
template <class... Ts>
class Query;

// The events of type E not yet seen by the reader that asked for them, oldest first.
template <class E>
class EventRange {
public:
    class iterator {
    public:
        using value_type = E;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const std::deque<E>* events, std::size_t at) : events_(events), at_(at) {}
        const E& operator*() const { return (*events_)[at_]; }
        const E* operator->() const { return &(*events_)[at_]; }
        iterator& operator++() { ++at_; return *this; }
        iterator operator++(int) { iterator old = *this; ++at_; return old; }
        friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

    private:
        const std::deque<E>* events_ = nullptr;
        std::size_t at_ = 0;
    };

    EventRange() = default;
    EventRange(const std::deque<E>* events, std::size_t begin, std::size_t end)
        : events_(events), begin_(begin), end_(end) {}

    iterator begin() const { return {events_, begin_}; }
    iterator end() const { return {events_, end_}; }
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }

private:
    const std::deque<E>* events_ = nullptr;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

class World {
public:
    using WarningHandler = std::function<void(std::string_view)>;

    World();
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // ---- entities ----

    Entity spawn();
    template <class... Cs>
    Entity spawn(Cs&&... components) {
        Entity e = spawn();
        insert(e, std::forward<Cs>(components)...);
        return e;
    }
    bool alive(Entity e) const;
    // Removes every component (on-remove observers see each one still in place), detaches the
    // entity from its parent and turns its children into roots. A missing entity gives a warning
    // and false.
    bool despawn(Entity e);

    // ---- components ----

    template <class T, class... Args>
    T& emplace(Entity e, Args&&... args) {
        require_alive(e, "emplace", detail::type_name_v<T>);
        auto& s = storage<T>();
        if (s.contains(e)) fault("emplace", detail::type_name<T>(), e, "already has it");
        s.push(e, tick_, std::forward<Args>(args)...);
        notify(s.on_add, e);
        std::uint32_t pos = s.position(e);
        if (pos == detail::StorageBase::npos) fault("emplace", detail::type_name<T>(), e, "lost it to an on-add observer");
        return s.data[pos];
    }

    template <class T, class... Args>
    T& replace(Entity e, Args&&... args) {
        auto* s = find_storage<T>();
        std::uint32_t pos = s ? s->position(e) : detail::StorageBase::npos;
        if (pos == detail::StorageBase::npos) fault("replace", detail::type_name<T>(), e, "does not have it");
        s->changed[pos] = tick_;
        if constexpr (std::is_aggregate_v<T>)
            s->data[pos] = T{std::forward<Args>(args)...};
        else
            s->data[pos] = T(std::forward<Args>(args)...);
        return s->data[pos];
    }

    // Adds or replaces each component; the on-add observers of the added ones run once all of them
    // are in place, so an observer of one sees the others.
    template <class... Cs>
    void insert(Entity e, Cs&&... components) {
        if (!alive(e)) fault("insert", detail::type_names<std::decay_t<Cs>...>(), e, "is not alive");
        if constexpr (sizeof...(Cs) > 0) {
            const bool added[] = {place<std::decay_t<Cs>>(e, std::forward<Cs>(components))...};
            std::size_t i = 0;
            ((added[i++] ? notify(storage<std::decay_t<Cs>>().on_add, e) : void()), ...);
        }
    }

    template <class T>
    void erase(Entity e) {
        if (!remove<T>(e)) fault("erase", detail::type_name<T>(), e, "does not have it");
    }

    // Removes T when present; on-remove observers run first, with the component still readable.
    template <class T>
    bool remove(Entity e) {
        auto* s = find_storage<T>();
        if (!s || !s->contains(e)) return false;
        return remove_from(*s, e);
    }

    template <class T>
    bool has(Entity e) const {
        auto* s = find_storage<T>();
        return s && s->contains(e);
    }

    template <class T>
    const T& get(Entity e) const {
        const T* v = try_get<T>(e);
        if (!v) fault("get", detail::type_name<T>(), e, "does not have it");
        return *v;
    }
    template <class T>
    T& get_mut(Entity e) {
        T* v = try_get_mut<T>(e);
        if (!v) fault("get_mut", detail::type_name<T>(), e, "does not have it");
        return *v;
    }
    template <class T>
    const T* try_get(Entity e) const {
        auto* s = find_storage<T>();
        std::uint32_t pos = s ? s->position(e) : detail::StorageBase::npos;
        return pos == detail::StorageBase::npos ? nullptr : &s->data[pos];
    }
    template <class T>
    T* try_get_mut(Entity e) {
        auto* s = find_storage<T>();
        std::uint32_t pos = s ? s->position(e) : detail::StorageBase::npos;
        if (pos == detail::StorageBase::npos) return nullptr;
        s->changed[pos] = tick_;
        return &s->data[pos];
    }
    // Whether the entity's T was added or mutably accessed since the running system last ran.
    template <class T>
    bool is_changed(Entity e) const {
        auto* s = find_storage<T>();
        std::uint32_t pos = s ? s->position(e) : detail::StorageBase::npos;
        return pos != detail::StorageBase::npos && s->changed[pos] > last_run_;
    }

    // Entities that have every type in Ts; `const T` reads, plain `T` marks each yielded component
    // changed. Build queries where they are used; do not keep them across frames (engine/core/query.hpp).
    template <class... Ts>
    Query<Ts...> query();

    // ---- resources ----

    // Inserts or replaces; marks the resource changed. A replaced value is destroyed, so references
    // to it must not be kept across the call.
    template <class T>
    T& insert_resource(T value) {
        auto& slot = resource_slot(detail::type_id<T>());
        slot.holder = std::make_unique<detail::ResourceHolder<T>>(std::move(value));
        slot.added = slot.changed = tick_;
        return static_cast<detail::ResourceHolder<T>*>(slot.holder.get())->value;
    }
    // Inserts a default-constructed T only when there is none.
    template <class T>
    T& init_resource() {
        if (T* existing = find_resource<T>()) return *existing;
        return insert_resource<T>(T{});
    }
    template <class T>
    bool has_resource() const {
        return find_resource<T>() != nullptr;
    }
    template <class T>
    const T& resource() const {
        const T* v = find_resource<T>();
        if (!v) missing_resource(detail::type_name<T>());
        return *v;
    }
    template <class T>
    T& resource_mut() {
        T* v = try_resource_mut<T>();
        if (!v) missing_resource(detail::type_name<T>());
        return *v;
    }
    template <class T>
    const T* try_resource() const {
        return find_resource<T>();
    }
    template <class T>
    T* try_resource_mut() {
        T* v = find_resource<T>();
        if (v) resources_[detail::type_id<T>()].changed = tick_;
        return v;
    }
    // Whether T was inserted or mutably accessed since the running system last ran (always true on
    // a system's first run for a resource that exists).
    template <class T>
    bool is_changed() const {
        auto id = detail::type_id<T>();
        return id < resources_.size() && resources_[id].holder && resources_[id].changed > last_run_;
    }

    // ---- events ----

    // Readers see an event once, in the frame it was sent and the next; then it expires.
    template <class E>
    void send_event(E event) {
        ensure_slot<detail::EventStore, E>(event_stores_).events.push_back(std::move(event));
    }
    // The events the running system (or code outside systems, as one shared reader) has not read.
    template <class E>
    EventRange<E> read_events() {
        auto* store = slot_of<detail::EventStore, E>(event_stores_);
        if (!store) return {};
        if (store->cursors.size() <= reader_) store->cursors.resize(std::size_t{reader_} + 1, 0);
        std::uint64_t& cursor = store->cursors[reader_];
        std::uint64_t end_id = store->first_id + store->events.size();
        std::uint64_t from = cursor < store->first_id ? store->first_id : cursor;
        cursor = end_id;
        return {&store->events, static_cast<std::size_t>(from - store->first_id),
                static_cast<std::size_t>(end_id - store->first_id)};
    }

    // ---- observers ----

    // Runs right after T is added to an entity (not when an existing T is replaced).
    template <class T>
    void on_add(std::function<void(World&, Entity)> observer) {
        storage<T>().on_add.push_back(std::make_shared<detail::EntityObserver>(std::move(observer)));
    }
    // Runs right before T is removed from an entity, also when the entity is despawned.
    template <class T>
    void on_remove(std::function<void(World&, Entity)> observer) {
        storage<T>().on_remove.push_back(std::make_shared<detail::EntityObserver>(std::move(observer)));
    }
    // Runs for every `trigger` of E, with the trigger's target (null when it had none).
    template <class E>
    void observe(std::function<void(World&, const E&, Entity)> observer) {
        ensure_slot<detail::ObserverStore, E>(observer_stores_).global.push_back(
            std::make_shared<typename detail::ObserverStore<E>::Fn>(std::move(observer)));
    }
    // Runs for each `trigger` of E aimed at `target`; forgotten when the target is despawned.
    template <class E>
    void observe(Entity target, std::function<void(World&, const E&, Entity)> observer) {
        ensure_slot<detail::ObserverStore, E>(observer_stores_).targeted[target].push_back(
            std::make_shared<typename detail::ObserverStore<E>::Fn>(std::move(observer)));
    }
    // Runs the observers of E now: the global ones, then those of the target, in registration order.
    // An observer that throws is reported as a warning and the others still run.
    template <class E>
    void trigger(const E& event, Entity target = {}) {
        auto* store = slot_of<detail::ObserverStore, E>(observer_stores_);
        if (!store) return;
        auto run = store->global;
        if (!target.is_null())
            if (auto it = store->targeted.find(target); it != store->targeted.end())
                run.insert(run.end(), it->second.begin(), it->second.end());
        for (auto& fn : run) guarded("observer failed", [&] { (*fn)(*this, event, target); });
    }

    // ---- deferred commands ----

    // A handle that queues changes; the executor applies them after each system of a chained group
    // and after each unordered group (see App). Entities are reserved at once.
    Commands commands();
    // Applies the queued commands in order, including those queued while applying.
    void apply_commands();
    template <class F>
    void push_command(F&& command) {
        commands_.push(std::forward<F>(command));
    }

    // ---- diagnostics ----

    // Warnings of the core (a despawn or command that meets a missing entity, a failed system).
    // The default handler writes "engine: <text>" to standard error.
    void set_warning_handler(WarningHandler handler);
    void warn(std::string_view text) const;

private:
    friend class App;
    template <class... Ts>
    friend class Query;

    // Per-type slots (component storages, event and observer stores) in vectors indexed by the
    // type's id: Slot<K> for the type K, null until made on first use.
    template <template <class> class Slot, class K, class Base>
    static Slot<K>* slot_of(const std::vector<std::unique_ptr<Base>>& slots) {
        auto id = detail::type_id<K>();
        return id < slots.size() ? static_cast<Slot<K>*>(slots[id].get()) : nullptr;
    }
    template <template <class> class Slot, class K, class Base, class... Args>
    static Slot<K>& ensure_slot(std::vector<std::unique_ptr<Base>>& slots, Args&&... args) {
        auto id = detail::type_id<K>();
        if (id >= slots.size()) slots.resize(std::size_t{id} + 1);
        if (!slots[id]) slots[id] = std::make_unique<Slot<K>>(std::forward<Args>(args)...);
        return *static_cast<Slot<K>*>(slots[id].get());
    }

    template <class T>
    detail::Storage<T>* find_storage() const {
        return slot_of<detail::Storage, T>(storages_);
    }
    template <class T>
    detail::Storage<T>& storage() {
        return ensure_slot<detail::Storage, T>(storages_, detail::type_name_v<T>);
    }
    template <class T>
    T* find_resource() const {
        auto id = detail::type_id<T>();
        if (id >= resources_.size() || !resources_[id].holder) return nullptr;
        return &static_cast<detail::ResourceHolder<T>*>(resources_[id].holder.get())->value;
    }
    detail::ResourceSlot& resource_slot(std::uint32_t id) {
        if (id >= resources_.size()) resources_.resize(std::size_t{id} + 1);
        return resources_[id];
    }
    // Runs f; an exception from it becomes the warning "<what>: <text>" and the result false.
    template <class F>
    bool guarded(std::string_view what, F&& f) {
        try {
            std::forward<F>(f)();
            return true;
        } catch (const std::exception& ex) {
            warn_failure(what, ex.what());
        } catch (...) {
            warn_failure(what, "unknown exception");
        }
        return false;
    }
    void warn_failure(std::string_view what, std::string_view text) const;

    // Adds or replaces without observers; true when added.
    template <class T, class C>
    bool place(Entity e, C&& component) {
        auto& s = storage<T>();
        std::uint32_t pos = s.position(e);
        if (pos == detail::StorageBase::npos) {
            s.push(e, tick_, std::forward<C>(component));
            return true;
        }
        s.changed[pos] = tick_;
        s.data[pos] = std::forward<C>(component);
        return false;
    }

    void notify(const std::vector<std::shared_ptr<detail::EntityObserver>>& observers, Entity e);
    bool remove_from(detail::StorageBase& s, Entity e);
    void require_alive(Entity e, std::string_view verb, std::string_view type) const;
    [[noreturn]] void fault(std::string_view verb, std::string_view type, Entity e, std::string_view what) const;
    [[noreturn]] void missing_resource(std::string_view type) const;

    // Executor hooks (App): a system's run gets its own tick, and the tick moves on after it.
    void begin_system(std::uint32_t reader, Tick last_run);
    Tick end_system();
    std::uint32_t new_reader() { return next_reader_++; }
    void update_events();

    std::vector<std::uint32_t> generations_;
    std::vector<bool> alive_;
    std::vector<std::uint32_t> free_;

    mutable std::vector<std::unique_ptr<detail::StorageBase>> storages_;
    std::vector<detail::ResourceSlot> resources_;
    std::vector<std::unique_ptr<detail::EventStoreBase>> event_stores_;
    std::vector<std::unique_ptr<detail::ObserverStoreBase>> observer_stores_;
    detail::CommandQueue commands_;

    Tick tick_ = 1;
    Tick last_run_ = 0;
    std::uint32_t reader_ = 0;
    std::uint32_t next_reader_ = 1;
    WarningHandler warning_handler_;
};

}  // namespace engine

// Queries and Commands are part of the World's interface (World::query, World::commands).
#include "engine/core/commands.hpp"
#include "engine/core/query.hpp"
