/*
 * Converts kad messages between Message and protobuf, and runs one request and its answer over a
 * stream. exchange() encodes the request, reads the answer and accepts it once decode() succeeds
 * and the type matches. Peer lists from the wire pass through take_peers(), which bounds them and
 * leaves out entries it cannot parse.
 */
#include "p2p/protocols/kad/message.hpp"

#include "multiformats/protobuf.hpp"
#include "src/protocols/kad/kad.pb.h"

namespace p2p::kad {

const boost::system::error_category& kad_error_category() {
    static const detail::TableCategory cat("kad", {"invalid kad message", "invalid kad message: a text field is not UTF-8",
                                                   "kad request: {}", "kad answer: {}", "kad answer of another type",
                                                   "no address to dial for {}", "kad request: timed out after {}",
                                                   "lookup ended"});
    return cat;
}

namespace {
using PbMessage = pb::kad::Message;

std::string to_string(ByteView b) { return std::string(b.begin(), b.end()); }

void put_peers(const std::vector<PeerRecord>& peers, google::protobuf::RepeatedPtrField<PbMessage::Peer>& out) {
    for (const auto& p : peers) {
        auto* pp = out.Add();
        pp->set_id(to_string(p.id.bytes()));
        for (const auto& a : p.addrs) pp->add_addrs(to_string(a.to_bytes()));
    }
}

std::vector<PeerRecord> take_peers(const google::protobuf::RepeatedPtrField<PbMessage::Peer>& in) {
    std::vector<PeerRecord> out;
    for (const auto& pp : in) {
        // The limit counts the peers kept, not the entries read: one skipped below for its id
        // takes no place.
        if (out.size() == max_peers_per_answer) break;
        auto id = crypto::PeerId::from_bytes(as_bytes(pp.id()));
        if (!id) continue;
        PeerRecord peer{std::move(*id), {}};
        for (const auto& a : pp.addrs()) {
            if (peer.addrs.size() == max_addrs_per_peer) break;
            // An address that does not parse is dropped alone. The peer stays, even if it ends up
            // with no addresses.
            if (auto addr = multiformats::Multiaddr::from_bytes(as_bytes(a))) peer.addrs.push_back(std::move(*addr));
        }
        out.push_back(std::move(peer));
    }
    return out;
}
}  // namespace

Bytes encode(const Message& m) {
    PbMessage pm;
    pm.set_type(PbMessage::MessageType(int(m.type)));
    pm.set_key(to_string(m.key));
    put_peers(m.closer_peers, *pm.mutable_closerpeers());
    put_peers(m.provider_peers, *pm.mutable_providerpeers());
    const auto s = pm.SerializeAsString();
    return Bytes(s.begin(), s.end());
}

Result<Message> decode(ByteView bytes) {
    PbMessage pm;
    if (!pm.ParseFromArray(bytes.data(), int(bytes.size()))) return std::unexpected(kad_error::invalid_message);
    // The record is not copied into Message, yet bad text in it rejects the whole message.
    if (!detail::valid_utf8(pm.record().timereceived()))
        return std::unexpected(kad_error::text_not_utf8);
    Message m;
    m.type = MessageType(int(pm.type()));
    m.key.assign(pm.key().begin(), pm.key().end());
    m.closer_peers = take_peers(pm.closerpeers());
    m.provider_peers = take_peers(pm.providerpeers());
    return m;
}

// A failed write or read resets the stream and wraps the cause in a kad error. Once an answer has
// been read, the stream is closed before decoding, so a malformed answer or one of another type
// also leaves it closed.
Task<Result<Message>> exchange(Stream& s, const Message& request) {
    const Bytes out = encode(request);
    if (auto w = co_await write_lp(s, out); !w) {
        s.reset();
        co_return std::unexpected(Error(kad_error::request_failed, {}, w.error()));
    }
    auto in = co_await read_lp(s, max_message);
    if (!in) {
        s.reset();
        co_return std::unexpected(Error(kad_error::answer_failed, {}, in.error()));
    }
    co_await s.close();
    auto m = decode(*in);
    if (!m) co_return std::unexpected(m.error());
    if (m->type != request.type) co_return std::unexpected(kad_error::answer_of_another_type);
    co_return m;
}

}  // namespace p2p::kad
