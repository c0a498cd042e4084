/*
 * Dials a peer over QUIC as a client, with ngtcp2 for the protocol, GnuTLS for TLS and Asio for
 * the socket and timer. dial() creates a ConnectionImpl, whose setup() prepares the three and
 * whose handshake() starts a read loop and a timer loop. Datagrams pass from the read loop into
 * ngtcp2, whose callbacks fill the StreamState a QuicStream reads from; writes go to that state's
 * outbox and leave through flush(). Endings go through shut(), which wakes the waiters. Nothing is
 * locked, so loops, callbacks and callers must run one at a time.
 */
#include "p2p/transport/quic.hpp"

#include "p2p/transport/signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <deque>
#include <map>

namespace p2p::quic {

const boost::system::error_category& quic_error_category() {
    // Error codes keep a pointer to their category, so this has to be one object that outlives
    // them.
    static const detail::TableCategory cat(
        "quic", {"connection closed", "connection closed by the peer", "idle timeout", "stream reset", "Connection refused",
                 "quic protocol error", "too many streams", "the peer sent its data in too many tiny frames", "quic: {}",
                 "tls: {}", "no random bytes", "{}", "quic handshake: {}", "peer id mismatch: expected {}, got {}"});
    return cat;
}

namespace {
using udp = asio::ip::udp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);


// Unacknowledged bytes a stream may hold before its writer waits.
constexpr std::size_t send_high_water = 1024 * 1024;
// A peer whose frames of data carry fewer bytes than this on average, over this many frames, is
// refused: the frames would cost far more to handle than they bring.
constexpr std::size_t tiny_frame = 16;
// Frames are counted in blocks of this many: 4096 frames have to bring at least 4096 * 16 = 65536
// bytes.
constexpr std::size_t flood_window = 4096;
// Datagrams taken from the socket before the answers to them are written.
constexpr int receive_batch = 64;
// No UDP payload is larger, so a receive into a buffer of this size does not cut a datagram short.
constexpr std::size_t max_datagram = 65536;
// Size of the buffers packets are built in; flush() lowers it further to what the path allows.
constexpr std::size_t max_packet = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;

// Nanoseconds of the steady clock. arm_timer() turns ngtcp2's expiry back into a time point of the
// same clock, so every time given to ngtcp2 has to come from here.
ngtcp2_tstamp timestamp() {
    return ngtcp2_tstamp(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

ngtcp2_duration ticks(std::chrono::milliseconds d) { return ngtcp2_duration(d.count()) * NGTCP2_MILLISECONDS; }

// Whole seconds are shown as such: 10000 ms gives "10 s", 1500 ms gives "1500 ms".
std::string limit_text(std::chrono::milliseconds limit) {
    const auto n = limit.count();
    return n % 1000 == 0 ? std::to_string(n / 1000) + " s" : std::to_string(n) + " ms";
}

// What a library error says about the peer, in words.
std::string describe(int rv) {
    switch (rv) {
        case NGTCP2_ERR_FLOW_CONTROL: return "the peer sent more than the flow control window allows";
        case NGTCP2_ERR_STREAM_LIMIT: return "the peer opened more streams than allowed";
        case NGTCP2_ERR_FINAL_SIZE: return "the peer changed a stream's final size";
        case NGTCP2_ERR_STREAM_STATE: return "the peer sent a frame for a stream in the wrong state";
        default: return std::string("quic: ") + ngtcp2_strerror(rv);
    }
}

// Received bytes in order, kept in chunks of at least chunk_size: what the peer's frames hold costs
// their bytes, however small the frames are.
class ByteQueue {
public:
    static constexpr std::size_t chunk_size = 16 * 1024;
    std::size_t size() const { return size_; }
    // Fills the spare room of the last chunk before opening a new one. After 100 bytes in a chunk
    // with room for 16384, another 20000 put 16284 there and 3716 in a fresh chunk. The insert
    // stays within the capacity, so it does not reallocate.
    void append(const std::uint8_t* data, std::size_t n) {
        size_ += n;
        if (!chunks_.empty()) {
            auto& last = chunks_.back();
            const std::size_t k = std::min(n, last.capacity() - last.size());
            last.insert(last.end(), data, data + k);
            data += k;
            n -= k;
        }
        // Keeps empty chunks out of the queue.
        if (n == 0) return;
        chunks_.emplace_back().reserve(std::max(n, chunk_size));
        chunks_.back().assign(data, data + n);
    }
    // Moves up to out.size() bytes into out; how many.
    std::size_t take(std::span<std::uint8_t> out) {
        std::size_t n = 0;
        while (n < out.size() && !chunks_.empty()) {
            // front_ counts what earlier calls took from this chunk. Its bytes are not moved up;
            // the chunk is freed as a whole once front_ reaches its end.
            const Bytes& front = chunks_.front();
            const std::size_t k = std::min(out.size() - n, front.size() - front_);
            std::copy_n(front.begin() + std::ptrdiff_t(front_), k, out.begin() + std::ptrdiff_t(n));
            n += k;
            front_ += k;
            if (front_ == front.size()) {
                chunks_.pop_front();
                front_ = 0;
            }
        }
        size_ -= n;
        return n;
    }
    void clear() {
        chunks_.clear();
        front_ = size_ = 0;
    }

private:
    std::deque<Bytes> chunks_;
    std::size_t front_ = 0;  // bytes of the first chunk already taken
    std::size_t size_ = 0;
};

// What the connection and a QuicStream share about one stream. The connection's map holds it until
// ngtcp2 closes the stream, the QuicStream for as long as it lives, so either may let go first.
// For the sending side, outbox_base <= sent <= written.
struct StreamState {
    StreamState(asio::any_io_executor ex, std::int64_t i) : id(i), readable(ex), writable(ex) {}
    std::int64_t id;
    ByteQueue inbox;  // received, not yet read
    bool remote_fin = false;
    bool recv_reset = false;
    // Written, not yet acknowledged: outbox.front() starts at stream offset outbox_base.
    std::deque<Bytes> outbox;
    std::uint64_t outbox_base = 0;
    std::uint64_t sent = 0;     // handed to ngtcp2
    std::uint64_t written = 0;  // given by the writer
    bool fin_wanted = false;
    bool fin_sent = false;
    bool send_reset = false;
    bool closed = false;   // ngtcp2 has forgotten the stream
    bool dropped = false;  // its Stream object is gone
    bool queued = false;   // in the send queue
    Signal readable;
    Signal writable;

    // An end of stream still to be sent counts as pending even when no bytes are left, so closing
    // a stream that was never written to still sends something.
    bool has_pending() const { return !send_reset && (sent < written || (fin_wanted && !fin_sent)); }
    // Counted from the start of the oldest chunk still held, so a chunk acknowledged in part still
    // counts in full.
    std::uint64_t unacked() const { return written - outbox_base; }

    // Vectors over what ngtcp2 has not taken yet; `all` when they reach the end of what was written.
    std::size_t pending(ngtcp2_vec* v, std::size_t max, bool& all) const {
        std::size_t n = 0;
        std::uint64_t at = outbox_base;
        all = true;
        for (const auto& chunk : outbox) {
            const std::uint64_t end = at + chunk.size();
            if (end > sent) {
                // More chunks than vectors: the caller must not announce the end of the stream
                // with this call.
                if (n == max) {
                    all = false;
                    break;
                }
                const std::size_t skip = std::size_t(std::max(sent, at) - at);
                v[n].base = const_cast<std::uint8_t*>(chunk.data()) + skip;
                v[n].len = chunk.size() - skip;
                ++n;
            }
            at = end;
        }
        return n;
    }

    // Frees whole chunks only. With chunks of 100 and 50 bytes from offset 0, upto 120 frees the
    // first and keeps the second until 150. ngtcp2 does not copy stream data and may send it
    // again, so a chunk has to stay in place until it is acknowledged.
    void acked(std::uint64_t upto) {
        while (!outbox.empty() && outbox_base + outbox.front().size() <= upto) {
            outbox_base += outbox.front().size();
            outbox.pop_front();
        }
    }
};

class ConnectionImpl;

// The caller's handle on a stream. It keeps the connection object alive, while the connection
// holds just the StreamState, so the two do not own each other in a circle.
class QuicStream final : public Stream {
public:
    QuicStream(std::shared_ptr<ConnectionImpl> c, std::shared_ptr<StreamState> st) : conn_(std::move(c)), st_(std::move(st)) {}
    ~QuicStream() override;
    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
    Task<Result<void>> write(ByteView data) override;
    Task<void> close() override;
    void reset() override;
    asio::any_io_executor get_executor() override;

private:
    std::shared_ptr<ConnectionImpl> conn_;
    std::shared_ptr<StreamState> st_;
};

// One client connection. The two loops hold a shared pointer to it, so dropping the caller's
// pointer does not end it: the object lives on until shut() has run and the loops have left. It
// must be owned by a shared_ptr before handshake() is called.
class ConnectionImpl final : public Connection, public std::enable_shared_from_this<ConnectionImpl> {
public:
    ConnectionImpl(asio::any_io_executor ex, Options options)
        : ex_(ex),
          socket_(ex),
          timer_(ex, asio::steady_timer::time_point::max()),
          options_(options),
          handshake_signal_(ex),
          accept_signal_(ex),
          streams_signal_(ex) {}

    // setup() may have stopped at any step, hence the tests for null. The ngtcp2 connection refers
    // to the TLS session and the session to the credentials, so they are freed in that order.
    ~ConnectionImpl() override {
        if (conn_) ngtcp2_conn_del(conn_);
        if (tls_) gnutls_deinit(tls_);
        if (cred_) gnutls_certificate_free_credentials(cred_);
    }

    Result<void> setup(udp::endpoint remote, const tls::Certificate& ours, std::optional<crypto::PeerId> expected);
    Task<Result<void>> handshake();

    Task<Result<StreamPtr>> open_stream() override {
        for (;;) {
            if (closed_) co_return std::unexpected(reason_);
            std::int64_t id = 0;
            // No user data is attached to the stream: the callbacks find its state by id in
            // streams_. Opening sends nothing yet; the peer hears of the stream once data or its
            // end is written.
            const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
            if (rv == 0) {
                auto st = std::make_shared<StreamState>(ex_, id);
                streams_[id] = st;
                co_return std::make_unique<QuicStream>(shared_from_this(), std::move(st));
            }
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return std::unexpected(quic_error::too_many_streams);
            // The peer's limit on open streams is reached. on_streams_extended() wakes us when it
            // is raised, and shut() when the connection ends, so both are looked at again.
            co_await streams_signal_.wait();
        }
    }

    Task<Result<StreamPtr>> accept_stream() override {
        while (incoming_.empty() && !closed_) co_await accept_signal_.wait();
        // Empty after the wait means the connection has closed, as shut() also drops streams
        // nobody accepted.
        if (incoming_.empty()) co_return std::unexpected(reason_);
        auto st = std::move(incoming_.front());
        incoming_.pop_front();
        co_return std::make_unique<QuicStream>(shared_from_this(), std::move(st));
    }

    Task<void> close() override {
        if (closed_) co_return;
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
        // Has to come before shut(), which closes the socket. Nothing is awaited here: stream data
        // not yet sent is given up.
        send_close(cc);
        shut(quic_error::connection_closed, "connection closed");
    }

    bool is_closed() const override { return closed_; }
    // reason_ has a value from the start, so it is hidden until the connection has really closed.
    error_code close_reason() const override { return closed_ ? reason_ : error_code{}; }
    std::string close_text() const override { return closed_ ? text_ : std::string(); }
    // Valid once handshake() has succeeded, which it does not without a key; dial() hands out no
    // connection before that.
    const crypto::PublicKey& remote_key() const override { return *remote_key_; }
    asio::any_io_executor get_executor() override { return ex_; }

    // Stream side.
    bool closed() const { return closed_; }
    error_code reason() const { return reason_; }

    // Puts a stream in line for flush(). The queued flag keeps its id in sendq_ at most once, so
    // whoever takes the id out has to clear the flag, or the stream would not be sent again.
    void queue(StreamState& st) {
        if (closed_ || st.queued || !st.has_pending()) return;
        st.queued = true;
        sendq_.push_back(st.id);
        schedule_flush();
    }

    // The reader took n bytes: the peer may send as many again.
    void consumed(StreamState& st, std::size_t n) {
        if (closed_) return;
        // Received bytes count against two windows, the stream's and the connection's. Once ngtcp2
        // has forgotten the stream only the second is left, and it must still be given back or the
        // other streams would slowly run dry.
        if (!st.closed) ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
        schedule_flush();
    }

    // Unread data that nobody will read: the window it held is given back.
    void discard(StreamState& st) {
        const std::size_t n = st.inbox.size();
        st.inbox.clear();
        if (n) consumed(st, n);
    }

    void reset_stream(StreamState& st) {
        // Taken before the flags change, so that a second reset, or one after shut(), tells the
        // peer nothing. A stream reset in one direction only still counts as open.
        const bool was_open = !st.send_reset || !st.recv_reset;
        st.send_reset = st.recv_reset = true;
        discard(st);
        st.readable.notify();
        st.writable.notify();
        if (was_open && !closed_ && !st.closed) {
            ngtcp2_conn_shutdown_stream(conn_, st.id, 0);
            schedule_flush();
        }
    }

    // We closed our side and read no more: the peer is asked to stop sending.
    void stop_reading(StreamState& st) {
        discard(st);
        // After the peer's end or reset no more data comes, so there is nothing to ask for.
        if (st.remote_fin || st.recv_reset) return;
        st.recv_reset = true;
        if (!closed_ && !st.closed) {
            ngtcp2_conn_shutdown_stream_read(conn_, st.id, 0);
            schedule_flush();
        }
    }

private:
    std::shared_ptr<ConnectionImpl> self() { return shared_from_this(); }
    static ConnectionImpl* of(void* user_data) { return static_cast<ConnectionImpl*>(user_data); }

    std::shared_ptr<StreamState> find(std::int64_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

    // A stream the peer opened.
    std::shared_ptr<StreamState> remote_stream(std::int64_t id) {
        auto st = std::make_shared<StreamState>(ex_, id);
        streams_[id] = st;
        incoming_.push_back(st);
        accept_signal_.notify();
        return st;
    }

    // The one place where the connection ends. The first reason stays, later calls do nothing.
    // closed_ is set before the socket, timer and signals wake anybody, since each waiter looks at
    // it to tell an ending from a failure. conn_ is left for the destructor, as callers may still
    // be working with it further up the stack.
    void shut(error_code why, std::string text) {
        if (closed_) return;
        closed_ = true;
        reason_ = why;
        text_ = std::move(text);
        for (auto& [id, st] : streams_) {
            // Stream objects outlive the map, so the flags are what tells their readers and
            // writers that it is over.
            st->recv_reset = st->send_reset = true;
            st->readable.notify();
            st->writable.notify();
        }
        streams_.clear();
        incoming_.clear();
        sendq_.clear();
        error_code ec;
        socket_.close(ec);
        timer_.cancel();
        handshake_signal_.notify();
        accept_signal_.notify();
        streams_signal_.notify();
    }

    void send_close(const ngtcp2_connection_close_error& cc) {
        // A connection already closing, or closed by the peer, gets no further close packet.
        if (closed_ || !conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_))
            return;
        std::array<std::uint8_t, max_packet> buf{};
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &cc, timestamp());
        // Sent once and without a look at the error: the connection ends whether or not the packet
        // arrives.
        if (n > 0) {
            error_code ec;
            socket_.send(asio::buffer(buf.data(), std::size_t(n)), 0, ec);
        }
    }

    // A library error on our side or the peer's: the connection ends with it.
    void fail(int rv) {
        // The peer closed first. Its reason text is preferred, else its code is shown: code 31
        // without a reason gives "closed by the peer (code 0x1f)".
        if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
            ngtcp2_connection_close_error cc;
            ngtcp2_conn_get_connection_close_error(conn_, &cc);
            std::string text = "closed by the peer";
            if (cc.reasonlen) {
                text += ": " + std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
            } else if (cc.error_code) {
                char code[32];
                std::snprintf(code, sizeof code, " (code 0x%llx)", static_cast<unsigned long long>(cc.error_code));
                text += code;
            }
            shut(quic_error::closed_by_peer, std::move(text));
            return;
        }
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            shut(quic_error::idle_timeout, "idle timeout");
            return;
        }
        if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            shut(asio::error::timed_out, "timed out after " + limit_text(options_.handshake_timeout));
            return;
        }
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        if (rv == NGTCP2_ERR_CRYPTO) {
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        } else if (rv == NGTCP2_ERR_CALLBACK_FAILURE && failure_) {
            // One of our callbacks refused what the peer did; failure_ says what.
            const std::string why = failure_->message();
            ngtcp2_connection_close_error_set_transport_error(
                &cc, NGTCP2_PROTOCOL_VIOLATION, reinterpret_cast<const std::uint8_t*>(why.data()), why.size());
        } else {
            ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
        }
        // With this result ngtcp2 wants the connection dropped silently, without a close packet.
        if (rv != NGTCP2_ERR_DROP_CONN) send_close(cc);
        // What a callback noted in failure_ goes first: the library's number would only say that a
        // callback or the TLS handshake failed.
        shut(quic_error::protocol_error, failure_ ? failure_->message() : describe(rv));
    }

    void socket_failed(error_code ec) {
        // A connected UDP socket reports this when the peer's host answers that nothing listens on
        // the port.
        if (ec == asio::error::connection_refused) {
            shut(quic_error::connection_refused, "Connection refused");
        } else {
            shut(ec, ec.message());
        }
    }

    bool on_datagram(const std::uint8_t* data, std::size_t n) {
        ngtcp2_pkt_info pi{};
        const int rv = ngtcp2_conn_read_pkt(conn_, &ps_.path, &pi, data, n, timestamp());
        // A packet that cannot be used is thrown away alone; other errors end the connection.
        // False therefore means that fail() has already run.
        if (rv == 0 || rv == NGTCP2_ERR_DISCARD_PKT) return true;
        fail(rv);
        return false;
    }

    // Takes the pointer by value, so the coroutine's frame keeps the connection alive while it
    // waits.
    static Task<void> read_loop(std::shared_ptr<ConnectionImpl> self) {
        std::vector<std::uint8_t> buf(max_datagram);
        while (!self->closed_) {
            auto [ec, n] = co_await self->socket_.async_receive(asio::buffer(buf), use_tuple);
            // shut() closes the socket, which ends the wait with an error that must not be
            // reported as a new failure.
            if (self->closed_) break;
            if (ec) {
                self->socket_failed(ec);
                break;
            }
            if (!self->on_datagram(buf.data(), n)) break;
            // Whatever else has arrived, before answering.
            for (int i = 0; i < receive_batch && !self->closed_; ++i) {
                error_code e;
                const auto m = self->socket_.receive(asio::buffer(buf), 0, e);
                // Nothing more is waiting. This relies on setup() having made the socket
                // non-blocking; otherwise the receive would hold up the whole executor.
                if (e == asio::error::would_block || e == asio::error::try_again) break;
                if (e) {
                    self->socket_failed(e);
                    break;
                }
                if (!self->on_datagram(buf.data(), m)) break;
            }
            self->flush();
        }
    }

    void arm_timer() {
        if (closed_) return;
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
        // Setting the timer cancels the wait in timer_loop(), so it is left alone while the expiry
        // is unchanged.
        if (expiry == armed_) return;
        armed_ = expiry;
        // ngtcp2 has nothing to wait for.
        if (expiry == UINT64_MAX) {
            timer_.expires_at(asio::steady_timer::time_point::max());
        } else {
            timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
        }
    }

    static Task<void> timer_loop(std::shared_ptr<ConnectionImpl> self) {
        while (!self->closed_) {
            auto [ec] = co_await self->timer_.async_wait(use_tuple);
            if (self->closed_) break;
            if (ec) continue;  // moved to another expiry
            // This expiry is used up. Without the zero, arm_timer() would take an equal one for
            // already set.
            self->armed_ = 0;
            if (const int rv = ngtcp2_conn_handle_expiry(self->conn_, timestamp()); rv != 0) {
                self->fail(rv);
                break;
            }
            self->flush();
            // flush() returns before arming when a packet is held back. The loop would then wait
            // on a time already past, which completes at once, again and again.
            if (self->armed_ == 0) self->arm_timer();
        }
    }

    // Sending is posted, not done on the spot: callers may be inside an ngtcp2 callback, where
    // packets must not be written. It also lets several writes in a row share one flush.
    void schedule_flush() {
        if (flush_posted_ || closed_) return;
        flush_posted_ = true;
        asio::post(ex_, [self = self()] {
            // Cleared first, because flush() may itself post another round when its burst is used
            // up.
            self->flush_posted_ = false;
            self->flush();
        });
    }

    // False when the packet could not leave now (it is kept and sent once the socket is writable)
    // or the connection ended.
    bool send_packet(const std::uint8_t* data, std::size_t n) {
        error_code ec;
        socket_.send(asio::buffer(data, n), 0, ec);
        if (!ec) return true;
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            // data points into packet_ or a local copy, which will be reused or gone, so the
            // packet is copied. At most one is held, since flush() writes nothing while held_ is
            // filled.
            held_.assign(data, data + n);
            wait_writable();
            return false;
        }
        // Other errors concern this one packet, but this one says that there is no peer.
        if (ec == asio::error::connection_refused) {
            socket_failed(ec);
            return false;
        }
        return true;  // dropped: QUIC sends it again
    }

    void wait_writable() {
        socket_.async_wait(udp::socket::wait_write, [self = self()](error_code ec) {
            if (self->closed_) return;
            if (ec) {
                self->socket_failed(ec);
                return;
            }
            // Moved out so that held_ is empty: flush() needs that, and send_packet() may fill it
            // again from this same data if the socket is still full.
            auto packet = std::move(self->held_);
            self->held_.clear();
            if (!self->send_packet(packet.data(), packet.size())) return;
            self->flush();
        });
    }

    // Writes packets until ngtcp2 has nothing more to send now, streams in turn.
    void flush() {
        if (closed_ || !held_.empty()) return;
        const ngtcp2_tstamp ts = timestamp();
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const std::size_t size = std::min(max_packet, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
        // How many packets may leave in one go, at least one. A quantum of 65536 bytes with
        // packets of 1200 gives 54.
        const std::size_t burst = std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / size);
        std::size_t packets = 0;
        for (;;) {
            std::shared_ptr<StreamState> st;
            // Finds the next stream with something to send. Ids of finished or vanished streams
            // are removed here, as on_stream_close() does not search the queue. The chosen stream
            // stays in front until it is drained or blocked.
            while (!sendq_.empty()) {
                st = find(sendq_.front());
                if (st && st->has_pending()) break;
                if (st) st->queued = false;
                st.reset();
                sendq_.pop_front();
            }
            std::array<ngtcp2_vec, 16> vec{};
            std::size_t count = 0;
            // Lets ngtcp2 keep a packet open when there is room left, so that data of several
            // streams can share it.
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            // Without a stream, -1 makes ngtcp2 finish the open packet or write what it has of its
            // own, such as acknowledgements.
            std::int64_t id = -1;
            if (st) {
                bool all = false;
                id = st->id;
                count = st->pending(vec.data(), vec.size(), all);
                if (all && st->fin_wanted) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
            // Stays -1 when no stream data went in. Zero is a real result: an end of stream
            // without bytes.
            ngtcp2_ssize taken = -1;
            const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet_.data(), size, &taken, flags, id,
                                                     vec.data(), count, ts);
            // Has to come before the tests of n: with NGTCP2_ERR_WRITE_MORE the result is negative
            // although the bytes were taken, and they would be handed over twice.
            if (st && taken >= 0) {
                st->sent += std::uint64_t(taken);
                // The end goes out only with the last byte: if 1100 of 3000 bytes were taken, it
                // is asked for again next time.
                if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->written) st->fin_sent = true;
            }
            if (n < 0) {
                // The packet is still being built in packet_, so the next call must follow with
                // the same buffer, before anything is sent.
                if (n == NGTCP2_ERR_WRITE_MORE) continue;
                if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                    n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                    // Sent again once the peer raises the stream's window (or never, if it is gone).
                    st->queued = false;
                    sendq_.pop_front();
                    continue;
                }
                fail(int(n));
                return;
            }
            // Nothing to send, or congestion control and pacing hold it back. Waiting streams stay
            // in sendq_ for the flush after the next datagram or timer.
            if (n == 0) break;
            if (!send_packet(packet_.data(), std::size_t(n))) return;
            if (++packets >= burst) {
                // The rest after whatever has arrived meanwhile.
                schedule_flush();
                break;
            }
        }
        // Tells the pacer when this burst left. It can move the next expiry, so the timer is armed
        // afterwards.
        ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        arm_timer();
    }

    // ngtcp2's callbacks. They change only our bookkeeping (and the windows); writing waits for
    // the next flush.
    static int on_handshake_completed(ngtcp2_conn*, void* user_data) {
        auto* self = of(user_data);
        self->handshake_done_ = true;
        self->handshake_signal_.notify();
        return 0;
    }

    static int on_stream_open(ngtcp2_conn* conn, std::int64_t id, void* user_data) {
        auto* self = of(user_data);
        // The stream may already be known if its data was seen first; a second state would hide
        // the first one from its reader.
        if (!ngtcp2_conn_is_local_stream(conn, id) && !self->find(id)) self->remote_stream(id);
        return 0;
    }

    static int on_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                              std::size_t len, void* user_data, void*) {
        auto* self = of(user_data);
        // Frames without bytes, such as a bare end of stream, are not counted.
        if (len && !self->count_frame(len)) return NGTCP2_ERR_CALLBACK_FAILURE;
        auto st = self->find(id);
        if (!st && !ngtcp2_conn_is_local_stream(conn, id)) st = self->remote_stream(id);
        if (!st || st->dropped || st->recv_reset) {
            // Nobody reads it: its window goes back at once.
            ngtcp2_conn_extend_max_stream_offset(conn, id, len);
            ngtcp2_conn_extend_max_offset(conn, len);
        } else if (len) {
            // The window is not given back here but in read_some(), through consumed(). A slow
            // reader thereby stops the peer, and the inbox cannot outgrow the stream's window.
            st->inbox.append(data, len);
        }
        if (st && (flags & NGTCP2_STREAM_DATA_FLAG_FIN)) st->remote_fin = true;
        if (st) st->readable.notify();
        return 0;
    }

    // Every frame costs its handling, whatever it carries: a peer whose frames of data are tiny on
    // the whole (fewer than tiny_frame bytes each, counted over flood_window of them) is refused.
    bool count_frame(std::size_t len) {
        ++frames_;
        frame_bytes_ += len;
        if (frames_ < flood_window) return true;
        // The blocks do not overlap. 4096 frames of 15 bytes bring 61440 and are refused; 4000
        // frames of 1 byte with 96 of 1000 bring 100000 and pass, so a few small frames among
        // large ones do no harm.
        const bool fair = frame_bytes_ >= flood_window * tiny_frame;
        frames_ = frame_bytes_ = 0;
        if (!fair) failure_ = Error(quic_error::tiny_frames);
        return fair;
    }

    static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user_data, void*) {
        if (auto st = of(user_data)->find(id)) {
            // offset + len is the end of the acknowledged range. Freed chunks lower unacked(), on
            // which write() may be waiting.
            st->acked(offset + len);
            st->writable.notify();
        }
        return 0;
    }

    static int on_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data, void*) {
        auto* self = of(user_data);
        // The peer's finished stream makes room for a new one; without this it could open no more
        // than max_peer_streams over the life of the connection.
        if (!ngtcp2_conn_is_local_stream(conn, id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        auto st = self->find(id);
        if (!st) return 0;
        st->closed = true;
        // Closed before the peer's end was seen means the data is cut short, so the reader gets an
        // error and not a plain end. If the end was seen, bytes in the inbox can still be read.
        if (!st->remote_fin) st->recv_reset = true;
        if (!st->fin_sent) st->send_reset = true;
        st->readable.notify();
        st->writable.notify();
        // The local pointer, and a QuicStream if there is one, keep the state alive after this.
        self->streams_.erase(id);
        std::erase(self->incoming_, st);
        return 0;
    }

    static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user_data, void*) {
        auto* self = of(user_data);
        if (auto st = self->find(id)) {
            st->recv_reset = true;
            // Unread bytes are lost with the reset, but their share of the connection's window has
            // to go back.
            self->discard(*st);
            st->readable.notify();
        }
        return 0;
    }

    static int on_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
        if (auto st = of(user_data)->find(id)) {
            st->send_reset = true;
            st->writable.notify();
        }
        return 0;
    }

    static int on_streams_extended(ngtcp2_conn*, std::uint64_t, void* user_data) {
        of(user_data)->streams_signal_.notify();
        return 0;
    }

    static int on_stream_window(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
        auto* self = of(user_data);
        // flush() took the stream out of the queue when its window was full; this puts it back. It
        // is safe within a callback because it only posts a flush.
        if (auto st = self->find(id)) self->queue(*st);
        return 0;
    }

    static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
        (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    }

    static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
        // A guessable id or token would be worse than none, so failing random bytes end the
        // connection.
        if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
        cid->datalen = len;
        if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
        return 0;
    }

    // ngtcp2's GnuTLS code has just the session and comes to the connection through this. conn_ is
    // read at the time of the call, because the reference is set up before conn_ exists.
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return of(ref->user_data)->conn_; }

    // GnuTLS's own chain check would refuse the libp2p extension (critical and unknown to it), and
    // there is no chain to a root anyway: what the certificate must prove is the host key.
    static int verify_peer(gnutls_session_t session) {
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
        auto* self = of(ref->user_data);
        unsigned count = 0;
        const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
        std::vector<Bytes> chain;
        // certs is null when the peer sent none; the chain then stays empty and verify_chain()
        // decides.
        for (unsigned i = 0; certs && i < count; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
        auto key = tls::verify_chain(chain);
        if (!key) {
            self->failure_ = key.error();
            return GNUTLS_E_CERTIFICATE_ERROR;
        }
        // Without an expected id, whichever key the certificate proves is accepted, and the caller
        // can learn it from remote_key().
        if (self->expected_ && !self->expected_->matches(*key)) {
            self->failure_ = Error(quic_error::peer_id_mismatch, {self->expected_->to_string(),
                                                                  crypto::PeerId::from_public_key(*key).to_string()});
            return GNUTLS_E_CERTIFICATE_ERROR;
        }
        // Set only after both checks; handshake() takes a missing key as a failure.
        self->remote_key_ = std::move(*key);
        return 0;
    }

    friend class QuicStream;

    asio::any_io_executor ex_;
    udp::socket socket_;
    asio::steady_timer timer_;
    Options options_;
    std::optional<crypto::PeerId> expected_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    gnutls_certificate_credentials_t cred_ = nullptr;
    // The TLS session keeps a pointer to this, so it has to stay at one address as long as the
    // session.
    ngtcp2_crypto_conn_ref conn_ref_{};
    ngtcp2_path_storage ps_{};
    udp::endpoint local_, remote_;
    // Where flush() builds a packet, possibly over several calls to ngtcp2.
    std::array<std::uint8_t, max_packet> packet_{};
    Bytes held_;  // a packet the socket could not take yet
    std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    std::deque<std::shared_ptr<StreamState>> incoming_;
    // Streams waiting to send, by id, so that an entry may outlast its stream.
    std::deque<std::int64_t> sendq_;
    std::optional<crypto::PublicKey> remote_key_;
    std::optional<Error> failure_;  // what we found wrong with the peer
    std::size_t frames_ = 0, frame_bytes_ = 0;  // frames of data since the last count, and their bytes
    // Expiry the timer is set to; 0 when it has to be set anew.
    ngtcp2_tstamp armed_ = 0;
    bool flush_posted_ = false;
    bool handshake_done_ = false;
    bool closed_ = false;
    error_code reason_ = quic_error::connection_closed;
    std::string text_;
    Signal handshake_signal_;
    Signal accept_signal_;
    Signal streams_signal_;
};

