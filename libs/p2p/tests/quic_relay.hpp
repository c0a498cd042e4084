#pragma once
// Test support: a UDP relay on 127.0.0.1 between our node and a QUIC peer, which can stop passing
// on what the peer sends (the peer then looks silent to the node) and counts it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <string>

namespace p2p::test {

class QuicRelay {
public:
    QuicRelay(boost::asio::any_io_executor ex, boost::asio::ip::udp::endpoint peer);
    ~QuicRelay();
    // "/ip4/127.0.0.1/udp/<port>/quic-v1": dial this instead of the peer.
    std::string address() const;
    // Datagrams from the peer since the start, passed on or not.
    std::size_t from_peer() const;
    void stop_from_peer();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace p2p::test
