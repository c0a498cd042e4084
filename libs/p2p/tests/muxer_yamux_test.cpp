#include "failing_stream.hpp"
#include "loopback.hpp"
#include "run_async.hpp"
#include "yamux_frames.hpp"

#include "p2p/muxer/yamux/yamux.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace p2p::test {
namespace {
using namespace asio::experimental::awaitable_operators;
using Session = std::shared_ptr<yamux::Session>;

Task<std::pair<Session, Session>> session_pair(asio::any_io_executor ex) {
    auto [a, b] = co_await loopback_pair(ex);
    auto client = yamux::Session::create(std::move(a), true);
    auto server = yamux::Session::create(std::move(b), false);
    client->start();
    server->start();
    co_return std::pair{client, server};
}

Task<Bytes> read_to_end(Stream& s) {
    Bytes all;
    std::array<std::uint8_t, 8192> buf{};
    for (;;) {
        auto n = co_await s.read_some(buf);
        if (!n) {
            EXPECT_EQ(n.error(), asio::error::eof) << n.error().message();
            co_return all;
        }
        all.insert(all.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
    }
}

Task<void> send_and_close(Stream& s, const Bytes& data) {
    auto w = co_await s.write(data);
    EXPECT_TRUE(w);
    co_await s.close();
}

// One stream's data sent and received at once, so that the window has to move.
Task<Bytes> transfer(Stream& out, Stream& in, const Bytes& data) {
    co_return co_await (send_and_close(out, data) && read_to_end(in));
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 13 + seed);
    return b;
}

// Much more than one window, on two streams at once, and a stream the other end opened: only
// flow control lets it finish, and every byte arrives in order on its own stream.
TEST(Yamux, StreamsBothWaysBeyondTheWindow) {
    run_on_strand([](asio::any_io_executor ex) -> Task<void> {
        auto [client, server] = co_await session_pair(ex);
        const Bytes one = pattern(40 << 20, 1), two = pattern(3 << 20, 2), three = pattern(100, 3);
        auto s1 = co_await client->open_stream();
        auto s2 = co_await client->open_stream();
        auto s3 = co_await server->open_stream();
        auto r1 = co_await server->accept_stream();
        auto r2 = co_await server->accept_stream();
        auto r3 = co_await client->accept_stream();
        auto [got1, got2] = co_await (transfer(**s1, **r1, one) && transfer(**s2, **r2, two));
        auto got3 = co_await transfer(**s3, **r3, three);
        EXPECT_TRUE(got1 == one);
        EXPECT_TRUE(got2 == two);
        EXPECT_TRUE(got3 == three);
        auto rtt = co_await client->ping();
        EXPECT_TRUE(rtt);
        // Running sessions keep the io_context busy; the server's ends when it sees the close.
        co_await client->close();
    });
}

// How stream and session endings reach the other side.
TEST(Yamux, ResetAndClose) {
    run_on_strand([](asio::any_io_executor ex) -> Task<void> {
        auto [client, server] = co_await session_pair(ex);
        auto s = co_await client->open_stream();
        Bytes hello{'h', 'i'};
        co_await (*s)->write(hello);
        auto r = co_await server->accept_stream();
        std::array<std::uint8_t, 2> buf{};
        EXPECT_TRUE(co_await read_exact(**r, buf));
        (*s)->reset();
        auto after_reset = co_await (*r)->read_some(buf);
        EXPECT_FALSE(after_reset);
        if (!after_reset) {
            EXPECT_EQ(after_reset.error().message(), "stream reset");
        }
        co_await client->close();
        auto accepted = co_await server->accept_stream();
        EXPECT_FALSE(accepted);
        if (!accepted) {
            EXPECT_EQ(accepted.error().message(), "connection closed");
        }
        EXPECT_TRUE(server->is_closed());
        auto opened = co_await client->open_stream();
        EXPECT_FALSE(opened);
    });
}

// The other end of a connection, noting the largest read it was asked for.
class ReadSizes final : public ForwardingStream {
public:
    ReadSizes(StreamPtr inner, std::shared_ptr<std::size_t> largest)
        : ForwardingStream(std::move(inner)), largest_(std::move(largest)) {}
    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        *largest_ = std::max(*largest_, buf.size());
        co_return co_await inner_->read_some(buf);
    }

private:
    std::shared_ptr<std::size_t> largest_;
};

// A whole window of data for a stream the session no longer knows (it reset it) or never knew is
// read and dropped a little at a time, not taken whole into memory; the frames after it are read
// as ever.
TEST(Yamux, DataForAStreamNobodyReadsIsDroppedPieceByPiece) {
    struct Case {
        const char* name;
        bool reset_first;  // the stream was ours, and we reset it
    };
    for (const auto& c : {Case{"a stream the session reset", true}, Case{"a stream it never knew", false}}) {
        run_on_strand([&](asio::any_io_executor ex) -> Task<void> {
            auto [ours, theirs] = memory_pair(ex);
            auto largest = std::make_shared<std::size_t>(0);
            auto session = yamux::Session::create(std::make_unique<ReadSizes>(std::move(ours), largest), true);
            session->start();
            std::uint32_t id = 2;
            if (c.reset_first) {
                auto s = co_await session->open_stream();
                EXPECT_TRUE(s);
                if (s) (*s)->reset();
                id = 1;
            }
            Bytes out = frame_header(0, 0, 0, id, yamux::receive_window);
            out.resize(out.size() + yamux::receive_window, 0x5a);
            const Bytes ping = frame_header(0, 2, 1, 0, 42);
            out.insert(out.end(), ping.begin(), ping.end());
            EXPECT_TRUE(co_await theirs->write(out));
            const bool answered = co_await read_frames(*theirs, [](std::uint8_t type, std::uint16_t flags, std::uint32_t,
                                                                   std::uint32_t length) {
                return type == 2 && (flags & 2) && length == 42;
            });
            EXPECT_TRUE(answered) << c.name;
            EXPECT_FALSE(session->is_closed()) << c.name;
            EXPECT_LE(*largest, 64u * 1024) << c.name;
            co_await session->close();
        });
    }
}

}  // namespace
}  // namespace p2p::test
