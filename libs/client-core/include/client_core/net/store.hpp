#pragma once
// The replica of the entities the client is subscribed to: replaced whole by a welcome or a
// snapshot, changed by numbered deltas of the same subscription.
//
//   SpaceStore store;
//   store.replace(welcome.subscription_id, welcome.version, welcome.seq, std::move(welcome.entities));
//   DeltaOutcome outcome = store.apply_delta(delta.subscription_id, delta.version, delta.seq,
//                                            std::move(delta.changes));
//
// Plain value, no locks: its owner gives it exclusive access.

#include <space_protocol/records.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace client_core::net::store {

using space_protocol::messages::SpaceChange;
using space_protocol::messages::SpaceEntity;

struct DeltaOutcome {
    struct Gap {
        std::uint64_t expected = 0;  // the sequence number the replica waited for
        std::uint64_t got = 0;       // the delta's
        friend bool operator==(const Gap&, const Gap&) = default;
    };
    struct Ignored {  // no subscription yet, or another one
        friend bool operator==(const Ignored&, const Ignored&) = default;
    };
    struct Applied {
        friend bool operator==(const Applied&, const Applied&) = default;
    };

    using Variant = std::variant<Gap, Ignored, Applied>;
    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    DeltaOutcome(T&& outcome) : value(std::forward<T>(outcome)) {}

    friend bool operator==(const DeltaOutcome&, const DeltaOutcome&) = default;
};

// What the projection has not seen yet: the whole replica (a new one, or none projected so far),
// or the ids whose entry was stored, replaced or removed.
struct PendingChanges {
    bool all = true;
    std::unordered_set<std::string> ids;

    bool empty() const { return !all && ids.empty(); }
};

struct SpaceStore {
    std::optional<std::string> subscription_id;
    std::unordered_map<std::string, SpaceEntity> entities;  // keyed by entity id
    std::uint64_t version = 0;
    std::uint64_t seq = 0;
    bool loaded = false;  // changed since the world client last projected it
    // Kept by replace and apply_delta; code that writes `entities` directly must record here too.
    PendingChanges pending;

    // Hands the pending changes to the projection and starts a new, empty record.
    PendingChanges take_pending();

    // Replaces the whole replica; of two entities with the same id the later one wins.
    void replace(std::string subscription_id, std::uint64_t version, std::uint64_t seq,
                 std::vector<SpaceEntity> entities);

    // Applies one delta's changes in order when it belongs to the replica's subscription and
    // directly follows the last sequence number; otherwise changes nothing and says why.
    // Within the delta, a stored entity is never replaced or removed by a lower version.
    DeltaOutcome apply_delta(std::string_view subscription_id, std::uint64_t version, std::uint64_t seq,
                             std::vector<SpaceChange> changes);
};

}  // namespace client_core::net::store
