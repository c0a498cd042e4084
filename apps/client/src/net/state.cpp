/*
 * Names connection states and keeps the on-screen log short: with eight lines held, a ninth pushes
 * out the oldest.
 */
#include "net/state.hpp"

namespace net {

std::string_view to_string(NetStatus status) {
    switch (status) {
        case NetStatus::Idle: return "Idle";
        case NetStatus::Connecting: return "Connecting";
        case NetStatus::Online: return "Online";
        case NetStatus::Reconnecting: return "Reconnecting";
    }
    // Reached only by a value outside the enumerators.
    return "Idle";
}

void NetState::log(std::string line) {
    log_lines.push_back(std::move(line));
    while (log_lines.size() > log_limit) log_lines.pop_front();
}

}  // namespace net
