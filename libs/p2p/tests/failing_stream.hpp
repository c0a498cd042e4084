#pragma once
// Test support for the failure paths of the connection ladder: an in-memory connection that takes
// the same reads and writes on every run, and a stream that fails its Nth read or write.

#include "p2p/transport/stream.hpp"

#include <cstddef>
#include <memory>
#include <utility>

namespace p2p::test {

// Two ends of a connection in memory, used from one thread. Unlike a socket, the same exchange then
// takes the same reads and writes every time. Resetting either end breaks the connection for both,
// as a dropped connection does.
std::pair<StreamPtr, StreamPtr> memory_pair(asio::any_io_executor ex);

// What a FailingStream has done, kept beyond the stream itself (which the ladder takes).
struct OperationLog {
    std::size_t operations = 0;  // reads and writes started, counted from 1
    std::size_t fail_at = 0;     // the one that fails; 0 for none
};

// Fails read or write number `fail_at` with a connection reset, and resets the stream beneath so
// that the other end sees the connection drop; every operation after it fails alike.
class FailingStream final : public ForwardingStream {
public:
    FailingStream(StreamPtr inner, std::shared_ptr<OperationLog> log)
        : ForwardingStream(std::move(inner)), log_(std::move(log)) {}
    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
    Task<Result<void>> write(ByteView data) override;

private:
    // True when this operation is to fail.
    bool fails();

    std::shared_ptr<OperationLog> log_;
};

}  // namespace p2p::test