// Prepares everything without sending a packet. It may fail at any step and leaves the cleanup to
// the destructor, so after an error the object can only be dropped.
Result<void> ConnectionImpl::setup(udp::endpoint remote, const tls::Certificate& ours,
                                       std::optional<crypto::PeerId> expected) {
    expected_ = std::move(expected);
    remote_ = remote;
    error_code ec;
    socket_.open(remote.protocol(), ec);
    // For UDP this sends nothing. It fixes the peer's address, so packets from elsewhere are not
    // delivered and a refused port is reported as an error.
    if (!ec) socket_.connect(remote, ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) return std::unexpected(ec);
    // Asks for 4 MiB each way. The system may refuse; that is no reason to give up, and the call
    // to local_endpoint() overwrites ec.
    socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    socket_.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    local_ = socket_.local_endpoint(ec);
    if (ec) return std::unexpected(ec);
    ngtcp2_path_storage_init(&ps_, local_.data(), socklen_t(local_.size()), remote_.data(), socklen_t(remote_.size()),
                             nullptr);

    auto gnutls_failed = [](int rv) { return std::unexpected(Error(quic_error::tls_setup, {gnutls_strerror(rv)})); };
    if (int rv = gnutls_certificate_allocate_credentials(&cred_); rv != 0) return gnutls_failed(rv);
    const gnutls_datum_t cert{const_cast<unsigned char*>(ours.der.data()), unsigned(ours.der.size())};
    const gnutls_datum_t key{const_cast<unsigned char*>(ours.private_key.data()), unsigned(ours.private_key.size())};
    if (int rv = gnutls_certificate_set_x509_key_mem2(cred_, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, 0); rv < 0)
        return gnutls_failed(rv);
    gnutls_certificate_set_verify_function(cred_, verify_peer);
    if (int rv = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) return gnutls_failed(rv);
    if (int rv = gnutls_priority_set_direct(tls_, gnutls_priority, nullptr); rv != 0) return gnutls_failed(rv);
    if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) return std::unexpected(Error(quic_error::tls_setup, {"setup failed"}));
    conn_ref_.get_conn = get_conn;
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(tls_, &conn_ref_);
    if (int rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_); rv != 0) return gnutls_failed(rv);
    const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(tls::alpn.data())),
                              unsigned(tls::alpn.size())};
    // Mandatory: the handshake fails if the peer does not agree on this protocol.
    if (int rv = gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv != 0) return gnutls_failed(rv);

    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = on_rand;
    cb.get_new_connection_id = on_new_connection_id;
    cb.handshake_completed = on_handshake_completed;
    cb.stream_open = on_stream_open;
    cb.recv_stream_data = on_stream_data;
    cb.acked_stream_data_offset = on_acked;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.stream_stop_sending = on_stop_sending;
    cb.extend_max_local_streams_bidi = on_streams_extended;
    cb.extend_max_stream_data = on_stream_window;

    ngtcp2_cid dcid, scid;
    dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
    scid.datalen = 8;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
        gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0)
        return std::unexpected(quic_error::no_random_bytes);

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // Must be on the same clock as the times passed later.
    settings.initial_ts = timestamp();
    settings.handshake_timeout = ticks(options_.handshake_timeout);
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // First window for streams we open; the next line is for those the peer opens. consumed()
    // moves them on by what was read, so about this much can be unread per stream.
    params.initial_max_stream_data_bidi_local = options_.stream_window;
    params.initial_max_stream_data_bidi_remote = options_.stream_window;
    // Only two-way streams are used; with zero here and in the stream count the peer may not open
    // one-way ones.
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = options_.connection_window;
    params.initial_max_streams_bidi = options_.max_peer_streams;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = ticks(options_.idle_timeout);
    // The raw this comes back as user_data in the callbacks. It stays valid because the destructor
    // deletes conn_.
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &ps_.path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                        nullptr, this);
        rv != 0)
        return std::unexpected(Error(quic_error::library, {ngtcp2_strerror(rv)}));
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    // Keeps a quiet connection up as long as it is shorter than the idle timeout of both sides.
    ngtcp2_conn_set_keep_alive_timeout(conn_, ticks(options_.keep_alive));
    return {};
}

