#include "client_core/net/store.hpp"

#include <array>
#include <limits>

namespace client_core::net::store {
namespace {

using space_protocol::Json;

// Makes `target` equal to `source` by writing into the storage `target` already has: equal keys keep
// their map nodes, strings their buffers, arrays their elements. Updates mostly change a few
// numbers, so the replica's heap stays as it is and what gets freed is the freshly decoded, still
// cached `source` rather than the stored value's cold nodes.
void assign_in_place(Json& target, Json&& source) {
    if (target.type() != source.type()) {
        target = std::move(source);
        return;
    }
    switch (target.type()) {
    case Json::value_t::object: {
        auto& to = *target.get_ptr<Json::object_t*>();
        auto& from = *source.get_ptr<Json::object_t*>();
        auto t = to.begin();
        auto f = from.begin();
        while (f != from.end()) {
            if (t == to.end() || f->first < t->first) {
                // A key `target` lacks: its node moves over whole.
                auto next = std::next(f);
                to.insert(t, from.extract(f));
                f = next;
            } else if (t->first < f->first) {
                t = to.erase(t);
            } else {
                assign_in_place(t->second, std::move(f->second));
                ++t;
                ++f;
            }
        }
        to.erase(t, to.end());
        break;
    }
    case Json::value_t::array: {
        auto& to = *target.get_ptr<Json::array_t*>();
        auto& from = *source.get_ptr<Json::array_t*>();
        if (to.size() > from.size()) to.resize(from.size());
        for (std::size_t k = 0; k < to.size(); ++k) assign_in_place(to[k], std::move(from[k]));
        for (std::size_t k = to.size(); k < from.size(); ++k) to.push_back(std::move(from[k]));
        break;
    }
    case Json::value_t::string:
        *target.get_ptr<Json::string_t*>() = *source.get_ptr<const Json::string_t*>();
        break;
    default: target = std::move(source); break;
    }
}

// Frees a value's containers from the innermost out. nlohmann's own destructor first moves every
// element of a container onto a heap-allocated stack (to bound its recursion), which for the many
// small, shallow dimension maps of a delta costs more than freeing them.
void release(Json& value, int depth = 0) {
    if (depth > 32) return;  // deeper values are left to the destructor, which handles any depth
    if (auto* object = value.get_ptr<Json::object_t*>()) {
        for (auto& member : *object) release(member.second, depth + 1);
        object->clear();
    } else if (auto* array = value.get_ptr<Json::array_t*>()) {
        for (auto& element : *array) release(element, depth + 1);
        array->clear();
    }
}

// The stored entities that `changes` replace are scattered over a large heap and cold in the
// cache. Walking their dimension maps a few at a time, in step, lets the cache misses of several
// maps overlap instead of each waiting for the one before, as they would while applying in order.
void warm_up(const std::unordered_map<std::string, SpaceEntity>& entities, const std::vector<SpaceChange>& changes) {
    constexpr std::size_t lanes = 16;
    using Cursor = Json::object_t::const_iterator;
    std::array<std::pair<Cursor, Cursor>, lanes> walks;
    std::size_t next = 0;
    while (next < changes.size()) {
        std::size_t open = 0;
        for (; next < changes.size() && open < lanes; ++next) {
            const auto& change = changes[next];
            if (!change.entity) continue;
            const auto stored = entities.find(change.entity->id);
            if (stored == entities.end()) continue;
            if (const auto* map = stored->second.dimensions.get_ptr<const Json::object_t*>())
                walks[open++] = {map->begin(), map->end()};
        }
        for (bool busy = open > 0; busy;) {
            busy = false;
            for (std::size_t k = 0; k < open; ++k) {
                auto& [at, end] = walks[k];
                if (at == end) continue;
                __builtin_prefetch(at->first.data());
                if (const auto* a = at->second.get_ptr<const Json::array_t*>()) __builtin_prefetch(a->data());
                else if (const auto* t = at->second.get_ptr<const Json::string_t*>()) __builtin_prefetch(t->data());
                busy = ++at != end || busy;
            }
        }
    }
}

}  // namespace

void SpaceStore::replace(std::string subscription, std::uint64_t new_version, std::uint64_t new_seq,
                         std::vector<SpaceEntity> list) {
    std::unordered_map<std::string, SpaceEntity> fresh;
    fresh.reserve(list.size());
    for (auto& entity : list) {
        std::string key = entity.id;
        fresh.insert_or_assign(std::move(key), std::move(entity));
    }
    entities = std::move(fresh);
    version = new_version;
    seq = new_seq;
    subscription_id = std::move(subscription);
    loaded = true;
    pending.all = true;
    pending.ids.clear();
}

PendingChanges SpaceStore::take_pending() {
    PendingChanges taken = std::move(pending);
    pending.all = false;
    pending.ids.clear();
    return taken;
}

DeltaOutcome SpaceStore::apply_delta(std::string_view subscription, std::uint64_t new_version,
                                     std::uint64_t new_seq, std::vector<SpaceChange> changes) {
    if (!subscription_id || *subscription_id != subscription) return DeltaOutcome::Ignored{};
    const std::uint64_t expected = seq == std::numeric_limits<std::uint64_t>::max() ? seq : seq + 1;
    if (new_seq != expected) return DeltaOutcome::Gap{expected, new_seq};

    // Once the whole replica is pending, single ids add nothing.
    auto record = [this](const std::string& id) {
        if (!pending.all) pending.ids.insert(id);
    };
    warm_up(entities, changes);
    for (auto& change : changes) {
        if (change.op == space_protocol::messages::ChangeOp::Remove) {
            if (!change.id) continue;
            auto stored = entities.find(*change.id);
            if (stored == entities.end()) continue;
            if (change.version && *change.version < stored->second.version) continue;
            record(stored->first);
            entities.erase(stored);
        } else {
            if (!change.entity) continue;
            auto stored = entities.find(change.entity->id);
            if (stored == entities.end()) {
                record(change.entity->id);
                std::string key = change.entity->id;
                entities.emplace(std::move(key), std::move(*change.entity));
            } else if (stored->second.version <= change.entity->version) {
                record(stored->first);
                SpaceEntity& entity = stored->second;
                entity.version = change.entity->version;
                assign_in_place(entity.dimensions, std::move(change.entity->dimensions));
            }
            release(change.entity->dimensions);
        }
    }
    version = new_version;
    seq = new_seq;
    loaded = true;
    return DeltaOutcome::Applied{};
}

}  // namespace client_core::net::store
