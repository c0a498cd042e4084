/*
 * Picks a random index below `count` from a per-thread engine; zero returns early because `count -
 * 1` would wrap.
 */
#include "client_core/async/fair.hpp"

#include <random>

namespace client_core::async {

std::size_t fair_start(std::size_t count) {
    if (count == 0) return 0;
    thread_local std::minstd_rand engine{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine);
}

}  // namespace client_core::async
