#pragma once
// Test support: a DNS server on 127.0.0.1 (UDP, port 0) that answers A queries from a table and
// NXDOMAIN for every other name.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <map>
#include <string>

namespace p2p::test {

class DnsServer {
public:
    DnsServer(boost::asio::any_io_executor ex, std::map<std::string, boost::asio::ip::address_v4> names);
    std::uint16_t port() const { return socket_.local_endpoint().port(); }
    // Answers until close().
    boost::asio::awaitable<void> run();
    void close() { socket_.close(); }

private:
    boost::asio::ip::udp::socket socket_;
    std::map<std::string, boost::asio::ip::address_v4> names_;
};

}  // namespace p2p::test
