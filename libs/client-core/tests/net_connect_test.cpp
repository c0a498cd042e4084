// Each way a connection can fail to open is reported under its stage, with the failing layer's own
// text; a cancelled attempt stops where it stands.
#include "client_core/net/connect.hpp"

#include "client_core/net/fail_fast_teardown.hpp"
#include "client_core/net/tls.hpp"

#include "test_support/ports.hpp"

#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using client_core::net::ConnectResult;
using client_core::net::Connector;
using client_core::url::Target;
using tcp = asio::ip::tcp;
using PlainWs = beast::websocket::stream<client_core::net::FailFastTeardown<beast::tcp_stream>>;
using TlsWs = beast::websocket::stream<client_core::net::FailFastTeardown<beast::ssl_stream<beast::tcp_stream>>>;

// A loopback listener that serves one connection with `serve` on its own thread.
struct OneShotServer {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
    std::thread thread;

    explicit OneShotServer(std::function<void(tcp::socket&)> serve) {
        thread = std::thread([this, serve = std::move(serve)] {
            tcp::socket socket(ioc);
            boost::system::error_code ec;
            acceptor.accept(socket, ec);
            if (!ec) serve(socket);
        });
    }
    ~OneShotServer() { thread.join(); }
    std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }
};

Target loopback(bool tls, std::string port) {
    return Target{.tls = tls, .host = "127.0.0.1", .host_is_ip = true, .port = port,
                  .host_header = "127.0.0.1:" + port, .target = "/ws"};
}

// Opens a WebSocket to `target` on a fresh runtime. `during` runs on the runtime's thread between
// two handlers once `server_has_it` says so, to cancel the attempt.
ConnectResult open_websocket(const Target& target, std::function<void(Connector&, tcp::socket&)> during = {},
                             std::function<bool()> server_has_it = {}) {
    asio::io_context ioc;
    Connector connector(ioc.get_executor());
    std::optional<ConnectResult> result;
    auto run = [&](auto& ws) -> asio::awaitable<void> { result = co_await connector.open_websocket(ws, target); };
    std::optional<PlainWs> plain;
    std::optional<TlsWs> tls;
    if (target.tls) {
        tls.emplace(ioc, **client_core::net::tls_context());
        asio::co_spawn(ioc, run(*tls), asio::detached);
    } else {
        plain.emplace(ioc);
        asio::co_spawn(ioc, run(*plain), asio::detached);
    }
    if (during) {
        while (!server_has_it()) ioc.run_one_for(std::chrono::milliseconds(10));
        during(connector, tls ? beast::get_lowest_layer(*tls).socket() : beast::get_lowest_layer(*plain).socket());
    }
    ioc.run();
    return *result;
}

}  // namespace

TEST(Connector, EachFailureNamesItsStage) {
    const test_support::RefusingPort refused;
    auto closed_port = [&] { return std::to_string(refused.port()); };
    // Ends its side, then reads until the client closes: closing with the client's hello unread
    // would send a reset instead of the end of stream, whenever the hello came first.
    auto hang_up = [](tcp::socket& socket) {
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
        char bytes[512];
        while (!ec) socket.read_some(asio::buffer(bytes), ec);
    };
    auto decline = [](tcp::socket& socket) {
        asio::streambuf request;
        asio::read_until(socket, request, "\r\n\r\n");
        asio::write(socket, asio::buffer(std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")));
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    };
    struct Case {
        const char* name;
        bool tls;
        std::function<void(tcp::socket&)> serve;  // none: nothing listens
        std::string port;                         // when nothing listens
        const char* stage;
        std::string detail;
    };
    const Case cases[] = {
        {"a port that names no service", false, {}, "no-such-service", "resolve", "Service not found"},
        {"nothing listening", false, {}, closed_port(), "connect", "Connection refused"},
        {"a plain server behind wss", true, hang_up, "", "TLS handshake", "stream truncated"},
        {"an HTTP server that declines the upgrade", false, decline, "", "WebSocket handshake",
         "The WebSocket handshake was declined by the remote peer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<OneShotServer> server;
        if (c.serve) server.emplace(c.serve);
        auto result = open_websocket(loopback(c.tls, server ? server->port() : c.port));
        ASSERT_FALSE(result);
        EXPECT_STREQ(result.error().stage, c.stage);
        EXPECT_EQ(result.error().detail, c.detail);
        EXPECT_EQ(result.error().text(), std::string(c.stage) + ": " + c.detail);
    }
}

TEST(Connector, CancelEndsTheStageUnderWay) {
    // The server reads the client's hello and answers nothing, so the TLS handshake waits until
    // cancelled.
    std::atomic<bool> hello = false;
    OneShotServer server([&](tcp::socket& socket) {
        char byte;
        boost::system::error_code ec;
        socket.read_some(asio::buffer(&byte, 1), ec);
        hello = true;
        while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
    });
    auto result = open_websocket(
        loopback(true, server.port()),
        [](Connector& connector, tcp::socket& socket) {
            connector.cancel();
            socket.close();
        },
        [&] { return hello.load(); });
    ASSERT_FALSE(result);
    EXPECT_STREQ(result.error().stage, "TLS handshake");
    EXPECT_EQ(result.error().detail, "aborted");
}