Task<Result<void>> ConnectionImpl::handshake() {
    // Both loops have to run before the first packet is answered. self() needs an owning
    // shared_ptr, which is why this is not done in the constructor.
    asio::co_spawn(ex_, read_loop(self()), asio::detached);
    asio::co_spawn(ex_, timer_loop(self()), asio::detached);
    // Sends the client's first packet and arms the timer, including the handshake timeout.
    flush();
    while (!handshake_done_ && !closed_) co_await handshake_signal_.wait();
    if (!closed_ && !remote_key_) {
        // The peer finished without a certificate for us to check.
        failure_ = Error(tls::tls_error::no_certificate);
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, GNUTLS_A_CERTIFICATE_REQUIRED, nullptr, 0);
        send_close(cc);
        shut(quic_error::protocol_error, failure_->message());
    }
    if (closed_) {
        // A wrong peer id is returned as it is, so that callers can test for it; other causes are
        // wrapped in quic_error::handshake.
        if (failure_ && *failure_ == quic_error::peer_id_mismatch) co_return std::unexpected(*failure_);
        if (failure_) co_return std::unexpected(Error(quic_error::handshake, {}, *failure_));
        co_return std::unexpected(Error(quic_error::handshake, {text_}));
    }
    co_return Result<void>{};
}

