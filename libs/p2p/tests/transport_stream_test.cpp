/*
 * Checks that read_lp asks for memory in step with the bytes that arrive. An in-memory stream
 * serves a length prefix and a body that may be shorter than the prefix claims, and records the
 * largest buffer it was offered; the test then bounds that record.
 */
#include "run_async.hpp"

#include "p2p/multiformats/varint.hpp"
#include "p2p/transport/stream.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace p2p::test {
namespace {

// Hands out `data`, then the end of the stream; notes the largest buffer a read offered.
class ScriptedStream final : public Stream {
public:
    ScriptedStream(asio::any_io_executor ex, Bytes data) : ex_(std::move(ex)), data_(std::move(data)) {}
    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        largest_read = std::max(largest_read, buf.size());
        // Also the answer to a first read when there is no data, and to each read after the last
        // byte.
        if (at_ == data_.size()) co_return std::unexpected(asio::error::eof);
        const auto n = std::min(buf.size(), data_.size() - at_);
        std::copy_n(data_.begin() + std::ptrdiff_t(at_), n, buf.begin());
        at_ += n;
        co_return n;
    }
    Task<Result<void>> write(ByteView) override { co_return Result<void>{}; }
    Task<void> close() override { co_return; }
    void reset() override {}
    asio::any_io_executor get_executor() override { return ex_; }

    std::size_t largest_read = 0;

private:
    asio::any_io_executor ex_;
    Bytes data_;
    std::size_t at_ = 0;
};

TEST(LengthPrefixed, TakesMemoryAsTheMessageArrivesNotAsItsPrefixClaims) {
    struct Case {
        const char* name;
        std::size_t claimed;
        std::size_t sent;
        bool whole;
    };
    // The 8 MiB claim equals the limit given to read_lp, so a refusal of the prefix is not what is
    // tested: the read must fail at the end of the stream, after 100 bytes. The 200 KiB message is
    // 204,800 bytes and needs at least four reads of up to 65,536.
    const Case cases[] = {
        {"a claim of 8 MiB and 100 bytes", 8u << 20, 100, false},
        {"a whole message of 200 KiB", 200u << 10, 200u << 10, true},
        {"an empty message", 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_async([&](asio::any_io_executor ex) -> Task<void> {
            Bytes wire;
            multiformats::append_varint(wire, c.claimed);
            wire.resize(wire.size() + c.sent, 0x33);
            ScriptedStream s(ex, wire);
            auto msg = co_await read_lp(s, 8u << 20);
            EXPECT_EQ(bool(msg), c.whole);
            if (msg) EXPECT_EQ(*msg, Bytes(c.sent, 0x33));
            else EXPECT_EQ(msg.error(), asio::error::eof);
            EXPECT_LE(s.largest_read, 64u << 10);
        });
    }
}

}  // namespace
}  // namespace p2p::test
