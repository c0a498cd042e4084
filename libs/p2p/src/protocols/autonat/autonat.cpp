/*
 * Encodes and decodes AutoNAT dial messages and runs the server side, which dials a requester back
 * and reports whether it could be reached. A request flows from serve through decode_request to
 * answer, which checks the claimed identity, applies the limits in admit, filters addresses with
 * candidates and then tries them in turn. The limits rest on state shared by all requests to one
 * Server: a global queue of admission times, one queue per peer, and a count of dials in progress.
 * Only addresses whose IP equals the observed one are dialled, so a peer cannot direct dials at
 * another host.
 */
#include "p2p/protocols/autonat/autonat.hpp"

#include "p2p/node/connection.hpp"

#include "multiformats/protobuf.hpp"
#include "src/protocols/autonat/autonat.pb.h"

#include <algorithm>

namespace p2p::autonat {

// The function-local static gives every error code the same category object, which Boost relies on
// when comparing codes.
const boost::system::error_category& autonat_error_category() {
    static const detail::TableCategory cat(
        "autonat", {"invalid autonat message", "not a dial request", "dial request without a peer",
                    "not a dial response", "invalid autonat message: a text field is not UTF-8",
                    "dial response without a status"});
    return cat;
}
namespace {
using multiformats::Multiaddr;
using multiformats::Protocol;
using Time = std::chrono::steady_clock::time_point;

std::string to_string(ByteView b) { return std::string(b.begin(), b.end()); }
Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

bool known_status(std::uint32_t s) {
    switch (Status(s)) {
        case Status::ok:
        case Status::dial_error:
        case Status::dial_refused:
        case Status::bad_request:
        case Status::internal_error: return true;
    }
    return false;
}

// An IPv4 peer seen through an IPv6 socket is still that IPv4 peer.
asio::ip::address plain(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// Only a leading ip4 or ip6 component counts; names are not resolved, so an address starting with
// a DNS name yields nullopt.
std::optional<asio::ip::address> ip_of(const Multiaddr& m) {
    const auto& c = m.components();
    if (c.empty() || (c[0].protocol != Protocol::ip4 && c[0].protocol != Protocol::ip6)) return std::nullopt;
    error_code ec;
    auto ip = asio::ip::make_address(c[0].value_text(), ec);
    if (ec) return std::nullopt;
    return plain(ip);
}

// Needs the oldest time in front, which admit ensures by appending clock readings. The bound is
// inclusive: with a 60 s window at time 100 the cutoff is 40, so an entry at 40 goes and one at 41
// stays.
void drop_older(std::deque<Time>& q, Time cutoff) {
    while (!q.empty() && q.front() <= cutoff) q.pop_front();
}

Task<Result<Bytes>> read_request(Stream& s) { co_return co_await read_lp(s, max_message); }

}  // namespace

Bytes encode_request(const DialRequest& r) {
    pb::autonat::Message m;
    m.set_type(pb::autonat::Message::DIAL);
    auto* peer = m.mutable_dial()->mutable_peer();
    peer->set_id(to_string(r.peer_id));
    for (const auto& a : r.addrs) peer->add_addrs(to_string(a));
    return to_bytes(m.SerializeAsString());
}

// Empty text and a missing address are left off the wire; decode_response turns them back into an
// empty string and nullopt.
Bytes encode_response(const DialResponse& r) {
    pb::autonat::Message m;
    m.set_type(pb::autonat::Message::DIAL_RESPONSE);
    auto* d = m.mutable_dialresponse();
    d->set_status(pb::autonat::Message::ResponseStatus(r.status));
    if (!r.status_text.empty()) d->set_statustext(r.status_text);
    if (r.addr) d->set_addr(to_string(*r.addr));
    return to_bytes(m.SerializeAsString());
}

Result<DialRequest> decode_request(ByteView msg) {
    pb::autonat::Message m;
    if (!m.ParseFromArray(msg.data(), int(msg.size()))) return std::unexpected(autonat_error::invalid_message);
    if (!m.has_type() || m.type() != pb::autonat::Message::DIAL) return std::unexpected(autonat_error::not_dial_request);
    if (!m.has_dial() || !m.dial().has_peer() || !m.dial().peer().has_id())
        return std::unexpected(autonat_error::no_peer);
    DialRequest r{to_bytes(m.dial().peer().id()), {}};
    // Addresses stay raw bytes here, so a malformed one is skipped later in candidates instead of
    // failing the whole request.
    for (const auto& a : m.dial().peer().addrs()) r.addrs.push_back(to_bytes(a));
    return r;
}

Result<DialResponse> decode_response(ByteView msg) {
    pb::autonat::Message m;
    if (!m.ParseFromArray(msg.data(), int(msg.size()))) return std::unexpected(autonat_error::invalid_message);
    if (!m.has_type() || m.type() != pb::autonat::Message::DIAL_RESPONSE || !m.has_dialresponse())
        return std::unexpected(autonat_error::not_dial_response);
    const auto& d = m.dialresponse();
    // Checked before the status, so a message wrong in both reports text_not_utf8.
    if (!detail::valid_utf8(d.statustext()))
        return std::unexpected(autonat_error::text_not_utf8);
    if (!d.has_status() || !known_status(std::uint32_t(d.status()))) return std::unexpected(autonat_error::no_status);
    DialResponse r{Status(d.status()), d.statustext(), std::nullopt};
    if (d.has_addr()) r.addr = to_bytes(d.addr());
    return r;
}

// The one clock drives both the rate window in admit and the dial deadline in answer.
Server::Server(DialFn dial, Limits limits, Clock clock)
    : dial_(std::move(dial)), limits_(limits), clock_(std::move(clock)) {}

// Returns the refusal text, or nullopt once the request is admitted and recorded. Refusals are not
// recorded, so retrying while refused does not prolong the wait.
std::optional<std::string> Server::admit(const crypto::PeerId& peer) {
    const Time now = clock_();
    const Time cutoff = now - limits_.window;
    drop_older(recent_, cutoff);
    // Sweeps every peer, not just the caller, so that peers who never return do not stay in the
    // map.
    for (auto it = per_peer_.begin(); it != per_peer_.end();) {
        drop_older(it->second, cutoff);
        it = it->second.empty() ? per_peer_.erase(it) : std::next(it);
    }
    if (in_flight_ >= limits_.in_flight) return "too many dials in progress";
    if (recent_.size() >= limits_.global) return "too many requests";
    auto& mine = per_peer_[peer];
    if (mine.size() >= limits_.per_peer) return "too many requests from this peer";
    mine.push_back(now);
    recent_.push_back(now);
    return std::nullopt;
}

std::vector<Multiaddr> Server::candidates(const DialRequest& request, const crypto::PeerId& peer,
                                          const asio::ip::address& observed) const {
    std::vector<Multiaddr> out;
    for (const auto& bytes : request.addrs) {
        auto a = Multiaddr::from_bytes(bytes);
        if (!a) continue;
        auto ip = ip_of(*a);
        if (!ip || *ip != plain(observed)) continue;
        // An address that names a peer must name the one asking.
        if (auto named = a->peer(); named && *named != peer.hash()) continue;
        // Stripping the peer first makes the same address with and without its peer suffix count
        // as one duplicate.
        auto bare = a->without_peer();
        if (std::ranges::find(out, bare) != out.end()) continue;
        out.push_back(std::move(bare));
        // The cap counts distinct accepted addresses, not entries in the request.
        if (out.size() == limits_.addresses) break;
    }
    return out;
}

Task<DialResponse> Server::answer(const DialRequest& request, const crypto::PeerId& peer,
                                  const std::optional<asio::ip::address>& observed) {
    auto claimed = crypto::PeerId::from_bytes(request.peer_id);
    // Comes before admit, so a mismatched id uses up none of the peer's quota.
    if (!claimed || *claimed != peer) co_return DialResponse{Status::bad_request, "peer id mismatch", std::nullopt};
    if (auto refused = admit(peer)) co_return DialResponse{Status::dial_refused, std::move(*refused), std::nullopt};
    std::vector<Multiaddr> targets;
    if (observed) targets = candidates(request, peer, *observed);
    // The request has already been recorded by admit, so one without usable addresses still counts
    // against the limits.
    if (targets.empty()) co_return DialResponse{Status::dial_refused, "no dialable addresses", std::nullopt};

    // Counted down however the dials end, also when the node stops and drops this coroutine.
    struct InFlight {
        // A reference to the server's counter, so the Server must outlive this coroutine. Nothing
        // suspends between the check in admit and this increment; a co_await added there would let
        // several requests pass on the same count.
        std::size_t& n;
        explicit InFlight(std::size_t& c) : n(c) { ++n; }
        ~InFlight() { --n; }
    } counted(in_flight_);
    // One deadline covers all targets: with 15 s allowed and 10 s spent on the first, the second
    // gets 5 s.
    const Time deadline = clock_() + limits_.dial_time;
    DialResponse r{Status::dial_error, "dial failed", std::nullopt};
    for (auto& target : targets) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_());
        // The cast truncates, so less than a millisecond left also ends the loop, leaving the
        // dial_error answer set above.
        if (left <= std::chrono::milliseconds::zero()) break;
        auto dialled = co_await node::within(left, "dial back", dial_(target, peer));
        if (dialled) {
            r = {Status::ok, "", target.to_bytes()};
            break;
        }
    }
    co_return r;
}

// The stream is held by reference and must stay alive until this finishes. A failed or late read
// resets it without a reply, while a message that arrives but does not decode is answered with
// bad_request and the decoder's error text.
Task<void> Server::serve(Stream& s, crypto::PeerId peer, std::optional<asio::ip::address> observed) {
    auto msg = co_await node::within(limits_.read_time, "autonat request", read_request(s));
    if (!msg) {
        s.reset();
        co_return;
    }
    DialResponse r;
    if (auto request = decode_request(*msg)) {
        r = co_await answer(*request, peer, observed);
    } else {
        r = {Status::bad_request, request.error().message(), std::nullopt};
    }
    if (co_await write_lp(s, encode_response(r))) {
        co_await s.close();
    } else {
        s.reset();
    }
}

}  // namespace p2p::autonat
