#pragma once
// Dialling an IPFS daemon: the addresses in order, up to 30 attempts with growing waits, ending
// with exactly one `KuboConnected` or `Failed` (unless cancelled first, which reports nothing).

#include "client_core/content/service.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace client_core::content {

inline constexpr unsigned dial_attempts = 30;

// The wait after failed attempt `attempt` (from 0): 1, 2, 4, then 10 seconds.
std::chrono::seconds dial_wait(unsigned attempt);

struct DialOutcome {
    enum class Kind { connected, invalid_address, failed } kind = Kind::failed;
    std::string error;  // the dial's display text when `failed`
};

// Dials one address text (parsing it first).
using DialFn = std::function<boost::asio::awaitable<DialOutcome>(const std::string& address)>;
// Waits on a timer; tests give virtual time.
using WaitFn = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;

boost::asio::awaitable<void> dial_with_retries(std::vector<std::string> addrs, DialFn dial, WaitFn wait,
                                               EventSender events);

// A timer wait on the current executor.
boost::asio::awaitable<void> timer_wait(std::chrono::seconds duration);

}  // namespace client_core::content
