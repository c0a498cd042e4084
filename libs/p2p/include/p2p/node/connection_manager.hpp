#pragma once
// How many connections the node keeps, and which it lets go. Past the high watermark of open
// connections the least useful idle ones are closed until the low watermark is reached; a
// connection younger than the grace period is never among them. A hard limit, well under the
// process's open-file limit, bounds the connections open and being opened: a dial past it is
// refused. This is the policy alone; the node applies it.

#include "p2p/node/error.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace p2p::node {

struct ConnectionLimits {
    std::size_t high_water = 96;
    std::size_t low_water = 64;
    std::chrono::milliseconds grace = std::chrono::seconds(20);
    std::size_t hard_limit = 512;
};

// The limits for a process that may open `open_files` descriptors: the hard limit is half of them
// (the rest serve the repository's files, the DNS look-ups and everything else in the process), and
// the watermarks come down to half of it and two thirds of that when it is small.
ConnectionLimits limits_for(std::uint64_t open_files);
// The soft RLIMIT_NOFILE of the process.
std::uint64_t open_file_limit();
// Why a dial past the hard limit is refused: "connection limit reached: <hard limit> connections
// open or being opened".
Error connection_limit_error(const ConnectionLimits& limits);

// What the trimming weighs of one open connection.
struct ConnectionUse {
    std::uint64_t key = 0;
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::time_point last_active;  // a stream opened or ended on it
    std::size_t streams = 0;     // request streams open on it (identify, ping, DHT, AutoNAT)
    bool kept = false;           // dialled on the caller's request (the daemon): never trimmed
    bool providing = false;      // a Bitswap peer we are fetching from
    std::size_t leases = 0;      // DHT requests it was dialled for that have not ended
    bool gave_blocks = false;    // has ever sent us a block we wanted
};

// The keys of the connections to close now, in that order: none while at most `high_water` are
// open; otherwise idle ones (no stream, not kept, not providing, no lease, older than the grace
// period), those that never gave us a block first and then the longest idle, until `low_water`
// remain or no idle one is left.
std::vector<std::uint64_t> connections_to_trim(std::span<const ConnectionUse> open,
                                               std::chrono::steady_clock::time_point now,
                                               const ConnectionLimits& limits);

}  // namespace p2p::node
