// FailFastTeardown under a Beast WebSocket client, over TLS: a frame that breaks the protocol
// ends the read at once with its error, although the server neither answers the client's Close
// nor sends its close_notify nor ends TCP. (Over plain TCP the session and bot tests show the same
// against the test space server.)
#include "client_core/net/fail_fast_teardown.hpp"

#include "test_support/space_server.hpp"
#include "test_support/tls.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using client_core::net::FailFastTeardown;

namespace {

// Accepts one "wss" connection, completes both handshakes, writes `bytes` straight into the TLS
// stream and then only reads, answering nothing, until the client goes.
struct HoldingWssServer {
    test_support::SelfSigned identity = test_support::self_signed_loopback();
    asio::io_context ioc;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
    std::atomic<bool> client_left = false;
    std::thread thread;

    explicit HoldingWssServer(std::string bytes) {
        tls.use_private_key(asio::buffer(identity.key_pem), ssl::context::pem);
        tls.use_certificate(asio::buffer(identity.cert_pem), ssl::context::pem);
        thread = std::thread([this, bytes = std::move(bytes)] {
            boost::system::error_code ec;
            websocket::stream<ssl::stream<tcp::socket>> ws(ioc, tls);
            acceptor.accept(beast::get_lowest_layer(ws), ec);
            if (!ec) ws.next_layer().handshake(ssl::stream_base::server, ec);
            if (!ec) ws.accept(ec);
            if (!ec) asio::write(ws.next_layer(), asio::buffer(bytes), ec);
            // Below TLS: the client's Close and close_notify are taken in and never answered.
            char sink[512];
            while (!ec) beast::get_lowest_layer(ws).read_some(asio::buffer(sink), ec);
            client_left = true;
        });
    }
    ~HoldingWssServer() { thread.join(); }
};

}  // namespace

TEST(FailFastTeardown, AProtocolErrorOverTlsEndsTheReadAtOnce) {
    HoldingWssServer server(std::string("\x80\x01" "a", 3));  // a continuation without a start
    asio::io_context ioc;
    ssl::context context(ssl::context::tls_client);
    context.add_certificate_authority(asio::buffer(server.identity.cert_pem));
    context.set_verify_mode(ssl::verify_peer);
    websocket::stream<FailFastTeardown<beast::ssl_stream<beast::tcp_stream>>> ws(ioc, context);
    beast::get_lowest_layer(ws).connect(server.acceptor.local_endpoint());
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.handshake("127.0.0.1", "/ws");

    beast::flat_buffer buffer;
    std::optional<beast::error_code> read;
    ws.async_read(buffer, [&](beast::error_code ec, std::size_t) { read = ec; });
    const auto start = std::chrono::steady_clock::now();
    ioc.run_for(5s);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, websocket::error::bad_continuation);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(ws.next_layer().orderly_close());
    EXPECT_FALSE(beast::get_lowest_layer(ws).socket().is_open());
    for (int i = 0; i < 200 && !server.client_left; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(server.client_left);
}

// A Close from the server that keeps TCP open: once the owner has said that a closing handshake is
// under way, the teardown waits as Beast's own does (the bot listens on until its deadline).
TEST(FailFastTeardown, AnOrderlyCloseIsTornDownAsBeastDoesIt) {
    test_support::SpaceServerOptions options;
    options.after_join = {test_support::CloseKeepTcp{"bye"}};
    auto server = test_support::SpaceServer::start(std::move(options));
    ASSERT_TRUE(server) << server.error();
    asio::io_context ioc;
    websocket::stream<FailFastTeardown<beast::tcp_stream>> ws(ioc);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*server)->port()));
    ws.handshake("127.0.0.1", "/ws");
    ws.control_callback([&ws](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) ws.next_layer().expect_orderly_close();
    });
    ws.write(asio::buffer(std::string(R"({"type":"space_join","name":"t","templateId":"qelmor-3d","schemaVersion":1})")));
    beast::flat_buffer buffer;
    ws.read(buffer);  // welcome
    ws.read(buffer);  // snapshot
    std::optional<beast::error_code> read;
    ws.async_read(buffer, [&](beast::error_code ec, std::size_t) { read = ec; });
    ioc.run_for(500ms);
    EXPECT_TRUE(ws.next_layer().orderly_close());
    EXPECT_FALSE(read.has_value());  // still waiting for the server to end TCP
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both);
    ioc.restart();
    ioc.run_for(2s);
    EXPECT_TRUE(read.has_value());
}
