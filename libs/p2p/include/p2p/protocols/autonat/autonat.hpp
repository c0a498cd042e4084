#pragma once
// AutoNAT v1 on "/libp2p/autonat/1.0.0", the answering side: a peer asks us to dial it back on
// the addresses it lists, and learns from the answer whether others can reach it there.
//
//   autonat::Server server(dial_back, {});
//   co_await server.serve(*stream, remote_peer, observed_ip);   // one request, one answer
//
// We dial back only addresses on the IP the peer's connection comes from, so that no peer can
// point us at a third party, and on a fresh connection, so that the answer says something about
// reachability rather than about the connection we already have. The node has no address of its
// own to check, so it never asks.
//
// A Server is used from one strand (the node's); it keeps the rate bookkeeping across requests.

#include "p2p/crypto/peer_id.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/transport/stream.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace p2p::autonat {

enum class autonat_error { invalid_message = 1, not_dial_request, no_peer, not_dial_response, text_not_utf8, no_status };

inline constexpr std::string_view protocol_id = "/libp2p/autonat/1.0.0";
// A request names a peer and a few addresses; anything longer is refused unread.
inline constexpr std::size_t max_message = 8 * 1024;

enum class Status : std::uint32_t {
    ok = 0,
    dial_error = 100,
    dial_refused = 101,
    bad_request = 200,
    internal_error = 300,
};

struct DialRequest {
    Bytes peer_id;             // binary peer id (its multihash)
    std::vector<Bytes> addrs;  // binary multiaddresses
};

struct DialResponse {
    Status status = Status::internal_error;
    std::string status_text;
    std::optional<Bytes> addr;  // the address dialled, with OK
};

Bytes encode_request(const DialRequest& r);
Bytes encode_response(const DialResponse& r);
// A DIAL message, or a text saying what is wrong with it.
Result<DialRequest> decode_request(ByteView msg);
Result<DialResponse> decode_response(ByteView msg);

struct Limits {
    // Requests one peer may make within `window`, and all peers together.
    std::size_t per_peer = 3;
    std::size_t global = 30;
    std::chrono::milliseconds window = std::chrono::minutes(1);
    // Requests being dialled at once; more are refused rather than queued.
    std::size_t in_flight = 4;
    // Addresses dialled for one request (after keeping only those on the peer's IP).
    std::size_t addresses = 4;
    // The time for all dials of one request; and for the request to arrive.
    std::chrono::milliseconds dial_time = std::chrono::seconds(15);
    std::chrono::milliseconds read_time = std::chrono::seconds(10);
};

// Dials `address` (without its /p2p part) on a new connection, checks that `peer` answers there,
// and closes that connection again.
using DialFn = std::function<Task<Result<void>>(multiformats::Multiaddr address, crypto::PeerId peer)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class Server {
public:
    explicit Server(DialFn dial, Limits limits = {}, Clock clock = std::chrono::steady_clock::now);

    // Reads one request from a stream that `peer` opened, answers it and closes the stream.
    // `observed` is the remote IP of our connection to that peer; without one every dial is refused.
    Task<void> serve(Stream& s, crypto::PeerId peer, std::optional<asio::ip::address> observed);

private:
    Task<DialResponse> answer(const DialRequest& request, const crypto::PeerId& peer,
                              const std::optional<asio::ip::address>& observed);
    // Whether a request from `peer` fits the rate limits now; counts it if so.
    std::optional<std::string> admit(const crypto::PeerId& peer);
    // The addresses worth dialling: on the observed IP, for this peer, without duplicates.
    std::vector<multiformats::Multiaddr> candidates(const DialRequest& request, const crypto::PeerId& peer,
                                                    const asio::ip::address& observed) const;

    DialFn dial_;
    Limits limits_;
    Clock clock_;
    std::deque<std::chrono::steady_clock::time_point> recent_;                               // all peers
    std::map<crypto::PeerId, std::deque<std::chrono::steady_clock::time_point>> per_peer_;  // by peer
    std::size_t in_flight_ = 0;
};

}  // namespace p2p::autonat

P2P_ERROR_ENUM(p2p::autonat, autonat_error)
