/*
 * Turns an Info into a protobuf message and back, and carries one such message over a stream.
 * answer() encodes our Info, writes it and closes the stream; receive() reads a message bounded by
 * max_message and passes it to decode(). The helpers above them copy between byte vectors and the
 * strings protobuf uses.
 */
#include "p2p/protocols/identify/identify.hpp"

#include "multiformats/protobuf.hpp"
#include "src/protocols/identify/identify.pb.h"

#include <boost/system/errc.hpp>

#include <algorithm>

namespace p2p::identify {

const boost::system::error_category& identify_error_category() {
    static const detail::TableCategory cat(
        "identify", {"invalid identify message", "invalid identify message: a text field is not UTF-8"});
    return cat;
}

namespace {
Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string to_string(ByteView b) { return std::string(b.begin(), b.end()); }
}  // namespace

Bytes encode(const Info& info) {
    pb::Identify m;
    m.set_protocolversion(info.protocol_version);
    m.set_agentversion(info.agent_version);
    m.set_publickey(to_string(info.public_key));
    for (const auto& a : info.listen_addrs) m.add_listenaddrs(to_string(a));
    for (const auto& p : info.protocols) m.add_protocols(p);
    // Left unset when there is no observed address, so that decode() gives back nullopt and not an
    // empty address.
    if (info.observed_addr) m.set_observedaddr(to_string(*info.observed_addr));
    return to_bytes(m.SerializeAsString());
}

Result<Info> decode(ByteView msg) {
    pb::Identify m;
    if (!m.ParseFromArray(msg.data(), int(msg.size()))) return std::unexpected(identify_error::invalid_message);
    // The text fields are checked here; the key and the addresses are copied below as raw bytes,
    // without being parsed.
    if (!detail::all_utf8(m.protocolversion(), m.agentversion()) || !std::ranges::all_of(m.protocols(), detail::valid_utf8))
        return std::unexpected(identify_error::text_not_utf8);
    Info info{m.protocolversion(), m.agentversion(), to_bytes(m.publickey()), {}, {}, std::nullopt};
    for (const auto& a : m.listenaddrs()) info.listen_addrs.push_back(to_bytes(a));
    info.protocols.assign(m.protocols().begin(), m.protocols().end());
    if (m.has_observedaddr()) info.observed_addr = to_bytes(m.observedaddr());
    return info;
}

Task<Result<void>> answer(Stream& s, const Info& ours) {
    const Bytes msg = encode(ours);
    // The result is kept across close(), so the stream is closed after a failed write too and the
    // caller still gets the write's error.
    auto w = co_await write_lp(s, msg);
    co_await s.close();
    co_return w;
}

Task<Result<Info>> receive(Stream& s) {
    auto msg = co_await read_lp(s, max_message);
    if (!msg) co_return std::unexpected(msg.error());
    auto info = decode(*msg);
    // Both errors of decode() become one bad_message here, so callers cannot tell them apart.
    if (!info) co_return std::unexpected(make_error_code(boost::system::errc::bad_message));
    co_return std::move(*info);
}

}  // namespace p2p::identify
