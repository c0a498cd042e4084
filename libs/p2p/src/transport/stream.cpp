/*
 * Reads and writes length-prefixed messages on top of a Stream's plain byte calls. read_lp takes
 * the length through read_uvarint and the body through read_exact, while write_lp puts both into
 * one buffer. A failed read ends the call with its error, and bytes already taken from the stream
 * are not put back.
 */
#include "p2p/transport/stream.hpp"

#include "p2p/multiformats/varint.hpp"

#include <boost/asio/error.hpp>

namespace p2p {

const boost::system::error_category& stream_error_category() {
    static const detail::TableCategory cat("stream", {"invalid length prefix", "message too large"});
    return cat;
}

Task<Result<std::size_t>> ForwardingStream::read_some(std::span<std::uint8_t> buf) {
    co_return co_await inner_->read_some(buf);
}

Task<Result<void>> ForwardingStream::write(ByteView data) { co_return co_await inner_->write(data); }

Task<void> ForwardingStream::close() { co_await inner_->close(); }

Task<Result<void>> read_exact(Stream& s, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = co_await s.read_some(buf.subspan(got));
        if (!n) co_return std::unexpected(n.error());
        // A read may return fewer bytes than asked for, so the next one gets the rest of buf. An
        // empty buf succeeds without touching the stream.
        got += *n;
    }
    co_return Result<void>{};
}

Task<Result<std::uint64_t>> read_uvarint(Stream& s) {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        std::uint8_t b = 0;
        // One byte at a time, so that nothing beyond the prefix is consumed. Bytes AC 02 give 0x2C
        // + (2 << 7) = 300.
        auto r = co_await read_exact(s, std::span(&b, 1));
        if (!r) co_return std::unexpected(r.error());
        v |= std::uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) co_return v;
    }
    co_return std::unexpected(stream_error::bad_length_prefix);
}

Task<Result<Bytes>> read_lp(Stream& s, std::size_t max_len) {
    auto len = co_await read_uvarint(s);
    if (!len) co_return std::unexpected(len.error());
    if (*len > max_len) co_return std::unexpected(stream_error::message_too_large);
    // The buffer grows with what arrives, so that a length prefix alone holds no memory.
    constexpr std::size_t step = 64 * 1024;
    Bytes out;
    // A length of 150000 grows out to 65536, 131072 and then 150000 bytes; a length of 0 returns
    // an empty message without another read.
    while (out.size() < *len) {
        const std::size_t have = out.size();
        out.resize(std::min<std::size_t>(*len, have + step));
        auto r = co_await read_exact(s, std::span(out).subspan(have));
        if (!r) co_return std::unexpected(r.error());
    }
    co_return out;
}

Task<Result<void>> write_lp(Stream& s, ByteView msg) {
    Bytes out;
    // A 64-bit varint takes at most 10 bytes.
    out.reserve(msg.size() + 10);
    multiformats::append_varint(out, msg.size());
    out.insert(out.end(), msg.begin(), msg.end());
    co_return co_await s.write(out);
}

}  // namespace p2p
