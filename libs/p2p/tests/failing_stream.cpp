/*
 * Provides an in-memory connection and a wrapper that breaks it at a chosen operation. The two
 * PipeEnds share one Pipe: a write appends to the other end's inbox and wakes its reader, and
 * dropping the pipe fails both ends. FailingStream counts reads and writes in a shared log and
 * passes them on until the chosen one.
 */
#include "failing_stream.hpp"

#include "p2p/transport/signal.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <deque>

namespace p2p::test {
namespace {

struct Pipe {
    explicit Pipe(asio::any_io_executor ex) : ex(ex), readable{Signal(ex), Signal(ex)} {}
    asio::any_io_executor ex;
    std::deque<std::uint8_t> inbox[2];  // what end i has yet to read
    bool closed[2] = {false, false};   // end i has ended its sending side
    Signal readable[2];
    bool broken = false;

    // Wakes both ends, since either may be waiting in read_some and has to see the flag.
    void drop() {
        broken = true;
        for (auto& r : readable) r.notify();
    }
};

class PipeEnd final : public Stream {
public:
    PipeEnd(std::shared_ptr<Pipe> pipe, int side) : pipe_(std::move(pipe)), me_(side), peer_(1 - side) {}
    // Destroying an end without close() looks like a reset to the other, and so does destroying it
    // after close().
    ~PipeEnd() override { pipe_->drop(); }

    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        auto& in = pipe_->inbox[me_];
        while (in.empty() && !pipe_->broken && !pipe_->closed[peer_]) co_await pipe_->readable[me_].wait();
        // Tested before the inbox, so a reset discards unread bytes, whereas after close() the
        // reader drains them before it gets eof.
        if (pipe_->broken) co_return std::unexpected(asio::error::connection_reset);
        if (in.empty()) co_return std::unexpected(asio::error::eof);
        const auto n = std::min(buf.size(), in.size());
        std::copy_n(in.begin(), n, buf.begin());
        in.erase(in.begin(), in.begin() + std::ptrdiff_t(n));
        co_return n;
    }
    Task<Result<void>> write(ByteView data) override {
        if (pipe_->broken) co_return std::unexpected(asio::error::connection_reset);
        if (pipe_->closed[me_]) co_return std::unexpected(asio::error::broken_pipe);
        pipe_->inbox[peer_].insert(pipe_->inbox[peer_].end(), data.begin(), data.end());
        pipe_->readable[peer_].notify();
        co_return Result<void>{};
    }
    Task<void> close() override {
        pipe_->closed[me_] = true;
        pipe_->readable[peer_].notify();
        co_return;
    }
    void reset() override { pipe_->drop(); }
    asio::any_io_executor get_executor() override { return pipe_->ex; }

private:
    std::shared_ptr<Pipe> pipe_;
    int me_;
    int peer_;
};

}  // namespace

std::pair<StreamPtr, StreamPtr> memory_pair(asio::any_io_executor ex) {
    auto pipe = std::make_shared<Pipe>(ex);
    return {std::make_unique<PipeEnd>(pipe, 0), std::make_unique<PipeEnd>(pipe, 1)};
}

bool FailingStream::fails() {
    // With fail_at = 3, operations 1 and 2 pass, the third resets the inner stream and fails, and
    // later ones fail without another reset.
    const std::size_t n = ++log_->operations;
    if (log_->fail_at == 0 || n < log_->fail_at) return false;
    if (n == log_->fail_at) inner_->reset();
    return true;
}

Task<Result<std::size_t>> FailingStream::read_some(std::span<std::uint8_t> buf) {
    if (fails()) co_return std::unexpected(asio::error::connection_reset);
    co_return co_await inner_->read_some(buf);
}

Task<Result<void>> FailingStream::write(ByteView data) {
    if (fails()) co_return std::unexpected(asio::error::connection_reset);
    co_return co_await inner_->write(data);
}

}  // namespace p2p::test
