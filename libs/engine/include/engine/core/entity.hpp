#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace engine {

// A handle to an entity of a World: a slot index and the generation of that slot. A despawned
// entity's slot is reused with the next generation, so a stale handle never names the new entity.
struct Entity {
    static constexpr std::uint32_t null_index = UINT32_MAX;

    std::uint32_t index = null_index;
    std::uint32_t generation = 0;

    constexpr bool is_null() const { return index == null_index; }
    friend constexpr bool operator==(Entity, Entity) = default;
    friend constexpr auto operator<=>(Entity, Entity) = default;
};

// "12v3": index 12, generation 3. Used in warnings.
std::string to_string(Entity entity);

// Change ticks: every system run and every step between runs has its own tick, so a mark made at
// any point compares after the last run of every system that has not seen it yet.
using Tick = std::uint64_t;

}  // namespace engine

template <>
struct std::hash<engine::Entity> {
    std::size_t operator()(engine::Entity e) const noexcept {
        return std::hash<std::uint64_t>{}((std::uint64_t{e.generation} << 32) | e.index);
    }
};
