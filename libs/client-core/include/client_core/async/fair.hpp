#pragma once
// Fair choice among several ready sources: serve them in a rotation whose start is random, so a
// busy source cannot starve the others.
//
//   for (std::size_t k = 0, start = fair_start(3); k < 3; ++k)
//       switch ((start + k) % 3) { ... }   // serve the first source that is ready

#include <cstddef>

namespace client_core::async {

// A uniformly drawn index in [0, count); 0 when count is 0. Thread-safe.
std::size_t fair_start(std::size_t count);

}  // namespace client_core::async
