#include "exchange.hpp"
#include "loopback.hpp"
#include "run_async.hpp"
#include "tls_certificates.hpp"

#include "p2p/multistream/multistream.hpp"
#include "p2p/node/connection.hpp"
#include "p2p/security/tls/tls.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <functional>

namespace p2p::test {
namespace {
using namespace asio::experimental::awaitable_operators;

// Appends an extension (position -1) to a certificate. OpenSSL copies at each step: the octet
// string copies the bytes, the extension copies the object and the string, and X509_add_ext copies
// the extension. That is why everything made here is freed here. The certificate's signature no
// longer matches afterwards, so this is called inside edited(), which signs again.
void add_extension(X509* x, const char* oid, bool critical, ByteView value) {
    ASN1_OCTET_STRING* v = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(v, value.data(), int(value.size()));
    // The 1 accepts only the dotted numeric form, not a registered name.
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, critical, v);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OBJECT_free(obj);
    ASN1_OCTET_STRING_free(v);
}

// The libp2p extension replaced by one with this value.
tls::Certificate with_extension_value(const tls::Certificate& c, ByteView value) {
    return edited(c, [&](X509* x) {
        // X509_delete_ext hands the removed extension to the caller, who must free it. Index 0
        // relies on the libp2p extension being the first, which OursProvesTheHostKey checks.
        X509_EXTENSION_free(X509_delete_ext(x, 0));
        add_extension(x, std::string(tls::extension_oid).c_str(), true, value);
    });
}

TEST(TlsCertificate, OursProvesTheHostKey) {
    Host h;
    const Bytes chain[] = {h.cert.der};
    auto key = tls::verify_chain(chain);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, h.key.public_key());

    // Peers read only the first extension, and the JS side expects it marked critical.
    const unsigned char* p = h.cert.der.data();
    // d2i_X509 moves the pointer it is given past the bytes it parsed, hence the separate `p`.
    X509* x = d2i_X509(nullptr, &p, long(h.cert.der.size()));
    ASSERT_TRUE(x);
    // This points into `x` and is not freed on its own; it must not be used after X509_free.
    X509_EXTENSION* first = X509_get_ext(x, 0);
    ASSERT_TRUE(first);
    char oid[80];
    // The 1 asks for the numeric form even if OpenSSL knows a name for the object, so the text can
    // be compared with extension_oid.
    OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(first), 1);
    EXPECT_EQ(std::string(oid), tls::extension_oid);
    EXPECT_TRUE(X509_EXTENSION_get_critical(first));
    X509_free(x);

    // A fresh certificate key each time, not derived from the host key.
    EXPECT_NE(tls::make_certificate(h.key)->private_key, h.cert.private_key);
}

TEST(TlsCertificate, RefusedCertificates) {
    Host h, other;
    const auto past = [](X509* x) { X509_gmtime_adj(X509_getm_notAfter(x), -60); };
    const auto future = [](X509* x) { X509_gmtime_adj(X509_getm_notBefore(x), 3600); };
    const auto unknown_critical = [](X509* x) { add_extension(x, "1.3.6.1.4.1.99999.1", true, Bytes{5, 0}); };
    tls::Certificate broken_self_signature = h.cert;
    broken_self_signature.der.back() ^= 1;
    const Bytes garbage{0x30, 0x03, 0x01, 0x02};
    const Bytes one_field{0x30, 0x03, 0x04, 0x01, 0x00};
    struct Case {
        const char* name;
        std::vector<Bytes> chain;
        std::string error;
    };
    const Case cases[] = {
        {"no certificate", {}, "peer sent no certificate"},
        {"two certificates", {h.cert.der, other.cert.der}, "peer sent 2 certificates, expected one"},
        {"not DER", {garbage}, "peer certificate does not parse"},
        {"expired", {edited(h.cert, past).der}, "peer certificate has expired"},
        {"not yet valid", {edited(h.cert, future).der}, "peer certificate is not yet valid"},
        {"self-signature", {broken_self_signature.der}, "peer certificate's self-signature is invalid"},
        {"no extension", {without_extension(h.cert).der}, "peer certificate has no libp2p public key extension"},
        {"unknown critical extension", {edited(h.cert, unknown_critical).der},
         "peer certificate has an unknown critical extension 1.3.6.1.4.1.99999.1"},
        {"malformed extension", {with_extension_value(h.cert, one_field).der},
         "peer certificate's libp2p public key extension is malformed"},
        {"bad signature", {bad_signature(h).der}, "peer certificate's host key signature is invalid"},
        {"another peer's key", {foreign_key(other, h).der}, "peer certificate's host key signature is invalid"},
    };
    for (const auto& c : cases) {
        auto key = tls::verify_chain(c.chain);
        EXPECT_FALSE(key) << c.name;
        if (!key) {
            EXPECT_EQ(key.error().message(), c.error) << c.name;
        }
    }
}

TEST(TlsCertificate, UnknownNonCriticalExtensionIsIgnored) {
    Host h;
    auto c = edited(h.cert, [](X509* x) { add_extension(x, "1.3.6.1.4.1.99999.1", false, Bytes{5, 0}); });
    const Bytes chain[] = {c.der};
    auto key = tls::verify_chain(chain);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, h.key.public_key());
}

const std::string yamux_id(node::yamux_protocol_id);

