/*
 * Answers DNS queries over UDP one at a time from a fixed name table. run() receives a datagram,
 * rebuilds the dotted name, and sends back the query's header and question with the flags and
 * counts rewritten, plus one address record on a match. Closing the socket ends the loop.
 */
#include "dns_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <vector>

namespace p2p::test {

DnsServer::DnsServer(boost::asio::any_io_executor ex, std::map<std::string, boost::asio::ip::address_v4> names)
    : socket_(ex, {boost::asio::ip::make_address("127.0.0.1"), 0}), names_(std::move(names)) {}

boost::asio::awaitable<void> DnsServer::run() {
    // Errors come back as values, so the receive that close() aborts ends run() quietly instead of
    // throwing.
    constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    std::array<std::uint8_t, 512> buf{};
    for (;;) {
        boost::asio::ip::udp::endpoint from;
        auto [ec, n] = co_await socket_.async_receive_from(boost::asio::buffer(buf), from, token);
        if (ec) co_return;
        if (n < 12) continue;
        // The question: labels from offset 12 up to the zero byte, then type and class.
        std::string name;
        std::size_t i = 12;
        while (i < n && buf[i] != 0) {
            const std::size_t len = buf[i];
            if (!name.empty()) name += '.';
            name.append(reinterpret_cast<const char*>(&buf[i + 1]), len);
            i += len + 1;
        }
        const std::size_t question_end = i + 5;
        // Five bytes cover the closing zero, type and class: for "a.b" the zero is at 16 and the
        // question ends at 21.
        if (question_end > n) continue;
        const bool type_a = buf[i + 1] == 0 && buf[i + 2] == 1;
        auto it = names_.find(name);
        // A known name asked for another type gets a success reply with no answers, not NXDOMAIN.
        const bool answer = it != names_.end() && type_a;
        std::vector<std::uint8_t> out(buf.begin(), buf.begin() + std::ptrdiff_t(question_end));
        out[2] = 0x81;  // response, recursion desired
        out[3] = it == names_.end() ? 0x83 : 0x80;  // recursion available; NXDOMAIN for unknown names
        out[6] = 0;
        out[7] = answer ? 1 : 0;
        out[8] = out[9] = out[10] = out[11] = 0;
        if (answer) {
            const auto ip = it->second.to_bytes();
            // c0 0c points back to the name at offset 12; 60 is the TTL in seconds.
            const std::uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, ip[0], ip[1], ip[2], ip[3]};
            out.insert(out.end(), std::begin(rr), std::end(rr));
        }
        co_await socket_.async_send_to(boost::asio::buffer(out), from, token);
    }
}

}  // namespace p2p::test
