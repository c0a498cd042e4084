// "wss" checks the server's certificate against the built-in roots: a server whose certificate
// is valid for 127.0.0.1 but signed by nobody known is refused, also when the environment names
// that certificate as the system's store (SSL_CERT_FILE).
#include "client_core/net/client.hpp"

#include "test_support/tls.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

using namespace client_core::net::client;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ssl = asio::ssl;

TEST(NetTls, AnUnknownIssuerIsRefused) {
    auto [key, cert] = test_support::self_signed_loopback();
    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's certificate.
    const auto cert_file = std::filesystem::temp_directory_path() / ("net-tls-test-" + std::to_string(getpid()) + ".pem");
    // The temporary stream closes at the end of this statement, so the whole certificate is on
    // disk before the client starts.
    std::ofstream(cert_file) << cert;
    setenv("SSL_CERT_FILE", cert_file.c_str(), 1);
    ssl::context server_tls(ssl::context::tls_server);
    server_tls.use_private_key(asio::buffer(key), ssl::context::pem);
    server_tls.use_certificate(asio::buffer(cert), ssl::context::pem);
    asio::io_context ioc;
    // Port 0 lets the system pick a free port. The acceptor already listens once constructed, so
    // the client may connect before the thread reaches accept.
    asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    std::atomic<bool> handshake_started = false;
    std::thread server([&] {
        boost::system::error_code ec;
        ssl::stream<asio::ip::tcp::socket> stream(ioc, server_tls);
        acceptor.accept(stream.next_layer(), ec);
        if (ec) return;
        // Set before the handshake, whose failure is the expected outcome; it records only that a
        // TCP connection arrived.
        handshake_started = true;
        stream.handshake(ssl::stream_base::server, ec);  // fails when the client gives up
    });

    const std::string url = "wss://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws";
    NetTiming timing;
    // Far longer than the 5 s deadline below, so events of a second attempt stay out of the
    // compared list.
    timing.initial_backoff = 30s;
    auto net = NetHandle::spawn(ConnectOptions{url, "Ann", "main"}, timing);
    std::vector<std::string> texts;
    const auto end = std::chrono::steady_clock::now() + 5s;
    // Ends at two texts or at the deadline; one poll may still add more than two, which the exact
    // comparison then reports.
    while (texts.size() < 2 && std::chrono::steady_clock::now() < end) {
        for (auto& event : net.poll()) {
            if (auto* error = std::get_if<NetEvent::Error>(&event.value)) texts.push_back("Error: " + error->text);
            else if (auto* gone = std::get_if<NetEvent::Disconnected>(&event.value)) texts.push_back(gone->text);
            else texts.push_back("other");
        }
        std::this_thread::sleep_for(5ms);
    }
    server.join();
    unsetenv("SSL_CERT_FILE");
    std::filesystem::remove(cert_file);
    // Shows that the client reached the server, so the connection error does not come from a
    // refused TCP connect.
    EXPECT_TRUE(handshake_started);
    EXPECT_EQ(texts, (std::vector<std::string>{"Error: WebSocket に接続できません: " + url, "接続が切れました。再接続します"}));
}
