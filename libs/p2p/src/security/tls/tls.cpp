/*
 * Runs mutually authenticated TLS 1.3 over an arbitrary byte stream and hands back an encrypted
 * stream with the peer's host key and the muxer agreed through ALPN. A Session keeps OpenSSL away
 * from the network: fill puts raw bytes into one memory buffer, and flush drains the other to the
 * raw stream. secure calls init, then handshake, and wraps the Session in a TlsStream only once
 * both succeed. During the handshake check_peer leaves its verdict in the Session's PeerCheck,
 * where the handshake code picks up the key or the precise error.
 */
#include "security/tls/openssl.hpp"

#include "p2p/transport/signal.hpp"

#include <boost/asio/error.hpp>
#include <openssl/ssl.h>

#include <array>
#include <climits>

namespace p2p::tls {

const boost::system::error_category& tls_error_category() {
    // One static instance, because error codes hold a pointer to their category.
    static const detail::TableCategory cat("tls", {"tls record failed",
                                                   "{}",
                                                   "tls certificate: {}",
                                                   "our certificate: {}",
                                                   "connection closed during the handshake",
                                                   "peer sent no certificate",
                                                   "peer sent {} certificates, expected one",
                                                   "peer certificate is not yet valid",
                                                   "peer certificate has expired",
                                                   "peer certificate uses explicit curve parameters",
                                                   "peer certificate is signed with a weak hash",
                                                   "peer certificate's self-signature is invalid",
                                                   "peer certificate has two libp2p public key extensions",
                                                   "peer certificate has an unknown critical extension {}",
                                                   "peer certificate has no libp2p public key extension",
                                                   "peer certificate's libp2p public key extension is malformed",
                                                   "peer certificate's host key is invalid: {}",
                                                   "peer certificate's host key signature is invalid",
                                                   "peer certificate does not parse"});
    return cat;
}

namespace {

struct SslCtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
};

// What the certificate check found, kept on the SSL object for the handshake to report.
struct PeerCheck {
    std::optional<crypto::PublicKey> key;
    std::optional<Error> error;
};

int peer_check_index() {
    // The slot number is allocated once for the process. Storing and fetching the PeerCheck must
    // use the same one.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Replaces OpenSSL's chain building: the certificate is self-signed, its libp2p extension may be
// critical, and what it must prove is the host key.
int check_peer(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* check = static_cast<PeerCheck*>(SSL_get_ex_data(ssl, peer_check_index()));
    // The untrusted list is the chain as the peer sent it, so verify_certificate also sees, and
    // refuses, additional certificates.
    auto key = verify_certificate(X509_STORE_CTX_get0_untrusted(store));
    if (!key) {
        check->error = key.error();
        // Returning 0 makes OpenSSL abort the handshake and queue an alert. The detailed reason
        // stays in `check`, as OpenSSL would report only a general verification failure.
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    check->key = std::move(*key);
    return 1;
}

// ALPN wire format: each id prefixed by its length.
Bytes alpn_list(const std::vector<std::string>& muxers) {
    Bytes out;
    auto add = [&](std::string_view id) {
        out.push_back(std::uint8_t(id.size()));
        out.insert(out.end(), id.begin(), id.end());
    };
    for (const auto& m : muxers) add(m);
    add(alpn);
    return out;
}

// The server's choice: our first muxer that the client offers, else plain "libp2p".
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void* arg) {
    const auto& ours = *static_cast<const Bytes*>(arg);
    // Our list is passed first, so our order decides: if we have A, B and the client offers B, A,
    // the result is A. With nothing in common the handshake ends with an alert.
    if (SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, ours.data(), unsigned(ours.size()), in,
                              inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    return SSL_TLSEXT_ERR_OK;
}

// One TLS session over a byte stream. OpenSSL works on memory buffers; this moves their bytes to
// and from the raw stream. Reads and writes may be pending at the same time (one strand), so
// the raw stream's writes go through one flusher at a time.
class Session {
public:
    // raw_ is declared before flushed_ and so is initialised first, which lets flushed_ take its
    // executor from it.
    Session(StreamPtr raw) : raw_(std::move(raw)), flushed_(raw_->get_executor()) {}

    // Must succeed before any other TLS call. It gives OpenSSL the addresses of alpn_ and check_,
    // so the Session must stay where it is afterwards; secure keeps it on the heap and moves only
    // the pointer.
    Result<void> init(const Certificate& ours, std::vector<std::string> muxers, bool client) {
        ctx_.reset(SSL_CTX_new(TLS_method()));
        if (!ctx_) return std::unexpected(openssl_error());
        SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
        // Zero means no upper limit, so the newest version the library supports may be used.
        SSL_CTX_set_max_proto_version(ctx_.get(), 0);
        // On the server this asks for a client certificate and fails without one, so both sides
        // prove their host key.
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_set_cert_verify_callback(ctx_.get(), check_peer, nullptr);
        // With no tickets there is no resumption from them, and each connection goes through the
        // certificate check.
        SSL_CTX_set_num_tickets(ctx_.get(), 0);
        SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_TICKET);
        const unsigned char* c = ours.der.data();
        X509Ptr cert(d2i_X509(nullptr, &c, long(ours.der.size())));
        const unsigned char* k = ours.private_key.data();
        Pkey key(d2i_AutoPrivateKey(nullptr, &k, long(ours.private_key.size())));
        // The certificate goes in first, so that OpenSSL can refuse a private key that does not
        // belong to it. The context takes its own references, and the local pointers release
        // theirs.
        if (!cert || !key || SSL_CTX_use_certificate(ctx_.get(), cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx_.get(), key.get()) != 1)
            return std::unexpected(Error(tls_error::our_certificate, {openssl_error_text()}));
        alpn_ = alpn_list(muxers);
        if (!client) SSL_CTX_set_alpn_select_cb(ctx_.get(), select_alpn, &alpn_);
        ssl_.reset(SSL_new(ctx_.get()));
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (!ssl_ || !in || !out) {
            // Until SSL_set_bio is called the two buffers belong to this function. Afterwards ssl_
            // frees them, and in_ and out_ are only borrowed.
            BIO_free(in);
            BIO_free(out);
            return std::unexpected(openssl_error());
        }
        BIO_set_mem_eof_return(in, -1);  // an empty buffer means "wait for more", not the end
        SSL_set_bio(ssl_.get(), in, out);
        in_ = in;
        out_ = out;
        SSL_set_ex_data(ssl_.get(), peer_check_index(), &check_);
        if (client) {
            SSL_set_connect_state(ssl_.get());
            // Unlike most OpenSSL calls, this one returns 0 on success.
            if (SSL_set_alpn_protos(ssl_.get(), alpn_.data(), unsigned(alpn_.size())) != 0)
                return std::unexpected(openssl_error());
        } else {
            SSL_set_accept_state(ssl_.get());
        }
        return {};
    }

    // Each round lets OpenSSL go as far as it can, sends what it produced, then reads more if it
    // asked for input. Sending before reading matters: the peer may be waiting for exactly those
    // bytes.
    Task<Result<void>> handshake() {
        for (;;) {
            // SSL_get_error also looks at the thread's error queue, so entries left by earlier
            // calls would distort its answer.
            ERR_clear_error();
            const int r = SSL_do_handshake(ssl_.get());
            const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
            std::optional<Error> failure;
            // The error is taken before the flush below, because other work on this thread may
            // change the queue while the coroutine is suspended.
            if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) failure = failed();
            // Also after a failure: the alert tells the peer why.
            auto sent = co_await flush();
            if (failure) co_return std::unexpected(*failure);
            if (!sent) co_return std::unexpected(sent.error());
            // Leaving only after the flush ensures that our last handshake message has gone out.
            if (err == SSL_ERROR_NONE) break;
            auto got = co_await fill();
            if (!got) {
                if (got.error() == asio::error::eof) co_return std::unexpected(tls_error::closed_in_handshake);
                co_return std::unexpected(got.error());
            }
        }
        if (!check_.key) co_return std::unexpected(tls_error::no_certificate);
        co_return Result<void>{};
    }

    // Empty when ALPN was not used or settled on the plain id, meaning that TLS chose no muxer.
    std::optional<std::string> agreed_muxer() const {
        const unsigned char* p = nullptr;
        unsigned n = 0;
        SSL_get0_alpn_selected(ssl_.get(), &p, &n);
        const std::string chosen(reinterpret_cast<const char*>(p), n);
        if (chosen.empty() || chosen == alpn) return std::nullopt;
        return chosen;
    }

    // Valid only after handshake has succeeded; before that the optional may be empty.
    const crypto::PublicKey& peer_key() const { return *check_.key; }

    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) {
        for (;;) {
            ERR_clear_error();
            const int n = SSL_read(ssl_.get(), buf.data(), int(std::min<std::size_t>(buf.size(), INT_MAX)));
            // The result is classified at once, before the flush can suspend and let other OpenSSL
            // calls run.
            const int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), n);
            ERR_clear_error();
            // Reading may produce records of its own (a key update's answer).
            if (BIO_ctrl_pending(out_) > 0) {
                if (auto w = co_await flush(); !w) co_return std::unexpected(w.error());
            }
            if (err == SSL_ERROR_NONE) co_return std::size_t(n);
            // The peer's close_notify arrived, so this is the orderly end of the stream.
            if (err == SSL_ERROR_ZERO_RETURN) co_return std::unexpected(make_error_code(asio::error::eof));
            if (err != SSL_ERROR_WANT_READ) {
                // A record that fails cannot be skipped, so the raw stream is dropped as well.
                raw_->reset();
                co_return std::unexpected(tls_error::record_failed);
            }
            // OpenSSL has no complete record yet. The loop may come through here several times
            // before one can be decrypted.
            if (auto got = co_await fill(); !got) co_return std::unexpected(got.error());
        }
    }

    Task<Result<void>> write(ByteView data) {
        while (!data.empty()) {
            ERR_clear_error();
            // The output buffer grows as needed, so SSL_write never has to wait for room and any
            // result of zero or less is final. It takes the whole piece offered, so a second round
            // happens only for data longer than INT_MAX.
            const int n = SSL_write(ssl_.get(), data.data(), int(std::min<std::size_t>(data.size(), INT_MAX)));
            if (n <= 0) {
                ERR_clear_error();
                co_return std::unexpected(tls_error::record_failed);
            }
            data = data.subspan(std::size_t(n));
            if (auto w = co_await flush(); !w) co_return w;
        }
        co_return Result<void>{};
    }

    Task<void> close() {
        ERR_clear_error();
        // Queues our close_notify without waiting for the peer's. Sending it is best effort: the
        // raw stream is closed whether or not the flush succeeds.
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
        (void)co_await flush();
        co_await raw_->close();
    }

    Stream& raw() { return *raw_; }