QuicStream::~QuicStream() {
    // From now on on_stream_data() gives the window back at once and keeps nothing.
    st_->dropped = true;
    // A stream dropped before we closed it is reset; one we closed keeps its data flowing out, and
    // the peer is asked to stop sending on it.
    if (!st_->fin_wanted && !st_->send_reset) {
        conn_->reset_stream(*st_);
    } else {
        conn_->stop_reading(*st_);
    }
}

Task<Result<std::size_t>> QuicStream::read_some(std::span<std::uint8_t> buf) {
    while (st_->inbox.size() == 0 && !st_->remote_fin && !st_->recv_reset && !conn_->closed()) co_await st_->readable.wait();
    // Bytes already received go to the reader before the peer's end of stream; a reset discards
    // them.
    if (st_->inbox.size() > 0 && !st_->recv_reset) {
        const std::size_t n = st_->inbox.take(buf);
        conn_->consumed(*st_, n);
        co_return n;
    }
    if (conn_->closed() && !st_->remote_fin) co_return std::unexpected(conn_->reason());
    if (st_->recv_reset) co_return std::unexpected(quic_error::stream_reset);
    // Reached only with the inbox empty and the peer's end received, so eof means that the stream
    // is complete.
    co_return std::unexpected(asio::error::eof);
}

