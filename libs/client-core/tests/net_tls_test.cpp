// "wss" checks the server's certificate against the built-in roots: a server whose certificate
// is valid for 127.0.0.1 but signed by nobody known is refused.
#include "client_core/net/client.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <thread>

using namespace client_core::net::client;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace {

// A self-signed certificate for the IP address 127.0.0.1, as PEM key and certificate.
std::pair<std::string, std::string> self_signed() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    auto pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        std::string text(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return text;
    };
    auto key_pem = pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
    auto cert_pem = pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
    X509_free(cert);
    EVP_PKEY_free(key);
    return {key_pem, cert_pem};
}

}  // namespace

TEST(NetTls, AnUnknownIssuerIsRefused) {
    auto [key, cert] = self_signed();
    ssl::context server_tls(ssl::context::tls_server);
    server_tls.use_private_key(asio::buffer(key), ssl::context::pem);
    server_tls.use_certificate(asio::buffer(cert), ssl::context::pem);
    asio::io_context ioc;
    asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    std::atomic<bool> handshake_started = false;
    std::thread server([&] {
        boost::system::error_code ec;
        ssl::stream<asio::ip::tcp::socket> stream(ioc, server_tls);
        acceptor.accept(stream.next_layer(), ec);
        if (ec) return;
        handshake_started = true;
        stream.handshake(ssl::stream_base::server, ec);  // fails when the client gives up
    });

    const std::string url = "wss://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws";
    NetTiming timing;
    timing.initial_backoff = 30s;
    auto net = NetHandle::spawn(ConnectOptions{url, "Ann", "main"}, timing);
    std::vector<std::string> texts;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (texts.size() < 2 && std::chrono::steady_clock::now() < end) {
        for (auto& event : net.poll()) {
            if (auto* error = std::get_if<NetEvent::Error>(&event.value)) texts.push_back("Error: " + error->text);
            else if (auto* gone = std::get_if<NetEvent::Disconnected>(&event.value)) texts.push_back(gone->text);
            else texts.push_back("other");
        }
        std::this_thread::sleep_for(5ms);
    }
    server.join();
    EXPECT_TRUE(handshake_started);
    EXPECT_EQ(texts, (std::vector<std::string>{"Error: WebSocket に接続できません: " + url, "接続が切れました。再接続します"}));
}
