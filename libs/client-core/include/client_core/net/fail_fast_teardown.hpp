#pragma once
// A next layer for a Beast WebSocket client stream that lets a failed read end at once.
//
//   using Ws = boost::beast::websocket::stream<client_core::net::FailFastTeardown<boost::beast::tcp_stream>>;
//   ws.control_callback([&ws](auto kind, auto) {
//       if (kind == boost::beast::websocket::frame_type::close) ws.next_layer().expect_orderly_close();
//   });
//   ws.next_layer().expect_orderly_close();  // before the owner's own async_close
//
// When a frame from the server breaks RFC 6455 (or exceeds the read limit), Beast 1.81 fails the
// connection inside the read: it sends a Close (1002, 1007 or 1009) and then tears the connection
// down, waiting with no time limit for the server to end TCP (over TLS, first for its
// close_notify). A server that answers nothing holds the read, and with it the error, for good;
// a pending read must not be cancelled. This layer's teardown closes the socket at once instead
// and reports success, so the read completes straight away with the protocol error. A closing
// handshake that is under way (a Close frame received from the server, or one that the owner
// asked for) is torn down as Beast does it, once the owner has said so with
// `expect_orderly_close`; such waits are the owner's to bound.
//
// Use it on the stream's strand only, like the stream itself.

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <utility>

namespace client_core::net {

template <class Next>
class FailFastTeardown : public Next {
public:
    using Next::Next;

    // From now on a teardown waits as Beast's own does: a closing handshake is under way.
    void expect_orderly_close() { orderly_ = true; }
    bool orderly_close() const { return orderly_; }

private:
    bool orderly_ = false;
};

// Both found by argument-dependent lookup from Beast's read and close operations.
template <class Next>
void teardown(boost::beast::role_type role, FailFastTeardown<Next>& stream, boost::system::error_code& ec) {
    if (stream.orderly_close()) {
        using boost::beast::websocket::teardown;
        teardown(role, static_cast<Next&>(stream), ec);
        return;
    }
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream).socket().close(ignored);
    ec = {};
}

template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type role, FailFastTeardown<Next>& stream, TeardownHandler&& handler) {
    if (stream.orderly_close()) {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, static_cast<Next&>(stream), std::forward<TeardownHandler>(handler));
        return;
    }
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream).socket().close(ignored);
    boost::asio::post(stream.get_executor(),
                      boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler), boost::system::error_code{}));
}

}  // namespace client_core::net