// Data crosses in both directions, each side learns the other's host key, and the muxer is agreed
// inside the handshake exactly when both offer one.
TEST(TlsHandshake, KeysDataAndMuxer) {
    struct Case {
        std::vector<std::string> client, server;
        std::optional<std::string> muxer;
    };
    const Case cases[] = {
        {{yamux_id}, {yamux_id}, yamux_id},
        {{yamux_id}, {}, std::nullopt},
        {{}, {yamux_id}, std::nullopt},
    };
    for (const auto& c : cases) {
        run_async([&](asio::any_io_executor ex) -> Task<void> {
            Host alice, bob;
            auto [a, b] = co_await loopback_pair(ex);
            auto [sa, sb] = co_await (tls::secure_outbound(std::move(a), alice.cert, c.client) &&
                                      tls::secure_inbound(std::move(b), bob.cert, c.server));
            EXPECT_TRUE(sa) << (sa ? "" : sa.error().message());
            EXPECT_TRUE(sb) << (sb ? "" : sb.error().message());
            if (!sa || !sb) co_return;
            EXPECT_EQ(sa->remote_key, bob.key.public_key());
            EXPECT_EQ(sb->remote_key, alice.key.public_key());
            EXPECT_EQ(sa->muxer, c.muxer);
            EXPECT_EQ(sb->muxer, c.muxer);
            co_await expect_exchange(*sa->stream, *sb->stream);
            // A close is seen as the end of the stream.
            co_await sa->stream->close();
            std::uint8_t one = 0;
            auto end = co_await sb->stream->read_some(std::span(&one, 1));
            EXPECT_EQ(end.error(), asio::error::eof);
        });
    }
}

// A server whose certificate does not prove its key is refused by the client, with the reason.
TEST(TlsHandshake, ClientRefusesBadServerCertificate) {
    Host alice, bob, carol;
    struct Case {
        const char* name;
        tls::Certificate server;
        std::string error;
    };
    const Case cases[] = {
        {"no extension", without_extension(bob.cert), "peer certificate has no libp2p public key extension"},
        {"bad signature", bad_signature(bob), "peer certificate's host key signature is invalid"},
        {"another peer's key", foreign_key(carol, bob), "peer certificate's host key signature is invalid"},
    };
    for (const auto& c : cases) {
        run_async([&](asio::any_io_executor ex) -> Task<void> {
            auto [a, b] = co_await loopback_pair(ex);
            std::vector<std::string> none;
            auto [sa, sb] = co_await (tls::secure_outbound(std::move(a), alice.cert, none) &&
                                      tls::secure_inbound(std::move(b), c.server, none));
            EXPECT_FALSE(sa) << c.name;
            if (!sa) {
                EXPECT_EQ(sa.error().message(), c.error) << c.name;
            }
            EXPECT_FALSE(sb) << c.name;  // it hears our alert
        });
    }
}

// The server checks the client's certificate as well.
TEST(TlsHandshake, ServerRefusesBadClientCertificate) {
    run_async([](asio::any_io_executor ex) -> Task<void> {
        Host alice, bob;
        auto [a, b] = co_await loopback_pair(ex);
        std::vector<std::string> none;
        auto [sa, sb] = co_await (tls::secure_outbound(std::move(a), bad_signature(alice), none) &&
                                  tls::secure_inbound(std::move(b), bob.cert, none));
        EXPECT_FALSE(sb);
        if (!sb) {
            EXPECT_EQ(sb.error().message(), "peer certificate's host key signature is invalid");
        }
        // The client's handshake ends before the server's verdict: the refusal reaches its first read.
        EXPECT_TRUE(sa);
        if (sa) {
            std::uint8_t one = 0;
            auto r = co_await sa->stream->read_some(std::span(&one, 1));
            EXPECT_FALSE(r);
        }
    });
}

// Bytes that are no TLS records end the handshake with OpenSSL's reason.
TEST(TlsHandshake, GarbageRecords) {
    run_async([](asio::any_io_executor ex) -> Task<void> {
        Host alice;
        auto [a, b] = co_await loopback_pair(ex);
        auto garbage = [&]() -> Task<void> {
            const Bytes junk(600, 0x41);
            (void)co_await b->write(junk);
            std::array<std::uint8_t, 4096> buf;
            while (co_await b->read_some(buf)) {
            }
        };
        std::vector<std::string> none;
        auto sa = co_await (tls::secure_outbound(std::move(a), alice.cert, none) && garbage());
        EXPECT_FALSE(sa);
        if (!sa) {
            EXPECT_EQ(sa.error().message(), "wrong version number");
        }
    });
}

// The dialler's ladder: a peer that refuses Noise gets TLS, with the muxer agreed in the
// handshake; a peer whose key is not the dialled one is refused.
TEST(TlsHandshake, LadderFallsBackToTlsAndChecksExpectedPeer) {
    for (const bool right_id : {true, false}) {
        run_async([&](asio::any_io_executor ex) -> Task<void> {
            Host alice, bob, carol;
            auto [a, b] = co_await loopback_pair(ex);
            auto listener = [&]() -> Task<void> {
                std::vector<std::string> ids{std::string(tls::protocol_id)};
                std::vector<std::string> muxers{yamux_id};
                if (co_await multistream::handle(*b, ids))
                    (void)co_await tls::secure_inbound(std::move(b), bob.cert, muxers);
            };
            const auto& expected = right_id ? bob.id : carol.id;
            auto dialled = co_await (node::secure_outbound(std::move(a), alice.key, expected) && listener());
            if (right_id) {
                EXPECT_TRUE(dialled) << (dialled ? "" : dialled.error().message());
                if (!dialled) co_return;
                EXPECT_EQ(dialled->remote, bob.id);
                EXPECT_EQ(dialled->muxer, yamux_id);
                dialled->stream->reset();
            } else {
                EXPECT_FALSE(dialled);
                if (!dialled) {
                    EXPECT_EQ(dialled.error().message(),
                              "peer id mismatch: expected " + carol.id.to_string() + ", got " + bob.id.to_string());
                }
            }
        });
    }
}

}  // namespace
}  // namespace p2p::test