private:
    Error failed() {
        // The certificate check's own reason is more exact than OpenSSL's, so it takes precedence.
        if (check_.error) return *check_.error;
        return openssl_error();
    }

    // Sends what OpenSSL has queued; a concurrent caller waits, then finds its bytes sent.
    Task<Result<void>> flush() {
        while (flushing_) co_await flushed_.wait();
        // Nothing suspends between leaving the wait loop and this line, so only one caller gets
        // through. TLS records must arrive in the order they were made, and two interleaved
        // writers would break decryption at the peer.
        flushing_ = true;
        Result<void> r{};
        // The buffer is looked at again after each write, because a read or write running
        // meanwhile may have queued more. Those bytes go out here too, and their caller finds
        // nothing left. A failed write stops the loop.
        while (r && BIO_ctrl_pending(out_) > 0) {
            Bytes chunk(BIO_ctrl_pending(out_));
            const int n = BIO_read(out_, chunk.data(), int(chunk.size()));
            chunk.resize(std::size_t(std::max(n, 0)));
            r = co_await raw_->write(chunk);
        }
        // Cleared before the notification, so a woken caller finds the flag down.
        flushing_ = false;
        flushed_.notify();
        co_return r;
    }

    // Makes one raw read of up to 16384 bytes. A full TLS 1.3 record can reach 16645 bytes with
    // its header and overhead, so it needs more than one fill; callers therefore loop until
    // OpenSSL stops asking.
    Task<Result<void>> fill() {
        std::array<std::uint8_t, 16 * 1024> buf;
        auto n = co_await raw_->read_some(buf);
        if (!n) co_return std::unexpected(n.error());
        BIO_write(in_, buf.data(), int(*n));
        co_return Result<void>{};
    }

    StreamPtr raw_;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
    // The server's ALPN callback reads this through a pointer held by ctx_, so it must not change
    // after init.
    Bytes alpn_;
    PeerCheck check_;
    bool flushing_ = false;
    Signal flushed_;
};

