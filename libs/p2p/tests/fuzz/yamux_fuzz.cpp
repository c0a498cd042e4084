// Fuzz entry for yamux frames: the input is what the remote end of a connection sends, played to a
// session in either role. Every stream the remote opens is read and answered, as the node's
// protocol handlers would. However the frames go, the session ends once the input does, and every
// stream with it.

#include "fuzz/fuzz_support.hpp"

#include "p2p/muxer/yamux/yamux.hpp"

#include <boost/asio/detached.hpp>

using namespace p2p;

namespace {

// Reads until the stream ends; answers its first data and closes once the remote has closed.
Task<void> serve(StreamPtr s) {
    std::array<std::uint8_t, 4096> buf{};
    bool answered = false;
    for (;;) {
        auto n = co_await s->read_some(buf);
        if (!n) break;
        fuzz::require(*n > 0 && *n <= buf.size());
        if (!answered) {
            answered = true;
            if (!co_await s->write(ByteView(buf).first(*n))) co_return;
        }
    }
    co_await s->close();
}

Task<void> play(asio::any_io_executor ex, ByteView in, bool is_client) {
    auto session = yamux::Session::create(std::make_unique<fuzz::PeerStream>(ex, in), is_client);
    session->start();
    for (;;) {
        auto s = co_await session->accept_stream();
        if (!s) break;
        asio::co_spawn(ex, serve(std::move(*s)), asio::detached);
    }
    fuzz::require(session->is_closed() && session->close_reason());
    // Opening on a closed session fails rather than waiting.
    fuzz::require(!(co_await session->open_stream()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    for (bool is_client : {true, false}) fuzz::run([&](asio::any_io_executor ex) { return play(ex, in, is_client); });
    return 0;
}
