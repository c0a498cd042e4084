#pragma once
// Fair choice among several sources: the first ready one in a rotation whose start is random, so a
// busy source cannot starve the others.
//
//   switch (fair_pick({commands.ready(), stream.has_item(), now >= next_tick}).value_or(3)) {
//       case 0: ...   // serve the commands
//       case 1: ...   // serve the read
//       case 2: ...   // serve the timer
//       default: ...  // nothing is ready: wait again
//   }

#include <cstddef>
#include <initializer_list>
#include <optional>

namespace client_core::async {

// A uniformly drawn index in [0, count); 0 when count is 0. Thread-safe.
std::size_t fair_start(std::size_t count);

// The index of the source to serve: the first whose flag is set, going round from a random start;
// none when no flag is set. Thread-safe.
std::optional<std::size_t> fair_pick(std::initializer_list<bool> ready);

}  // namespace client_core::async
