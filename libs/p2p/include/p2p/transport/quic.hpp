#pragma once
// QUIC version 1 (ngtcp2 with GnuTLS), dial only. The handshake is libp2p TLS with ALPN "libp2p":
// each side shows a certificate of a throwaway key carrying its host key (security/tls), so the
// connection is secure and knows its peer once dialled; QUIC's own streams are the muxed streams.
//
//   auto c = co_await quic::dial(strand, endpoint, certificate, expected_peer, quic::Options());
//   auto s = co_await (*c)->open_stream();
//   auto in = co_await (*c)->accept_stream();
//
// A connection and its streams run on the executor they were dialled on (the node's strand): the
// UDP socket, ngtcp2 and a timer at ngtcp2's next expiry; use them only from coroutines there.

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/security/tls/tls.hpp"
#include "p2p/error.hpp"
#include "p2p/transport/stream.hpp"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace p2p::quic {

enum class quic_error {
    connection_closed = 1,  // closed by us
    closed_by_peer,
    idle_timeout,
    stream_reset,
    connection_refused,
    protocol_error,  // the peer broke QUIC (flow control, stream limits, frames); we closed
    too_many_streams,
    tiny_frames,     // the peer sent its data in frames far too small to be worth handling
    setup,           // cause
    tls_setup,       // GnuTLS's text
    no_random_bytes,
    library,         // ngtcp2's text
    handshake,       // cause, or the close text
    peer_id_mismatch,  // expected, got
};

inline constexpr std::string_view protocol_name = "quic-v1";
// GnuTLS priorities of a QUIC handshake: TLS 1.3 only, without the middlebox compatibility mode,
// which QUIC forbids.
inline constexpr char gnutls_priority[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";

// Not an aggregate, for the same g++ 12 fault as DnsConfig.
struct Options {
    Options() = default;
    // A PING when nothing else was sent for this long, so that an idle peer keeps the connection.
    std::chrono::milliseconds keep_alive{100};
    // Closed when nothing arrived from the peer for this long (the smaller of ours and the peer's).
    std::chrono::milliseconds idle_timeout{300};
    std::chrono::milliseconds handshake_timeout{15000};
    // What the peer may send before we have read it: per stream and over the whole connection.
    std::uint64_t stream_window = 16 * 1024 * 1024;
    std::uint64_t connection_window = 32 * 1024 * 1024;
    // Streams the peer may have open at once.
    std::uint64_t max_peer_streams = 256;
};

class Connection {
public:
    virtual ~Connection() = default;
    virtual Task<Result<StreamPtr>> open_stream() = 0;
    // The next stream the peer opens; fails once the connection has closed.
    virtual Task<Result<StreamPtr>> accept_stream() = 0;
    // Sends CONNECTION_CLOSE; every stream is reset.
    virtual Task<void> close() = 0;
    virtual bool is_closed() const = 0;
    // Why it ended (empty while it runs), and the same with what the peer said, as text.
    virtual error_code close_reason() const = 0;
    virtual std::string close_text() const = 0;
    // The host key that the peer's certificate proved.
    virtual const crypto::PublicKey& remote_key() const = 0;
    virtual asio::any_io_executor get_executor() = 0;
};

// Connects and runs the handshake with our certificate. The peer's certificate must prove a host
// key (its failures are "quic handshake: <why>"), and the key `expected` names when given ("peer id
// mismatch: expected <id>, got <id>"). Other failures: "quic handshake: Connection refused" (nobody
// on that UDP port), "quic handshake: timed out after <limit>", "quic handshake: closed by the peer
// (<code>): <reason>".
Task<Result<std::shared_ptr<Connection>>> dial(asio::any_io_executor ex, asio::ip::udp::endpoint remote,
                                                   const tls::Certificate& ours,
                                                   std::optional<crypto::PeerId> expected, Options options);

}  // namespace p2p::quic

P2P_ERROR_ENUM(p2p::quic, quic_error)
