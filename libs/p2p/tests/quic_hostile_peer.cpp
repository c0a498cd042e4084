#include "quic_hostile_peer.hpp"

#include "p2p/crypto/peer_id.hpp"
#include "p2p/transport/quic.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <random>

namespace p2p::test {
namespace {
using udp = asio::ip::udp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Nanoseconds on the steady clock. flush turns ngtcp2's expiry back into a time point of the same
// clock, so both have to stay on one clock.
ngtcp2_tstamp timestamp() {
    return ngtcp2_tstamp(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}
}  // namespace

struct QuicHostilePeer::State : std::enable_shared_from_this<QuicHostilePeer::State> {
    State(asio::any_io_executor ex, tls::Certificate c, Misdeed m)
        : socket(ex, {asio::ip::make_address("127.0.0.1"), 0}), timer(ex), cert(std::move(c)), misdeed(m) {
        // Made before the dial, so that a test measuring the dialler's memory does not count it.
        const std::size_t n = m == Misdeed::over_window   ? 4u << 20
                              : m == Misdeed::full_frames ? full_bytes
                              : m == Misdeed::tiny_frames ? tiny_bytes
                                                          : 0;
        answer.assign(n, 0x55);
    }
    ~State() {
        if (conn) ngtcp2_conn_del(conn);
        if (tls) gnutls_deinit(tls);
        if (cred) gnutls_certificate_free_credentials(cred);
    }

    udp::socket socket;
    asio::steady_timer timer;
    tls::Certificate cert;
    Misdeed misdeed;
    std::string id;
    udp::endpoint local, remote;
    ngtcp2_path_storage ps{};
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    gnutls_certificate_credentials_t cred = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    bool done = false;
    bool acted = false;
    // What it sends on each stream, kept until the end; how much has gone out.
    struct Out {
        Bytes data;
        std::size_t sent = 0;
        bool fin = true;
    };
    std::map<std::int64_t, Out> out;
    std::deque<std::int64_t> sendq;
    std::atomic<std::size_t> opened = 0, refused = 0, acked = 0;  // read from the test's thread
    Bytes answer;  // for the first stream the dialler opens
    std::int64_t answered = -1;

    static State* of(void* p) { return static_cast<State*>(p); }
    // The session pointer is the conn_ref that ngtcp2's crypto helpers expect, not the State
    // itself, hence the extra step.
    static State* of_session(gnutls_session_t s) {
        return of(static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s))->user_data);
    }

    // The TLS side wired by hand, so that the dialler's transport parameters can be read with
    // larger limits than it gave: this peer then believes it may send (and open) more.
    static int secret(gnutls_session_t s, gnutls_record_encryption_level_t glevel, const void* rx, const void* tx,
                      size_t len) {
        auto* self = of_session(s);
        const auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(glevel);
        // GnuTLS may give the secret for one direction and null for the other, so each key is
        // installed on its own.
        if (rx && ngtcp2_crypto_derive_and_install_rx_key(self->conn, nullptr, nullptr, nullptr, level,
                                                          static_cast<const std::uint8_t*>(rx), len) != 0)
            return -1;
        if (tx && ngtcp2_crypto_derive_and_install_tx_key(self->conn, nullptr, nullptr, nullptr, level,
                                                          static_cast<const std::uint8_t*>(tx), len) != 0)
            return -1;
        return 0;
    }
    static int read(gnutls_session_t s, gnutls_record_encryption_level_t level, gnutls_handshake_description_t type,
                    const void* data, size_t len) {
        if (type == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
        return ngtcp2_conn_submit_crypto_data(of_session(s)->conn,
                                              ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(level),
                                              static_cast<const std::uint8_t*>(data), len) == 0
                   ? 0
                   : -1;
    }
    static int alert(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                     gnutls_alert_description_t desc) {
        ngtcp2_conn_set_tls_alert(of_session(s)->conn, std::uint8_t(desc));
        return 0;
    }
    // Decodes the dialler's parameters, raises the limits that the misdeed is going to exceed, and
    // encodes them again, because the connection takes them in wire form.
    static int tp_recv(gnutls_session_t s, const unsigned char* data, size_t len) {
        auto* self = of_session(s);
        ngtcp2_transport_params p;
        if (ngtcp2_decode_transport_params(&p, NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO, data, len) != 0) return -1;
        if (self->misdeed == Misdeed::too_many_streams) p.initial_max_streams_bidi = 100000;
        // Parameter names are from the dialler's side: bidi_local covers streams it opened itself,
        // the kind on_data answers on. The connection limit has to rise too: with a 128 KiB
        // connection window, sending would stop there although the stream allowed 1 GiB.
        if (self->misdeed == Misdeed::over_window) {
            p.initial_max_stream_data_bidi_local = 1u << 30;
            p.initial_max_data = 1u << 30;
        }
        std::array<std::uint8_t, 1024> buf{};
        const auto n = ngtcp2_encode_transport_params(buf.data(), buf.size(), NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO, &p);
        if (n < 0) return -1;
        return ngtcp2_conn_decode_remote_transport_params(self->conn, buf.data(), std::size_t(n)) == 0 ? 0 : -1;
    }
    static int tp_send(gnutls_session_t s, gnutls_buffer_t ext) {
        std::array<std::uint8_t, 1024> buf{};
        const auto n = ngtcp2_conn_encode_local_transport_params(of_session(s)->conn, buf.data(), buf.size());
        if (n < 0) return -1;
        return gnutls_buffer_append_data(ext, buf.data(), std::size_t(n)) == 0 ? 0 : -1;
    }
    static int accept_any(gnutls_session_t) { return 0; }
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* r) { return of(r->user_data)->conn; }

