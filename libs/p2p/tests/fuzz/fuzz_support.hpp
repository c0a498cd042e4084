#pragma once
// What the p2p fuzz entries share: a check that fails like a sanitizer finding, and a peer whose
// bytes are the fuzz input, for the parsers that read from a stream.

#include "p2p/multiformats/bytes.hpp"
#include "p2p/transport/stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <string_view>

namespace p2p::fuzz {

// A broken invariant: stops the run where the fuzzer records the input.
inline void require(bool ok) {
    if (!ok) __builtin_trap();
}

inline std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Hands out the input as what the remote end sent, a few bytes per read and each read after a turn
// of the executor, as the network would; then the end of the stream. Writes are taken and dropped.
class PeerStream final : public Stream {
public:
    PeerStream(asio::any_io_executor ex, ByteView input) : ex_(std::move(ex)), input_(input) {}
    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        co_await asio::post(ex_, asio::use_awaitable);
        if (reset_) co_return std::unexpected(asio::error::connection_reset);
        if (input_.empty()) co_return std::unexpected(asio::error::eof);
        const std::size_t n = std::min({buf.size(), input_.size(), max_read});
        std::copy_n(input_.begin(), n, buf.begin());
        input_ = input_.subspan(n);
        co_return n;
    }
    Task<Result<void>> write(ByteView data) override {
        if (reset_) co_return std::unexpected(asio::error::connection_reset);
        written += data.size();
        co_return Result<void>{};
    }
    Task<void> close() override { co_return; }
    void reset() override { reset_ = true; }
    asio::any_io_executor get_executor() override { return ex_; }

    std::size_t written = 0;

private:
    static constexpr std::size_t max_read = 1500;
    asio::any_io_executor ex_;
    ByteView input_;
    bool reset_ = false;
};

// Runs `f(executor)` on a fresh single-threaded context until it returns, then whatever is ready at
// that moment; timers still pending are dropped with the context. An exception escapes as a finding.
template <class F>
void run(F f) {
    asio::io_context ctx;
    bool done = false;
    asio::co_spawn(
        ctx,
        [&]() -> Task<void> {
            co_await f(ctx.get_executor());
            done = true;
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    while (!done && ctx.run_one()) {
    }
    require(done);
    ctx.poll();
}

}  // namespace p2p::fuzz
