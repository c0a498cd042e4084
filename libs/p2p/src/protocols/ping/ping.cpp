/*
 * Answers pings by echoing fixed-size payloads until a read or write fails, and measures the round
 * trip of a single ping. send() leaves the stream open, while answer() closes it after its loop.
 */
#include "p2p/protocols/ping/ping.hpp"

#include <openssl/rand.h>

#include <array>
#include <boost/system/errc.hpp>

namespace p2p::ping {

Task<void> answer(Stream& s) {
    std::array<std::uint8_t, payload_size> buf{};
    while (co_await read_exact(s, buf))
        if (!co_await s.write(buf)) break;
    co_await s.close();
}

Task<Result<std::chrono::nanoseconds>> send(Stream& s) {
    std::array<std::uint8_t, payload_size> out{}, back{};
    RAND_bytes(out.data(), int(out.size()));
    const auto start = std::chrono::steady_clock::now();
    if (auto w = co_await s.write(out); !w) co_return std::unexpected(w.error());
    if (auto r = co_await read_exact(s, back); !r) co_return std::unexpected(r.error());
    // Only an exact echo counts as an answer, so other bytes give an error and not a time.
    if (back != out) co_return std::unexpected(make_error_code(boost::system::errc::bad_message));
    co_return std::chrono::steady_clock::now() - start;
}

}  // namespace p2p::ping