class TlsStream final : public Stream {
public:
    explicit TlsStream(std::unique_ptr<Session> s) : s_(std::move(s)) {}
    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override { return s_->read_some(buf); }
    Task<Result<void>> write(ByteView data) override { return s_->write(data); }
    Task<void> close() override { return s_->close(); }
    // Drops the raw stream without a close_notify, unlike close.
    void reset() override { s_->raw().reset(); }
    asio::any_io_executor get_executor() override { return s_->raw().get_executor(); }

private:
    std::unique_ptr<Session> s_;
};

// `ours` is a reference that init reads, so the caller must keep the certificate alive until the
// task has got that far. On either failure the raw stream is reset; after a failed handshake that
// comes once the alert has been flushed.
Task<Result<Secured>> secure(StreamPtr raw, const Certificate& ours, std::vector<std::string> muxers,
                                 bool client) {
    auto session = std::make_unique<Session>(std::move(raw));
    if (auto r = session->init(ours, std::move(muxers), client); !r) {
        session->raw().reset();
        co_return std::unexpected(r.error());
    }
    if (auto r = co_await session->handshake(); !r) {
        session->raw().reset();
        co_return std::unexpected(r.error());
    }
    // Both values are copied out while `session` still owns the Session. The braces below are
    // evaluated left to right and move it away first.
    auto key = session->peer_key();
    auto muxer = session->agreed_muxer();
    co_return Secured{std::make_unique<TlsStream>(std::move(session)), std::move(key), std::move(muxer)};
}

}  // namespace

Task<Result<Secured>> secure_outbound(StreamPtr raw, const Certificate& ours, std::vector<std::string> muxers) {
    return secure(std::move(raw), ours, std::move(muxers), true);
}

Task<Result<Secured>> secure_inbound(StreamPtr raw, const Certificate& ours, std::vector<std::string> muxers) {
    return secure(std::move(raw), ours, std::move(muxers), false);
}

}  // namespace p2p::tls
