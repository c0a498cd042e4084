/*
 * Tries a list of addresses in rounds, one address after another, until one connects.
 * dial_with_retries drives the rounds; the dialling and the waiting come in as functions, with
 * timer_wait as a real-time wait. It sends KuboConnected on success or Failed after the last
 * round, and nothing when cancelled.
 */
#include "client_core/content/dial.hpp"

#include "content/cancel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace client_core::content {

namespace asio = boost::asio;

std::chrono::seconds dial_wait(unsigned attempt) {
    static constexpr std::chrono::seconds first[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                     std::chrono::seconds(4)};
    // Attempts count from zero: 0, 1 and 2 wait 1, 2 and 4 seconds, and 3 onwards wait 10.
    return attempt < 3 ? first[attempt] : std::chrono::seconds(10);
}

asio::awaitable<void> timer_wait(std::chrono::seconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // as_tuple hands back a cancelled wait as a value, which is dropped here, so the caller has to
    // ask cancelled() afterwards.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> dial_with_retries(std::vector<std::string> addrs, DialFn dial, WaitFn wait,
                                        EventSender events) {
    co_await detail::report_cancellation_as_error();
    std::string last_errors;
    for (unsigned attempt = 0; attempt < dial_attempts; ++attempt) {
        std::vector<std::string> errors;
        bool connected = false;
        for (const auto& address : addrs) {
            const DialOutcome outcome = co_await dial(address);
            if (co_await detail::cancelled()) co_return;
            if (outcome.kind == DialOutcome::Kind::connected) {
                connected = true;
                break;
            }
            if (outcome.kind == DialOutcome::Kind::invalid_address) errors.push_back(address + ": invalid multiaddr");
            else errors.push_back(address + ": " + outcome.error);
        }
        // Only the latest round is kept, so the final message holds one entry per address, such as
        // "a: x; b: y".
        last_errors.clear();
        for (std::size_t i = 0; i < errors.size(); ++i) last_errors += (i ? "; " : "") + errors[i];
        if (connected) {
            events.send({ContentEvent::KuboConnected{}});
            co_return;
        }
        co_await wait(dial_wait(attempt));
        if (co_await detail::cancelled()) co_return;
    }
    events.send({ContentEvent::Failed{std::nullopt, "Kubo に接続できません: " + last_errors}});
}

}  // namespace client_core::content
