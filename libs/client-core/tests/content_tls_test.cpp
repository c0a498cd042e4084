// HTTPS media downloads check the server's certificate against the built-in roots and send the
// host name (SNI).
#include "client_core/content/http.hpp"
#include "content_fixture.hpp"

#include <boost/asio/ssl.hpp>

#include <atomic>
#include <mutex>

using namespace content_test;
namespace async = client_core::async;

namespace {

// A TLS listener on 127.0.0.1 with a fresh self-signed certificate for "localhost"; it records
// the server name each client asked for and completes no HTTP exchange.
class SelfSignedServer {
public:
    // Sets ready_ only as the last step. If openssl fails, no thread is started, ok() stays false
    // and the test skips itself.
    explicit SelfSignedServer(const fs::path& dir) {
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                                    " -addext subjectAltName=DNS:localhost -keyout '" +
                                    (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() +
                                    "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return;
        context_.use_certificate_chain_file((dir / "cert.pem").string());
        context_.use_private_key_file((dir / "key.pem").string(), asio::ssl::context::pem);
        SSL_CTX_set_tlsext_servername_callback(context_.native_handle(), &SelfSignedServer::on_server_name);
        SSL_CTX_set_tlsext_servername_arg(context_.native_handle(), this);
        // Queued before the thread starts: run() returns at once when the context has no work.
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
        ready_ = true;
    }
    ~SelfSignedServer() {
        // stop() makes run() return although accept() is still waiting. The join must finish
        // before the members that the thread uses are destroyed; after a failed setup there is no
        // thread to join.
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ready_; }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string server_name() {
        std::lock_guard lock(mutex_);
        return server_name_;
    }

private:
    // OpenSSL calls this on the server's thread while it handles the client's hello, hence the
    // lock. A client that sends no name gives null, stored as an empty string.
    static int on_server_name(SSL* ssl, int*, void* arg) {
        auto* self = static_cast<SelfSignedServer*>(arg);
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard lock(self->mutex_);
        self->server_name_ = name ? name : "";
        return SSL_TLSEXT_ERR_OK;
    }
    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // Each handshake runs as its own coroutine, so a slow client does not hold up the next
            // accept.
            asio::co_spawn(io_, handshake(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> handshake(asio::ip::tcp::socket socket) {
        asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), context_);
        // The client is expected to break this off; as_tuple turns that into an error code, which
        // is dropped. The connection closes when the stream goes out of scope.
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    }

    asio::io_context io_;
    asio::ssl::context context_{asio::ssl::context::tls_server};
    // Port 0 lets the system pick a free port, which port() reads back. The acceptor listens from
    // construction, so clients can connect before accept() runs.
    asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    std::thread thread_;
    bool ready_ = false;
    std::mutex mutex_;
    std::string server_name_;
};

}  // namespace

TEST(HttpsDownload, RefusesACertificateNoRootVouchesFor) {
    TempDir dir;
    SelfSignedServer server(dir.path());
    if (!server.ok()) GTEST_SKIP() << "openssl could not make a certificate";
    auto [tx, rx] = async::make_queue<ContentEvent>();
    // The host matches the certificate's name, so the refusal comes from the missing root and not
    // from a name mismatch. SNI also carries host names, not IP addresses.
    const std::string base = "https://localhost:" + std::to_string(server.port());
    auto result = run(client_core::content::fetch_http(base, key_a, dir / "out" / "a.bin", std::move(tx)));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("取得できません: certificate verify failed")) << result.error();
    // No wait is needed: the name arrives in the client's first message, before it has seen the
    // certificate it refuses.
    EXPECT_EQ(server.server_name(), "localhost");
    EXPECT_TRUE(drain(rx).empty());
    // The refusal comes early enough that not even the target's directory is created.
    EXPECT_FALSE(fs::exists(dir / "out"));
}
