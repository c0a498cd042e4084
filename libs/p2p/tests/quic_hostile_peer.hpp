#pragma once
// Test support: a QUIC peer of our own (ngtcp2 and GnuTLS as a server on 127.0.0.1) for the
// misdeeds a JS peer will not commit: a certificate of its choosing, garbage datagrams, more
// streams than allowed, more data than the windows allow. It takes one connection.

#include "p2p/security/tls/tls.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace p2p::test {

class QuicHostilePeer {
public:
    enum class Misdeed {
        none,               // completes the handshake and then keeps quiet
        garbage_datagrams,  // after the handshake, random datagrams from its address
        stream_flood,       // opens stream after stream with bytes that are no multistream message
        too_many_streams,   // opens more streams at once than the dialler allows
        over_window,        // answers the first stream the dialler opens with more than its window
        full_frames,        // answers it with 8 MiB, in frames as large as the packets allow
        tiny_frames,        // answers it with 2 MiB, one byte a frame
    };
    // What full_frames and tiny_frames send.
    static constexpr std::size_t full_bytes = 8u << 20, tiny_bytes = 2u << 20;

    // `certificate` is what the handshake shows; `shown_key` names the peer id in address().
    QuicHostilePeer(asio::any_io_executor ex, tls::Certificate certificate, const crypto::PublicKey& shown_key,
                    Misdeed misdeed);
    ~QuicHostilePeer();
    // "/ip4/127.0.0.1/udp/<port>/quic-v1/p2p/<id>"
    std::string address() const;
    // Streams it opened that the dialler reset (or asked it to stop sending on).
    std::size_t streams_opened() const;
    std::size_t streams_refused() const;
    // Bytes of its answer the dialler has acknowledged.
    std::size_t answer_acked() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace p2p::test
