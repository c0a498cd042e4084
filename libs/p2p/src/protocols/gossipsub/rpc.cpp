/*
 * Reads and writes gossipsub RPCs field by field on a small protobuf reader, with limits enforced
 * while reading. decode walks the outer fields and hands each nested one to its own reader; the
 * first error climbs back through each_field and refuses the whole RPC. One Budget is shared by
 * the control readers, so splitting entries over several control fields gains a peer no extra
 * room. For published messages the original field bytes are kept as well, since the router checks
 * signatures over them. encode works inside out, building each nested message in its own buffer
 * before adding it to its parent.
 */
#include "p2p/protocols/gossipsub/rpc.hpp"

#include "multiformats/protobuf.hpp"

namespace p2p::gossipsub {

const boost::system::error_category& gossipsub_error_category() {
    static const detail::TableCategory cat(
        "gossipsub", {"too many control messages", "too many message ids", "message id too long", "topic is not a string",
                      "topic too long", "too many peers in a prune", "too many subscriptions", "too many messages"});
    return cat;
}
namespace {
using detail::PbField;
using detail::PbReader;
using detail::Wire;

// Field numbers of the wire messages.
namespace rpc_field { enum : std::uint32_t { subscriptions = 1, publish = 2, control = 3 }; }
namespace sub_field { enum : std::uint32_t { subscribe = 1, topic = 2 }; }
namespace msg_field { enum : std::uint32_t { from = 1, data = 2, seqno = 3, topic = 4, signature = 5, key = 6 }; }
namespace ctl_field { enum : std::uint32_t { ihave = 1, iwant = 2, graft = 3, prune = 4 }; }
namespace prune_field { enum : std::uint32_t { topic = 1, peers = 2, backoff = 3 }; }
namespace peer_field { enum : std::uint32_t { peer_id = 1, record = 2 }; }

// A field's bytes are a view into the received buffer, so whatever is kept in the result has to be
// copied out.
Bytes copy(ByteView b) { return Bytes(b.begin(), b.end()); }

// Counts what the RPC holds against the limits as the reader goes.
struct Budget {
    // Held by reference: the limits must outlive the budget, which decode ensures by keeping it
    // local.
    const DecodeLimits& limits;
    // IHAVE, IWANT, GRAFT and PRUNE entries together, over the whole RPC.
    std::size_t control = 0;
    // Message ids of IHAVE and IWANT entries together, over the whole RPC.
    std::size_t ids = 0;