    static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
        (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    }
    static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
        (void)gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
        cid->datalen = len;
        (void)gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }
    static int on_data(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, const std::uint8_t*,
                       std::size_t len, void* user, void*) {
        auto* self = of(user);
        ngtcp2_conn_extend_max_stream_offset(conn, id, len);
        ngtcp2_conn_extend_max_offset(conn, len);
        // The first stream the dialler opens gets the answer (more than its window allows, for
        // over_window).
        if (!self->answer.empty() && self->answered < 0 && ngtcp2_conn_is_local_stream(conn, id) == 0) {
            self->answered = id;
            self->out[id] = Out{std::move(self->answer), 0, false};
            self->sendq.push_back(id);
        }
        return 0;
    }
    static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* user, void*) {
        if (id == of(user)->answered) of(user)->acked += len;
        return 0;
    }
    static int on_reset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*) {
        if (ngtcp2_conn_is_local_stream(conn, id)) ++of(user)->refused;
        return 0;
    }
    static int on_stop(ngtcp2_conn* conn, std::int64_t id, std::uint64_t, void* user, void*) {
        if (ngtcp2_conn_is_local_stream(conn, id)) ++of(user)->refused;
        return 0;
    }
    static int on_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
        of(user)->out.erase(id);
        return 0;
    }
    static int on_streams(ngtcp2_conn*, std::uint64_t, void* user) {
        auto* self = of(user);
        if (self->misdeed == Misdeed::stream_flood && self->acted) self->open_streams();
        return 0;
    }

    // As many streams as the dialler allows (or, tampered, far more), each with junk.
    void open_streams() {
        // With too_many_streams the raised limit lets all 300 open in one call. A flood stops at
        // the dialler's real limit and resumes from on_streams: with a limit of 100, the loop ends
        // at opened == 100 and the next raise goes on from there, up to 2000.
        const std::size_t want = misdeed == Misdeed::too_many_streams ? 300 : 2000;
        while (opened < want) {
            std::int64_t id = 0;
            if (ngtcp2_conn_open_bidi_stream(conn, &id, nullptr) != 0) break;
            ++opened;
            // Read as a length prefix, 0x7f announces 127 bytes, but only 26 follow before the
            // FIN.
            const std::string junk = "\x7f not a multistream message";
            out[id] = Out{Bytes(junk.begin(), junk.end()), 0, true};
            sendq.push_back(id);
        }
    }

    bool setup(const udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data, len) != 0) return false;
        remote = from;
        local = socket.local_endpoint();
        ngtcp2_path_storage_init(&ps, local.data(), socklen_t(local.size()), remote.data(), socklen_t(remote.size()),
                                 nullptr);
        gnutls_certificate_allocate_credentials(&cred);
        const gnutls_datum_t c{cert.der.data(), unsigned(cert.der.size())};
        const gnutls_datum_t k{cert.private_key.data(), unsigned(cert.private_key.size())};
        if (gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_DER, nullptr, 0) < 0) return false;
        gnutls_certificate_set_verify_function(cred, accept_any);
        gnutls_init(&tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
        gnutls_priority_set_direct(tls, quic::gnutls_priority, nullptr);
        gnutls_handshake_set_secret_function(tls, secret);
        gnutls_handshake_set_read_function(tls, read);
        gnutls_alert_set_read_function(tls, alert);
        gnutls_session_ext_register(tls, "QUIC Transport Parameters", NGTCP2_TLSEXT_QUIC_TRANSPORT_PARAMETERS_V1,
                                    GNUTLS_EXT_TLS, tp_recv, tp_send, nullptr, nullptr, nullptr,
                                    GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
        ref.get_conn = get_conn;
        ref.user_data = this;
        gnutls_session_set_ptr(tls, &ref);
        gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred);
        gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
        const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(tls::alpn.data())),
                                  unsigned(tls::alpn.size())};
        gnutls_alpn_set_protocols(tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);

        ngtcp2_callbacks cb{};
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = rand;
        cb.get_new_connection_id = new_cid;
        cb.recv_stream_data = on_data;
        cb.stream_reset = on_reset;
        cb.stream_stop_sending = on_stop;
        cb.stream_close = on_close;
        cb.acked_stream_data_offset = on_acked;
        cb.extend_max_local_streams_bidi = on_streams;

        ngtcp2_cid scid;
        scid.datalen = 16;
        (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = timestamp();
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.original_dcid = hd.dcid;
        params.initial_max_stream_data_bidi_local = 1 << 20;
        params.initial_max_stream_data_bidi_remote = 1 << 20;
        params.initial_max_data = 16 << 20;
        params.initial_max_streams_bidi = 100;
        params.max_idle_timeout = 30 * NGTCP2_SECONDS;
        if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &ps.path, hd.version, &cb, &settings, &params, nullptr, this) != 0)
            return false;
        ngtcp2_conn_set_tls_native_handle(conn, tls);
        return true;
    }

    void send(const std::uint8_t* data, std::size_t n) {
        boost::system::error_code ec;
        socket.send_to(asio::buffer(data, n), remote, 0, ec);
    }

    void act() {
        acted = true;
        if (misdeed == Misdeed::garbage_datagrams) {
            std::mt19937 gen(7);
            for (int i = 0; i < 500; ++i) {
                Bytes junk(1 + gen() % 1400);
                for (auto& b : junk) b = std::uint8_t(gen());
                // Short headers, long headers and anything else.
                if (i % 3 == 0) junk[0] = std::uint8_t(0x40 | (junk[0] & 0x3f));
                // The top two bits pick the form and the low six stay random: 0x15 becomes 0x55 as
                // a short header and 0xd5 as a long one. Where i % 3 is 2 the byte is left alone.
                if (i % 3 == 1) junk[0] = std::uint8_t(0xc0 | (junk[0] & 0x3f));
                send(junk.data(), junk.size());
            }
        }
        if (misdeed == Misdeed::stream_flood || misdeed == Misdeed::too_many_streams) open_streams();
    }

    void flush() {
        if (done || !conn) return;
        std::array<std::uint8_t, NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE> buf{};
        ngtcp2_path_storage path;
        ngtcp2_path_storage_zero(&path);
        ngtcp2_pkt_info pi{};
        const auto ts = timestamp();
        // Each packet is finished before the loop may stop: ngtcp2 wants no half-written one left.
        for (int packets = 0; packets < 2000;) {
            std::int64_t id = -1;
            ngtcp2_vec v{};
            std::size_t count = 0;
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            while (!sendq.empty()) {
                auto it = out.find(sendq.front());
                if (it != out.end() && it->second.sent < it->second.data.size()) {
                    id = it->first;
                    v.base = it->second.data.data() + it->second.sent;
                    v.len = misdeed == Misdeed::tiny_frames ? 1 : it->second.data.size() - it->second.sent;
                    count = 1;
                    if (it->second.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
                    break;
                }
                sendq.pop_front();
            }
            ngtcp2_ssize taken = -1;
            const auto n = ngtcp2_conn_writev_stream(conn, &path.path, &pi, buf.data(), buf.size(), &taken, flags, id,
                                                     &v, count, ts);
            if (id >= 0 && taken > 0) out[id].sent += std::size_t(taken);
            if (n == NGTCP2_ERR_WRITE_MORE) continue;
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                sendq.pop_front();
                continue;
            }
            if (n <= 0) break;
            send(buf.data(), std::size_t(n));
            ++packets;
        }
        ngtcp2_conn_update_pkt_tx_time(conn, ts);
        const auto expiry = ngtcp2_conn_get_expiry(conn);
        timer.expires_at(expiry == UINT64_MAX ? asio::steady_timer::time_point::max()
                                              : asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
    }

    static asio::awaitable<void> timer_loop(std::shared_ptr<State> self) {
        while (!self->done) {
            auto [ec] = co_await self->timer.async_wait(use_tuple);
            if (self->done) break;
            // An error here means that flush moved the expiry, so wait again.
            if (ec || !self->conn) continue;
            if (ngtcp2_conn_handle_expiry(self->conn, timestamp()) != 0) {
                self->done = true;
                break;
            }
            self->flush();
        }
    }

    static asio::awaitable<void> run(std::shared_ptr<State> self) {
        std::vector<std::uint8_t> buf(65536);
        while (!self->done) {
            udp::endpoint from;
            auto [ec, n] = co_await self->socket.async_receive_from(asio::buffer(buf), from, use_tuple);
            if (ec) break;
            if (!self->conn) {
                if (!self->setup(from, buf.data(), n)) continue;
                asio::co_spawn(self->socket.get_executor(), timer_loop(self), asio::detached);
            }
            if (from != self->remote) continue;
            const int rv = ngtcp2_conn_read_pkt(self->conn, &self->ps.path, nullptr, buf.data(), n, timestamp());
            if (rv != 0) {
                self->done = true;
                break;
            }
            // Comes before flush, so that streams opened here go out in the same round.
            if (!self->acted && ngtcp2_conn_get_handshake_completed(self->conn)) self->act();
            self->flush();
        }
        self->timer.cancel();
    }
};

