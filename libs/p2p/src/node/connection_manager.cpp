/*
 * Sets how many connections may be open and picks which to close when there are too many. The caps
 * follow from the process's open-file limit; connections_to_trim only returns keys, and closing
 * them is left to its caller.
 */
#include "p2p/node/connection_manager.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace p2p::node {

ConnectionLimits limits_for(std::uint64_t open_files) {
    ConnectionLimits l;
    // With 1024 open files the hard limit is 512, the high watermark at most 256 and the low one
    // at most 170; smaller defaults stay.
    l.hard_limit = std::size_t(std::max<std::uint64_t>(open_files / 2, 1));
    l.high_water = std::min(l.high_water, l.hard_limit / 2);
    l.low_water = std::min(l.low_water, l.high_water * 2 / 3);
    return l;
}

std::uint64_t open_file_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return r.rlim_cur;
}

Error connection_limit_error(const ConnectionLimits& limits) {
    return Error(node_error::connection_limit, {std::to_string(limits.hard_limit)});
}

std::vector<std::uint64_t> connections_to_trim(std::span<const ConnectionUse> open,
                                               std::chrono::steady_clock::time_point now,
                                               const ConnectionLimits& limits) {
    if (open.size() <= limits.high_water) return {};
    std::vector<const ConnectionUse*> idle;
    for (const auto& c : open)
        if (c.streams == 0 && !c.kept && !c.providing && c.leases == 0 && now - c.opened >= limits.grace)
            idle.push_back(&c);
    std::ranges::sort(idle, [](const ConnectionUse* a, const ConnectionUse* b) {
        if (a->gave_blocks != b->gave_blocks) return !a->gave_blocks;
        if (a->last_active != b->last_active) return a->last_active < b->last_active;
        return a->key < b->key;
    });
    // Needs low_water no higher than high_water, or this could wrap. With 100 open, high 96 and
    // low 64, up to 36 go, fewer if fewer are idle.
    const std::size_t excess = open.size() - limits.low_water;
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < idle.size() && i < excess; ++i) out.push_back(idle[i]->key);
    return out;
}

}  // namespace p2p::node
