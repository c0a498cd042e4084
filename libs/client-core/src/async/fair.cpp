/*
 * Scans the ready flags once around from a random start, so an early position does not always win
 * over a later one.
 */
#include "client_core/async/fair.hpp"

#include <random>

namespace client_core::async {

std::size_t fair_start(std::size_t count) {
    // For zero, `count - 1` below would wrap to the largest size_t.
    if (count == 0) return 0;
    thread_local std::minstd_rand engine{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine);
}

std::optional<std::size_t> fair_pick(std::initializer_list<bool> ready) {
    const std::size_t count = ready.size();
    for (std::size_t k = 0, start = fair_start(count); k < count; ++k) {
        // With three sources and start 2, the order is 2, 0, 1.
        const std::size_t source = (start + k) % count;
        if (ready.begin()[source]) return source;
    }
    return std::nullopt;
}

}  // namespace client_core::async