// The strand keeps both loops and the destructor's work from running at the same time, even with
// several threads on ex.
QuicHostilePeer::QuicHostilePeer(asio::any_io_executor ex, tls::Certificate certificate,
                                 const crypto::PublicKey& shown_key, Misdeed misdeed)
    : state_(std::make_shared<State>(asio::make_strand(ex), std::move(certificate), misdeed)) {
    // Taken from shown_key rather than from the certificate, so that the address can name someone
    // the handshake does not show.
    state_->id = crypto::PeerId::from_public_key(shown_key).to_string();
    asio::co_spawn(state_->socket.get_executor(), State::run(state_), asio::detached);
}

QuicHostilePeer::~QuicHostilePeer() {
    // Posted to the strand, since the loops use the socket there; the copied pointer keeps the
    // state alive until then. done is set first, so that both loops end when the close and the
    // cancel wake them.
    asio::post(state_->socket.get_executor(), [s = state_] {
        s->done = true;
        boost::system::error_code ec;
        s->socket.close(ec);
        s->timer.cancel();
    });
}

std::string QuicHostilePeer::address() const {
    return "/ip4/127.0.0.1/udp/" + std::to_string(state_->socket.local_endpoint().port()) + "/quic-v1/p2p/" + state_->id;
}

std::size_t QuicHostilePeer::streams_opened() const { return state_->opened; }
std::size_t QuicHostilePeer::streams_refused() const { return state_->refused; }
std::size_t QuicHostilePeer::answer_acked() const { return state_->acked; }

}  // namespace p2p::test