// Returns once the data is copied to the outbox, not when it is sent or acknowledged. The limit is
// checked before adding, so one large write can pass it; the next write then waits until
// acknowledgements bring it back to 1 MiB or less.
Task<Result<void>> QuicStream::write(ByteView data) {
    while (!st_->send_reset && !conn_->closed() && st_->unacked() > send_high_water) co_await st_->writable.wait();
    if (conn_->closed()) co_return std::unexpected(conn_->reason());
    if (st_->send_reset) co_return std::unexpected(quic_error::stream_reset);
    if (st_->fin_wanted) co_return std::unexpected(asio::error::broken_pipe);
    if (data.empty()) co_return Result<void>{};
    // One chunk per write, kept apart from earlier ones so that the memory ngtcp2 refers to does
    // not move.
    st_->outbox.emplace_back(data.begin(), data.end());
    st_->written += data.size();
    conn_->queue(*st_);
    co_return Result<void>{};
}

Task<void> QuicStream::close() {
    if (st_->fin_wanted || st_->send_reset || conn_->closed()) co_return;
    // Only marks the end and does not wait: bytes in the outbox go out first, and later writes get
    // broken_pipe. Reading goes on as before.
    st_->fin_wanted = true;
    conn_->queue(*st_);
}

void QuicStream::reset() { conn_->reset_stream(*st_); }

asio::any_io_executor QuicStream::get_executor() { return conn_->get_executor(); }

}  // namespace

Task<Result<std::shared_ptr<Connection>>> dial(asio::any_io_executor ex, asio::ip::udp::endpoint remote,
                                                   const tls::Certificate& ours,
                                                   std::optional<crypto::PeerId> expected, Options options) {
    // Shared from the start, as the loops take their own pointers. If setup() fails, this one is
    // the last and the destructor frees what was made.
    auto c = std::make_shared<ConnectionImpl>(ex, options);
    if (auto r = c->setup(remote, ours, std::move(expected)); !r) co_return std::unexpected(Error(quic_error::setup, {}, r.error()));
    // On an error the connection is already shut, so the loops end by themselves and nothing has
    // to be closed here.
    if (auto r = co_await c->handshake(); !r) co_return std::unexpected(r.error());
    co_return std::static_pointer_cast<Connection>(c);
}

}  // namespace p2p::quic
