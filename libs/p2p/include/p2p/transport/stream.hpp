#pragma once
// A reliable, ordered byte stream: a raw socket, a secured channel or one muxed stream.
// Every rung of the connection ladder speaks this interface, so the layers above do not care
// which transport carries them. Streams are used from one strand at a time.

#include "p2p/multiformats/bytes.hpp"
#include "p2p/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

namespace p2p {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;

class Stream {
public:
    virtual ~Stream() = default;
    // Reads at least one byte; the end of the stream is asio::error::eof.
    virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
    // Writes every byte or fails.
    virtual Task<Result<void>> write(ByteView data) = 0;
    // Ends our sending side; the peer sees the end of the stream after the data already written.
    virtual Task<void> close() = 0;
    // Drops the stream at once in both directions.
    virtual void reset() = 0;
    virtual asio::any_io_executor get_executor() = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

// Passes every operation to the stream it wraps; a wrapper overrides what it changes.
class ForwardingStream : public Stream {
public:
    explicit ForwardingStream(StreamPtr inner) : inner_(std::move(inner)) {}
    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
    Task<Result<void>> write(ByteView data) override;
    Task<void> close() override;
    void reset() override { inner_->reset(); }
    asio::any_io_executor get_executor() override { return inner_->get_executor(); }

protected:
    StreamPtr inner_;
};

enum class stream_error { bad_length_prefix = 1, message_too_large };

// Fills buf completely, or fails (a stream that ends early gives asio::error::eof).
Task<Result<void>> read_exact(Stream& s, std::span<std::uint8_t> buf);
// Reads a varint length prefix one byte at a time, so nothing past the prefix is consumed.
Task<Result<std::uint64_t>> read_uvarint(Stream& s);
// Reads one varint-length-prefixed message; a length above max_len fails with message_too_large.
// Memory is taken as the message arrives, 64 KiB at a time, not as its prefix claims.
Task<Result<Bytes>> read_lp(Stream& s, std::size_t max_len);
Task<Result<void>> write_lp(Stream& s, ByteView msg);

}  // namespace p2p

P2P_ERROR_ENUM(p2p, stream_error)
