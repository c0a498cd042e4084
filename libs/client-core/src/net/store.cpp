#include "client_core/net/store.hpp"

#include <limits>

namespace client_core::net::store {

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
                stored->second = std::move(*change.entity);
            }
        }
    }
    version = new_version;
    seq = new_seq;
    loaded = true;
    return DeltaOutcome::Applied{};
}

}  // namespace client_core::net::store
