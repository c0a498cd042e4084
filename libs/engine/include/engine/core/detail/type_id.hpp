#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine::detail {

inline std::atomic<std::uint32_t> next_type_id{0};

// A small dense id per type, so that the World can keep its storages in vectors.
template <class T>
std::uint32_t type_id() {
    static const std::uint32_t id = next_type_id.fetch_add(1, std::memory_order_relaxed);
    return id;
}

// The type's name as the compiler spells it, for messages.
template <class T>
constexpr std::string_view type_name() {
    std::string_view p = __PRETTY_FUNCTION__;
    auto start = p.find("T = ");
    if (start == std::string_view::npos) return p;
    start += 4;
    auto end = p.find_first_of(";]", start);
    return p.substr(start, end - start);
}

// The same, found at compile time: for the paths that pass the name on every call.
template <class T>
inline constexpr std::string_view type_name_v = type_name<T>();

template <class... Ts>
std::string type_names() {
    std::string out;
    ((out.append(out.empty() ? "" : ", ").append(type_name<Ts>())), ...);
    return out;
}

}  // namespace engine::detail