    Result<void> take_control() {
        // Counted first, then compared, so the limit itself is allowed: with a limit of 10 the
        // tenth entry passes and the eleventh is refused.
        if (++control > limits.control) return std::unexpected(gossipsub_error::too_many_control);
        return {};
    }
    Result<void> take_id(ByteView id) {
        if (++ids > limits.message_ids) return std::unexpected(gossipsub_error::too_many_ids);
        if (id.size() > limits.id_length) return std::unexpected(gossipsub_error::id_too_long);
        return {};
    }
};

// A topic with the wrong wire type is an error, whereas other known fields with a wrong type are
// ignored. The length is counted in bytes, and a topic of exactly the limit passes.
Result<std::string> topic_of(const PbField& f, const DecodeLimits& limits) {
    if (f.wire != Wire::bytes) return std::unexpected(gossipsub_error::topic_not_string);
    if (f.bytes.size() > limits.topic_length) return std::unexpected(gossipsub_error::topic_too_long);
    return std::string(f.bytes.begin(), f.bytes.end());
}

// Reads every field of `in`, handing each to `on` (which may refuse it).
template <class F>
Result<void> each_field(ByteView in, F on) {
    PbReader r(in);
    while (!r.done()) {
        auto f = r.next();
        if (!f) return std::unexpected(f.error());
        // The first refusal stops the walk and is passed on unchanged. Empty input never gets here
        // and succeeds, leaving the caller's defaults in place.
        if (auto ok = on(*f); !ok) return ok;
    }
    return {};
}

// Fields may come in any order, and a repeated one overwrites the earlier value.
Result<SubOpts> read_sub(ByteView in, const DecodeLimits& limits) {
    SubOpts s;
    auto ok = each_field(in, [&](const PbField& f) -> Result<void> {
        if (f.number == sub_field::subscribe && f.wire == Wire::varint) s.subscribe = f.value != 0;
        if (f.number == sub_field::topic) {
            auto t = topic_of(f, limits);
            if (!t) return std::unexpected(t.error());
            s.topic = std::move(*t);
        }
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return s;
}

// Length of the varint at the front of b: the bytes with the high bit set, plus the one that ends
// it. For 0x96 0x01, n stops at 1 and the result is 2. Without an ending byte the result would
// exceed b, so call it only on bytes the reader has accepted.
std::size_t varint_length(ByteView b) {
    std::size_t n = 0;
    while (n < b.size() && (b[n] & 0x80)) ++n;
    return n + 1;
}

// How many bytes of `at` the field just read from its front took up (the reader has checked them).
std::size_t field_length(ByteView at, const PbField& f) {
    // The payload is a view into the same buffer as `at`, so its end minus the start of `at`
    // covers tag, length and payload. For 0x12 0x03 and three data bytes, the payload starts at
    // offset 2 and the field takes 2 + 3 = 5 bytes.
    if (f.wire == Wire::bytes) return std::size_t(f.bytes.data() + f.bytes.size() - at.data());
    // The other wire types give no view to measure from, so the tag is measured again and the
    // value's size added. For 0x18 0x96 0x01 that is 1 + 2 = 3 bytes.
    const std::size_t tag = varint_length(at);
    switch (f.wire) {
        case Wire::varint: return tag + varint_length(at.subspan(tag));
        case Wire::fixed64: return tag + 8;
        default: return tag + 4;
    }
}

// The signed bytes are the message's own field bytes, in their order, less signature and key.
Result<Message> read_message(ByteView in, const DecodeLimits& limits) {
    Message m;
    ByteView rest = in;
    while (!rest.empty()) {
        // A new reader for each field, rather than each_field, because the field's exact extent in
        // the input is needed too.
        PbReader one(rest);
        auto f = one.next();
        if (!f) return std::unexpected(f.error());
        const std::size_t used = field_length(rest, *f);
        // Tag and length included, unlike f->bytes, which is the payload alone.
        const ByteView raw = rest.first(used);
        rest = rest.subspan(used);
        const bool bytes = f->wire == Wire::bytes;
        // How a case ends matters: break goes on to the append below the switch, continue skips
        // it. Signature and key are thus left out of signed_bytes, whatever their wire type, while
        // fields unknown to us stay in, since the author's signature covers them too.
        switch (f->number) {
            case msg_field::from: if (bytes) m.from = copy(f->bytes); break;
            case msg_field::data: if (bytes) m.data = copy(f->bytes); break;
            case msg_field::seqno: if (bytes) m.seqno = copy(f->bytes); break;
            case msg_field::topic: {
                auto t = topic_of(*f, limits);
                if (!t) return std::unexpected(t.error());
                m.topic = std::move(*t);
                break;
            }
            case msg_field::signature: if (bytes) m.signature = copy(f->bytes); continue;
            case msg_field::key: if (bytes) m.key = copy(f->bytes); continue;
            default: break;
        }
        // Copied as received rather than encoded again: another field order or a varint written
        // differently would change the bytes and the signature would not verify.
        m.signed_bytes.insert(m.signed_bytes.end(), raw.begin(), raw.end());
    }
    return m;
}

// Serves both kinds of id list: IHAVE passes a topic to fill in and its field number, IWANT passes
// null, which turns the topic branch off and leaves topic_field unused.
Result<std::vector<Bytes>> read_ids(ByteView in, std::uint32_t field, Budget& budget, std::string* topic,
                                        std::uint32_t topic_field) {
    std::vector<Bytes> ids;
    auto ok = each_field(in, [&](const PbField& f) -> Result<void> {
        if (topic && f.number == topic_field) {
            auto t = topic_of(f, budget.limits);
            if (!t) return std::unexpected(t.error());
            *topic = std::move(*t);
        } else if (f.number == field && f.wire == Wire::bytes) {
            // The budget is asked before the copy, so an id over the limit is never stored.
            if (auto took = budget.take_id(f.bytes); !took) return took;
            ids.push_back(copy(f.bytes));
        }
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return ids;
}

Result<PeerInfo> read_peer(ByteView in) {
    PeerInfo p;
    auto ok = each_field(in, [&](const PbField& f) -> Result<void> {
        // Skips fields of another wire type. Both members stay unset unless their field arrives,
        // and encode then leaves them out again.
        if (f.wire != Wire::bytes) return {};
        if (f.number == peer_field::peer_id) p.peer_id = copy(f.bytes);
        if (f.number == peer_field::record) p.signed_peer_record = copy(f.bytes);
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return p;
}

Result<Prune> read_prune(ByteView in, const DecodeLimits& limits) {
    Prune p;
    auto ok = each_field(in, [&](const PbField& f) -> Result<void> {
        if (f.number == prune_field::topic) {
            auto t = topic_of(f, limits);
            if (!t) return std::unexpected(t.error());
            p.topic = std::move(*t);
        } else if (f.number == prune_field::peers && f.wire == Wire::bytes) {
            // Compared before the entry is read, so a full list refuses the next peer without
            // parsing it. This limit applies to each PRUNE separately, not to the RPC.
            if (p.peers.size() == limits.prune_peers) return std::unexpected(gossipsub_error::too_many_prune_peers);
            auto peer = read_peer(f.bytes);
            if (!peer) return std::unexpected(peer.error());
            p.peers.push_back(std::move(*peer));
        } else if (f.number == prune_field::backoff && f.wire == Wire::varint) {
            // Stays unset when the field is absent, which keeps "no backoff given" apart from a
            // backoff of 0.
            p.backoff = f.value;
        }
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return p;
}

// Appends to c instead of replacing it, so an RPC with several control fields ends up with the
// entries of all of them.
Result<void> read_control(ByteView in, Control& c, Budget& budget) {
    return each_field(in, [&](const PbField& f) -> Result<void> {
        // Unknown fields are passed over before the budget is charged. The range check also means
        // that only the four known numbers reach the switch.
        if (f.wire != Wire::bytes || f.number < ctl_field::ihave || f.number > ctl_field::prune) return {};
        if (auto took = budget.take_control(); !took) return took;
        switch (f.number) {
            case ctl_field::ihave: {
                IHave h;
                // In an IHAVE the topic is field 1 and the ids are field 2.
                auto ids = read_ids(f.bytes, 2, budget, &h.topic, 1);
                if (!ids) return std::unexpected(ids.error());
                h.message_ids = std::move(*ids);
                c.ihave.push_back(std::move(h));
                break;
            }
            case ctl_field::iwant: {
                // An IWANT has no topic, and its ids are field 1.
                auto ids = read_ids(f.bytes, 1, budget, nullptr, 0);
                if (!ids) return std::unexpected(ids.error());
                c.iwant.push_back(std::move(*ids));
                break;
            }
            case ctl_field::graft: {
                std::string topic;
                auto ok = each_field(f.bytes, [&](const PbField& g) -> Result<void> {
                    if (g.number != 1) return {};
                    auto t = topic_of(g, budget.limits);
                    if (!t) return std::unexpected(t.error());
                    topic = std::move(*t);
                    return {};
                });
                if (!ok) return ok;
                c.graft.push_back(std::move(topic));
                break;
            }
            // Only a PRUNE can get here, after the range check above.
            default: {
                auto p = read_prune(f.bytes, budget.limits);
                if (!p) return std::unexpected(p.error());
                c.prune.push_back(std::move(*p));
            }
        }
        return {};
    });
}

void put_string(Bytes& out, std::uint32_t field, std::string_view s) { detail::pb_bytes(out, field, as_bytes(s)); }

// The part of a message that a signature covers, shared by encode and encode_unsigned so that both
// produce the same bytes for it. Changing the order or the set of fields here changes what has to
// be signed.
void put_message_fields(Bytes& out, const Message& m) {
    if (m.from) detail::pb_bytes(out, msg_field::from, *m.from);
    detail::pb_bytes(out, msg_field::data, m.data);
    if (m.seqno) detail::pb_bytes(out, msg_field::seqno, *m.seqno);
    put_string(out, msg_field::topic, m.topic);
}
}  // namespace

Result<Rpc> decode(ByteView in, const DecodeLimits& limits) {
    Rpc rpc;
    // One budget for the whole call; both counters start at zero and carry over from one control
    // field to the next.
    Budget budget{limits};
    auto ok = each_field(in, [&](const PbField& f) -> Result<void> {
        // Every field we know at this level is a nested message, so other wire types are skipped
        // without an error.
        if (f.wire != Wire::bytes) return {};
        switch (f.number) {
            case rpc_field::subscriptions: {
                // Checked before parsing, so a limit of 100 admits 100 subscriptions and refuses
                // the next one unread.
                if (rpc.subscriptions.size() == limits.subscriptions) return std::unexpected(gossipsub_error::too_many_subscriptions);
                auto s = read_sub(f.bytes, limits);
                if (!s) return std::unexpected(s.error());
                rpc.subscriptions.push_back(std::move(*s));
                break;
            }
            case rpc_field::publish: {
                if (rpc.publish.size() == limits.messages) return std::unexpected(gossipsub_error::too_many_messages);
                auto m = read_message(f.bytes, limits);
                if (!m) return std::unexpected(m.error());
                rpc.publish.push_back(std::move(*m));
                break;
            }
            case rpc_field::control: {
                if (auto c = read_control(f.bytes, rpc.control, budget); !c) return c;
                break;
            }
            default: break;
        }
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return rpc;
}

// For a message sent through encode, these are the bytes that read_message gathers in signed_bytes
// at the other end. The router verifies the signature over them with its signing prefix in front,
// so a signer has to add that prefix too.
Bytes encode_unsigned(const Message& m) {
    Bytes out;
    put_message_fields(out, m);
    return out;
}

Bytes encode(const Rpc& rpc) {
    Bytes out;
    for (const auto& s : rpc.subscriptions) {
        // A nested message is preceded by its length, which is known only once it is complete,
        // hence the separate buffer.
        Bytes sub;
        detail::pb_uint(sub, sub_field::subscribe, s.subscribe ? 1 : 0);
        put_string(sub, sub_field::topic, s.topic);
        detail::pb_bytes(out, rpc_field::subscriptions, sub);
    }
    for (const auto& m : rpc.publish) {
        Bytes msg;
        // Built from the parsed fields, not from m.signed_bytes, so fields that read_message did
        // not recognise are not written. Signature and key follow the part they are not covered
        // by.
        put_message_fields(msg, m);
        if (m.signature) detail::pb_bytes(msg, msg_field::signature, *m.signature);
        if (m.key) detail::pb_bytes(msg, msg_field::key, *m.key);
        detail::pb_bytes(out, rpc_field::publish, msg);
    }
    // With nothing to control, the field is left out entirely rather than sent empty.
    if (rpc.control.empty()) return out;
    Bytes ctl;
    for (const auto& h : rpc.control.ihave) {
        Bytes e;
        put_string(e, 1, h.topic);
        for (const auto& id : h.message_ids) detail::pb_bytes(e, 2, id);
        detail::pb_bytes(ctl, ctl_field::ihave, e);
    }
    for (const auto& ids : rpc.control.iwant) {
        Bytes e;
        for (const auto& id : ids) detail::pb_bytes(e, 1, id);
        detail::pb_bytes(ctl, ctl_field::iwant, e);
    }
    for (const auto& topic : rpc.control.graft) {
        Bytes e;
        put_string(e, 1, topic);
        detail::pb_bytes(ctl, ctl_field::graft, e);
    }
    for (const auto& p : rpc.control.prune) {
        Bytes e;
        put_string(e, prune_field::topic, p.topic);
        for (const auto& peer : p.peers) {
            Bytes pi;
            if (peer.peer_id) detail::pb_bytes(pi, peer_field::peer_id, *peer.peer_id);
            if (peer.signed_peer_record) detail::pb_bytes(pi, peer_field::record, *peer.signed_peer_record);
            detail::pb_bytes(e, prune_field::peers, pi);
        }
        // The router sets this only for peers whose stream speaks v1.1; for others the field is
        // absent.
        if (p.backoff) detail::pb_uint(e, prune_field::backoff, *p.backoff);
        detail::pb_bytes(ctl, ctl_field::prune, e);
    }
    // All control entries go out in a single control field, grouped by kind, even if they were
    // received spread over several.
    detail::pb_bytes(out, rpc_field::control, ctl);
    return out;
}

}  // namespace p2p::gossipsub
