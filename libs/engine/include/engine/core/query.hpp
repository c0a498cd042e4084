#pragma once

// Queries over a World's entities: World::query<Ts...>() builds one where it is used.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/core/detail/storage.hpp"
#include "engine/core/entity.hpp"
#include "engine/core/world.hpp"

namespace engine {

// Iterates the entities that have every component of Ts, in the storage order of the smallest of
// them, optionally filtered. Use as
//     for (auto [e, pos, vel] : world.query<Position, const Velocity>()) pos.x += vel.x;
// or world.query<...>().each([](Entity e, Position& p, const Velocity& v) { ... }).
// Do not add or remove components of the queried types while iterating: queue Commands instead.
template <class... Ts>
class Query {
    static_assert(sizeof...(Ts) > 0, "a query needs at least one component type");
    using Positions = std::array<std::uint32_t, sizeof...(Ts)>;
    using Index = std::index_sequence_for<Ts...>;

public:
    explicit Query(World& world)
        : world_(&world), storages_(world.find_storage<std::remove_const_t<Ts>>()...),
          since_(world.last_run_), now_(world.tick_) {
        std::apply(
            [&](auto*... s) {
                bool all = ((s != nullptr) && ...);
                if (!all) return;
                const detail::StorageBase* candidates[] = {s...};
                driver_ = candidates[0];
                for (auto* c : candidates)
                    if (c->size() < driver_->size()) driver_ = c;
            },
            storages_);
    }

    // Filters: only entities that also have each of Cs (`with`), that have none of Cs (`without`),
    // whose C was added or mutably accessed since the running system last ran (`changed`), or
    // whose C was added since then (`added`). On a temporary query they return the query by value,
    // so that `for (auto [e, m] : world.query<const M>().changed<M>())` does not loop over a dead
    // object.
    template <class... Cs> Query& with() & { return filter<Cs...>(with_); }
    template <class... Cs> Query& without() & { return filter<Cs...>(without_); }
    template <class C> Query& changed() & { return filter<C>(changed_); }
    template <class C> Query& added() & { return filter<C>(added_); }
    template <class... Cs> Query with() && { return std::move(with<Cs...>()); }
    template <class... Cs> Query without() && { return std::move(without<Cs...>()); }
    template <class C> Query changed() && { return std::move(changed<C>()); }
    template <class C> Query added() && { return std::move(added<C>()); }

    // The component references of one row: `const T&` for `const T`, `T&` otherwise.
    using Row = std::tuple<Entity, std::conditional_t<std::is_const_v<Ts>, const std::remove_const_t<Ts>&, Ts&>...>;

    template <class F>
    void each(F&& f) {
        if (driver_) each_in(f, Index{});
    }

    // The first matching entity, for queries that expect one (a marker on one camera).
    std::optional<Entity> first() {
        Positions pos;
        for (std::uint32_t i = 0; i < end_index(); ++i)
            if (row(i, pos)) return driver_->dense[i];
        return std::nullopt;
    }

    class iterator {
    public:
        using value_type = Row;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(Query* q, std::uint32_t at) : q_(q), at_(at) { skip(); }
        Row operator*() const { return q_->fetch(at_, pos_, Index{}); }
        iterator& operator++() {
            ++at_;
            skip();
            return *this;
        }
        // Compared against the live size, so erasing during a loop cannot run past the end.
        friend bool operator==(const iterator& a, std::default_sentinel_t) { return a.at_end(); }

    private:
        bool at_end() const { return at_ >= q_->end_index(); }
        void skip() {
            while (at_ < q_->end_index() && !q_->row(at_, pos_)) ++at_;
        }
        Query* q_ = nullptr;
        std::uint32_t at_ = 0;
        Positions pos_{};
    };

    iterator begin() { return iterator(this, 0); }
    std::default_sentinel_t end() { return {}; }

private:
    std::uint32_t end_index() const { return driver_ ? static_cast<std::uint32_t>(driver_->dense.size()) : 0; }

    template <class... Cs>
    Query& filter(std::vector<const detail::StorageBase*>& list) {
        (filter_by(list, world_->find_storage<Cs>()), ...);
        return *this;
    }
    // A type that has no storage yet is on no entity: `without` it passes every row, the other
    // filters none.
    void filter_by(std::vector<const detail::StorageBase*>& list, const detail::StorageBase* s) {
        if (s) {
            list.push_back(s);
            filtered_ = true;
        } else if (&list != &without_) {
            driver_ = nullptr;
        }
    }

    // Whether the driver's i-th entity is a row; its positions in every storage go to `pos`, looked
    // up once for both the match and the fetch.
    bool row(std::uint32_t i, Positions& pos) const {
        Entity e = driver_->dense[i];
        return locate_all(e, i, pos, Index{}) && (!filtered_ || passes_filters(e));
    }
    template <std::size_t... I>
    bool locate_all(Entity e, std::uint32_t i, Positions& pos, std::index_sequence<I...>) const {
        return ((pos[I] = locate(std::get<I>(storages_), e, i), pos[I] != detail::StorageBase::npos) && ...);
    }
    template <class F, std::size_t... I>
    void each_in(F& f, std::index_sequence<I...>) {
        const bool filtered = filtered_;
        for (std::uint32_t i = 0; i < driver_->dense.size(); ++i) {
            Entity e = driver_->dense[i];
            const std::uint32_t pos[] = {locate(std::get<I>(storages_), e, i)...};
            if (((pos[I] == detail::StorageBase::npos) || ...)) continue;
            if (filtered && !passes_filters(e)) continue;
            f(e, at<Ts>(std::get<I>(storages_), pos[I])...);
        }
    }
    template <std::size_t... I>
    Row fetch(std::uint32_t i, const Positions& pos, std::index_sequence<I...>) const {
        return Row{driver_->dense[i], at<Ts>(std::get<I>(storages_), pos[I])...};
    }

    bool passes_filters(Entity e) const {
        for (auto* s : with_)
            if (!s->contains(e)) return false;
        for (auto* s : without_)
            if (s->contains(e)) return false;
        return newer(changed_, &detail::StorageBase::changed, e) && newer(added_, &detail::StorageBase::added, e);
    }

    bool newer(const std::vector<const detail::StorageBase*>& list, std::vector<Tick> detail::StorageBase::*ticks,
               Entity e) const {
        for (auto* s : list) {
            std::uint32_t pos = s->position(e);
            if (pos == detail::StorageBase::npos || (s->*ticks)[pos] <= since_) return false;
        }
        return true;
    }

    // Components added together sit at the same positions in their storages: try that first.
    std::uint32_t locate(const detail::StorageBase* s, Entity e, std::uint32_t driver_pos) const {
        if (s == driver_ || (driver_pos < s->dense.size() && s->dense[driver_pos] == e)) return driver_pos;
        return s->position(e);
    }

    template <class T, class S>
    decltype(auto) at(S* s, std::uint32_t pos) const {
        if constexpr (std::is_const_v<T>) {
            return static_cast<const std::remove_const_t<T>&>(s->data[pos]);
        } else {
            s->changed[pos] = now_;
            return static_cast<T&>(s->data[pos]);
        }
    }

    World* world_;
    std::tuple<detail::Storage<std::remove_const_t<Ts>>*...> storages_;
    const detail::StorageBase* driver_ = nullptr;
    std::vector<const detail::StorageBase*> with_, without_, changed_, added_;
    bool filtered_ = false;
    Tick since_;
    Tick now_;
};

template <class... Ts>
Query<Ts...> World::query() {
    return Query<Ts...>(*this);
}

}  // namespace engine
