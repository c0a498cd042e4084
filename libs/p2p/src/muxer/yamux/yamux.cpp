/*
 * Carries many streams over one connection. A read loop takes frames off the connection and
 * applies them to the state of their stream; all outgoing frames go into one outbox, which a write
 * loop empties, so frames cannot interleave. Streams and session share StreamState objects and
 * wake each other through signals, and each waiter tests its condition again after waking. No lock
 * guards this state, so calls and loops must not run in parallel. Windows limit what each side may
 * send, and separate totals limit what is buffered and queued.
 */
#include "p2p/muxer/yamux/yamux.hpp"

#include "p2p/transport/signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <random>

namespace p2p::yamux {

const boost::system::error_category& yamux_error_category() {
    // An error_code keeps a pointer to its category, hence one static object for the whole
    // program.
    static const detail::TableCategory cat(
        "yamux", {"connection closed", "stream reset", "yamux protocol error", "yamux receive window exceeded",
                  "too many streams", "connection going away"});
    return cat;
}

namespace {
// A failed wait comes back as a value instead of an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

enum FrameType : std::uint8_t { type_data = 0, type_window = 1, type_ping = 2, type_go_away = 3 };
enum Flags : std::uint16_t { flag_syn = 1, flag_ack = 2, flag_fin = 4, flag_rst = 8 };
constexpr std::size_t header_size = 12;
// One yamux frame fits one Noise frame (65,535 bytes less the 16-byte tag).
constexpr std::size_t max_frame_payload = 65519 - header_size;
constexpr std::size_t max_inbound_streams = 512;
constexpr std::size_t skip_buffer = 16 * 1024;

// The meaning of length depends on the type: payload size for data, credit added for a window
// frame, the echoed value for a ping, a reason code for go-away. Only data frames are followed by
// a payload.
struct Header {
    std::uint8_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t stream_id = 0;
    std::uint32_t length = 0;
};

void put_header(Bytes& out, const Header& h) {
    // The version byte; read_loop refuses anything but 0 in its place. The numbers after it are
    // big-endian.
    out.push_back(0);
    out.push_back(h.type);
    out.push_back(std::uint8_t(h.flags >> 8));
    out.push_back(std::uint8_t(h.flags));
    for (int i = 3; i >= 0; --i) out.push_back(std::uint8_t(h.stream_id >> (8 * i)));
    for (int i = 3; i >= 0; --i) out.push_back(std::uint8_t(h.length >> (8 * i)));
}

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// What session and stream handle both know of one stream. It is shared, so it outlives its entry
// in the session's map for as long as a handle or a running frame uses it.
struct StreamState {
    explicit StreamState(asio::any_io_executor ex, std::uint32_t id_) : id(id_), readable(ex), writable(ex) {}
    std::uint32_t id;
    std::deque<std::uint8_t> inbox;
    std::uint32_t recv_window = initial_window;  // what the remote may still send
    std::uint32_t consumed = 0;                   // read by us, not yet granted back
    // What we may still send: write lowers it, window frames from the remote raise it.
    std::uint32_t send_window = initial_window;
    bool remote_fin = false;
    bool local_fin = false;
    bool reset = false;
    bool acked = false;  // the first frame we send for a stream the remote opened carries ACK
    Signal readable;
    Signal writable;
};

class SessionImpl;

// The caller's handle on a stream. It holds the session too, so a session lives at least as long
// as its handles.
class YamuxStream final : public Stream {
public:
    YamuxStream(std::shared_ptr<SessionImpl> s, std::shared_ptr<StreamState> st)
        : session_(std::move(s)), st_(std::move(st)) {}
    ~YamuxStream() override;
    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
    Task<Result<void>> write(ByteView data) override;
    Task<void> close() override;
    void reset() override;
    asio::any_io_executor get_executor() override;

private:
    std::shared_ptr<SessionImpl> session_;
    std::shared_ptr<StreamState> st_;
};

class SessionImpl final : public Session {
public:
    // Clients number their streams 1, 3, 5 and servers 2, 4, 6. next_id_ keeps its parity for
    // good, and on_frame uses it to tell whose ids are whose.
    SessionImpl(StreamPtr conn, bool is_client)
        : conn_(std::move(conn)),
          ex_(conn_->get_executor()),
          next_id_(is_client ? 1 : 2),
          write_signal_(ex_),
          accept_signal_(ex_),
          ping_signal_(ex_) {}

    void start() override {
        // The session must already be owned by a shared_ptr. Both loops hold a reference, so it
        // stays alive until they end, even if the caller lets go.
        auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
        asio::co_spawn(ex_, [self]() -> Task<void> { co_await self->read_loop(); }, asio::detached);
        asio::co_spawn(ex_, [self]() -> Task<void> { co_await self->write_loop(); }, asio::detached);
    }

    Task<Result<StreamPtr>> open_stream() override {
        if (closed_) co_return std::unexpected(reason_);
        if (remote_went_away_) co_return std::unexpected(yamux_error::went_away);
        const auto id = next_id_;
        next_id_ += 2;
        auto st = std::make_shared<StreamState>(ex_, id);
        // The opener sends SYN and owes no ACK, so first_flags must give 0 for this stream.
        st->acked = true;
        streams_[id] = st;
        // The SYN travels on a window update, so the remote learns of the stream before any data.
        // Nothing waits for its answer: a refusal shows later as a reset.
        send_window_update(*st, flag_syn);
        co_return std::make_unique<YamuxStream>(self(), st);
    }

    Task<Result<StreamPtr>> accept_stream() override {
        while (accepted_.empty() && !closed_) co_await accept_signal_.wait();
        if (!accepted_.empty()) {
            auto st = std::move(accepted_.front());
            accepted_.pop_front();
            co_return std::make_unique<YamuxStream>(self(), std::move(st));
        }
        co_return std::unexpected(reason_);
    }

    Task<Result<std::chrono::nanoseconds>> ping() override {
        if (closed_) co_return std::unexpected(reason_);
        const auto opaque = ++ping_counter_;
        const auto start = std::chrono::steady_clock::now();
        // Listed before any answer can come in: on_frame ignores answers whose value is not in
        // this list.
        pings_out_.push_back(opaque);
        queue_frame({type_ping, flag_syn, 0, opaque}, {});
        while (!closed_ && !(std::ranges::find(ping_answers_, opaque) != ping_answers_.end())) co_await ping_signal_.wait();
        std::erase(ping_answers_, opaque);
        std::erase(pings_out_, opaque);
        if (closed_) co_return std::unexpected(reason_);
        co_return std::chrono::steady_clock::now() - start;
    }

    Task<void> close() override {
        if (closed_) co_return;
        // Code 0 is a normal end; fail_protocol sends 1.
        queue_frame({type_go_away, 0, 0, 0}, {});
        closing_ = true;
        write_signal_.notify();
        // The write loop sends what is queued, then ends the connection; a peer that reads
        // nothing more gets a second to take it.
        give_up_after(std::chrono::seconds(1), yamux_error::session_closed);
        while (!closed_) co_await accept_signal_.wait();
    }

    bool is_closed() const override { return closed_; }
    error_code close_reason() const override { return closed_ ? reason_ : error_code{}; }
    asio::any_io_executor get_executor() override { return ex_; }

    // Stream side.
    void queue_frame(Header h, ByteView payload) {
        if (closed_) return;
        Outgoing out;
        // The kind decides which limit applies: data is held back by congested(), pongs by their
        // number, and control frames by the byte total that read_loop checks.
        out.kind = h.type == type_data && !payload.empty() ? Outgoing::data
                   : h.type == type_ping && (h.flags & flag_ack) ? Outgoing::pong
                                                                  : Outgoing::control;
        out.frame.reserve(header_size + payload.size());
        // Callers pass 0 as the length of a data frame; it is filled in from the payload here.
        h.length = h.type == type_data ? std::uint32_t(payload.size()) : h.length;
        put_header(out.frame, h);
        out.frame.insert(out.frame.end(), payload.begin(), payload.end());
        out_bytes_ += out.frame.size();
        if (out.kind == Outgoing::pong) ++queued_pongs_;
        if (out.kind == Outgoing::control) control_bytes_ += out.frame.size();
        outbox_.push_back(std::move(out));
        write_signal_.notify();
    }

    // Data that arrived for a stream, kept until it is read while the connection's total allows.
    void buffer(StreamState& st, Bytes body) {
        // Data after a reset or FIN is dropped before it is counted, so buffered_ stays equal to
        // what lies in the inboxes.
        if (st.reset || st.remote_fin) return;
        // Only this stream is given up; the connection goes on. A waiting reader is woken by
        // on_frame after the return, and on_frame's own reference keeps st alive past forget.
        if (buffered_ + body.size() > max_buffered) {
            queue_frame({type_window, flag_rst, st.id, 0}, {});
            st.reset = true;
            discard(st);
            st.writable.notify();
            forget(st);
            return;
        }
        buffered_ += body.size();
        st.inbox.insert(st.inbox.end(), body.begin(), body.end());
    }

    // Unread data of a stream that nobody will read.
    void discard(StreamState& st) {
        // Counted before the clear, which would make the size 0.
        buffered_ -= st.inbox.size();
        st.inbox.clear();
        st.inbox.shrink_to_fit();
    }

    std::uint16_t first_flags(StreamState& st) {
        if (st.acked) return 0;
        // Marks the ACK as sent, so one frame alone carries it.
        st.acked = true;
        return flag_ack;
    }

    void send_window_update(StreamState& st, std::uint16_t flags) {
        // The first frame also raises the window from the default to ours.
        std::uint32_t delta = 0;
        if (flags & (flag_syn | flag_ack)) {
            delta = receive_window - initial_window;
            // Raised together with the frame that announces it, so recv_window is never below what
            // the remote has been told it may send.
            st.recv_window = receive_window;
        }
        queue_frame({type_window, flags, st.id, delta}, {});
    }

    void on_consumed(StreamState& st, std::size_t n) {
        buffered_ -= n;
        st.consumed += std::uint32_t(n);
        // Credit is given back in lots of at least half a window, so small reads do not cost a
        // frame each. While a stream is open, recv_window, consumed and the unread inbox add up to
        // receive_window. A stream that ended gets no more credit.
        if (st.reset || st.remote_fin || st.consumed < receive_window / 2) return;
        queue_frame({type_window, first_flags(st), st.id, st.consumed}, {});
        st.recv_window += st.consumed;
        st.consumed = 0;
    }

    bool closed() const { return closed_; }
    error_code reason() const { return reason_; }
    // Bytes queued but not yet written: writers wait while it is large.
    bool congested() const { return out_bytes_ > 4 * 1024 * 1024; }
    Task<void> wait_writable(StreamState& st) {
        // The write loop wakes the listed writers once the outbox has drained. The list holds
        // plain pointers, so the entry must go as soon as the wait ends.
        waiting_writers_.push_back(&st);
        co_await st.writable.wait();
        std::erase(waiting_writers_, &st);
    }

    void forget(StreamState& st) {
        // A stream closed in one direction stays, because the other may still carry data. Once
        // erased, late frames for its id go to skip.
        if ((st.local_fin && st.remote_fin) || st.reset) streams_.erase(st.id);
    }

private:
    std::shared_ptr<SessionImpl> self() { return std::static_pointer_cast<SessionImpl>(shared_from_this()); }

    void shut(error_code why) {
        // Only the first call takes effect, so its reason is the one that stays.
        if (closed_) return;
        closed_ = true;
        reason_ = why;
        for (auto& [id, st] : streams_) {
            // Ends waiting reads and writes. Bytes already in an inbox can still be read, after
            // which the reader gets the session's reason.
            st->reset = true;
            st->readable.notify();
            st->writable.notify();
        }
        streams_.clear();
        accepted_.clear();
        outbox_.clear();
        accept_signal_.notify();
        ping_signal_.notify();
        write_signal_.notify();
        conn_->reset();
    }

    Task<void> write_loop() {
        auto self_keep = self();
        while (!closed_) {
            if (outbox_.empty()) {
                // An empty outbox while closing means that everything queued, the go-away
                // included, has been written.
                if (closing_) {
                    shut(yamux_error::session_closed);
                    break;
                }
                co_await write_signal_.wait();
                continue;
            }
            // Several small frames go out in one write.
            Bytes batch;
            // The size is tested before a frame is added, so a batch may pass 256 KiB by part of
            // one frame.
            while (!outbox_.empty() && batch.size() < 256 * 1024) {
                auto& f = outbox_.front();
                batch.insert(batch.end(), f.frame.begin(), f.frame.end());
                // The totals drop as frames move into the batch, before the write is done. When
                // the peer stops reading, the write stays pending and the totals climb with the
                // frames queued behind it.
                out_bytes_ -= f.frame.size();
                if (f.kind == Outgoing::pong) --queued_pongs_;
                if (f.kind == Outgoing::control) control_bytes_ -= f.frame.size();
                outbox_.pop_front();
            }
            auto w = co_await conn_->write(batch);
            if (!w) {
                shut(w.error().code());
                break;
            }
            // The loop runs over a copy, since a woken writer takes itself off the list.
            if (!congested())
                for (auto* st : std::vector(waiting_writers_)) st->writable.notify();
        }
    }

    Task<void> read_loop() {
        auto self_keep = self();
        std::array<std::uint8_t, header_size> raw{};
        while (!closed_) {
            auto r = co_await read_exact(*conn_, raw);
            if (!r) {
                // End of file counts as a normal close.
                shut(r.error() == asio::error::eof ? error_code(yamux_error::session_closed) : r.error().code());
                break;
            }
            if (raw[0] != 0 || raw[1] > type_go_away) {
                fail_protocol(yamux_error::protocol_error);
                break;
            }
            Header h{raw[1], std::uint16_t(raw[2] << 8 | raw[3]), be32(&raw[4]), be32(&raw[8])};
            // Awaited to the end: on_frame must take the payload off the connection before the
            // next header can be read.
            if (auto e = co_await on_frame(h); e) {
                fail_protocol(e);
                break;
            }
            // Stops a peer that keeps causing control frames, such as resets, without reading
            // them.
            if (control_bytes_ > max_control_backlog) {
                fail_protocol(yamux_error::protocol_error);
                break;
            }
        }
    }

    void fail_protocol(error_code e) {
        queue_frame({type_go_away, 0, 0, 1}, {});
        // Give the go-away a chance to leave before the socket closes.
        closing_ = true;
        reason_ = e;
        write_signal_.notify();
        give_up_after(std::chrono::milliseconds(100), e);
    }

    void give_up_after(std::chrono::milliseconds d, error_code why) {
        // The write loop normally shuts the session once the outbox is empty. This timer covers a
        // write that hangs; if the session is already shut, its call does nothing.
        asio::co_spawn(ex_, shut_later(self(), d, why), asio::detached);
    }

    static Task<void> shut_later(std::shared_ptr<SessionImpl> self, std::chrono::milliseconds d, error_code why) {
        asio::steady_timer t(self->ex_, d);
        co_await t.async_wait(use_tuple);
        self->shut(why);
    }

    // An error returned from here ends the whole connection. Trouble with a single stream is
    // answered with RST and counts as success.
    Task<error_code> on_frame(const Header& h) {
        switch (h.type) {
            case type_ping:
                // Answers past the bound are dropped: the peer is not reading them anyway.
                if (h.flags & flag_syn) {
                    // The answer repeats the value it was sent, so the other side can match it to
                    // its ping.
                    if (queued_pongs_ < max_queued_pongs) queue_frame({type_ping, flag_ack, 0, h.length}, {});
                } else if ((h.flags & flag_ack) && std::ranges::find(pings_out_, h.length) != pings_out_.end()) {
                    ping_answers_.push_back(h.length);
                    ping_signal_.notify();
                }
                co_return error_code{};
            case type_go_away:
                // Open streams go on; only open_stream refuses from now on.
                remote_went_away_ = true;
                co_return error_code{};
            default:
                break;
        }
        std::shared_ptr<StreamState> st;
        if (h.flags & flag_syn) {
            // A new id must be unused, not 0 and of the remote's parity: a client's own ids are
            // odd, so there the remote's must be even.
            if (streams_.contains(h.stream_id) || h.stream_id == 0 || (h.stream_id % 2) == (next_id_ % 2))
                co_return yamux_error::protocol_error;
            // The count includes the streams we opened. The refused stream's data must still be
            // read, or it would be taken for the next header.
            if (streams_.size() >= max_inbound_streams || closing_) {
                queue_frame({type_window, flag_rst, h.stream_id, 0}, {});
                co_return co_await skip(h);
            }
            st = std::make_shared<StreamState>(ex_, h.stream_id);
            streams_[h.stream_id] = st;
            // Comes before the payload is checked below, so data sent along with the SYN is
            // measured against the raised window.
            send_window_update(*st, first_flags(*st));
            accepted_.push_back(st);
            accept_signal_.notify();
        } else if (auto it = streams_.find(h.stream_id); it != streams_.end()) {
            st = it->second;
        } else {
            // A frame for a stream we already forgot (reset, or closed both ways): drop its data.
            co_return co_await skip(h);
        }
        // A SYN frame comes through here as well: the credit or data it carries counts for the new
        // stream.
        if (h.type == type_window) {
            st->send_window += h.length;
            st->writable.notify();
        } else {
            // Checked before the buffer is made, so a length from the wire cannot ask for more
            // memory than the window allows.
            if (h.length > st->recv_window) co_return yamux_error::window_exceeded;
            Bytes body(h.length);
            if (auto r = co_await read_exact(*conn_, body); !r) co_return r.error().code();
            st->recv_window -= h.length;
            buffer(*st, std::move(body));
        }
        // Set after the payload is stored: buffer drops data for a stream with remote_fin, which
        // would lose the bytes that came with the FIN.
        if (h.flags & flag_fin) st->remote_fin = true;
        if (h.flags & flag_rst) {
            st->reset = true;
            st->writable.notify();
        }
        st->readable.notify();
        if (h.flags & (flag_fin | flag_rst)) forget(*st);
        co_return error_code{};
    }

    // The data of a frame nobody reads, read through a small buffer: a peer's frame may be as
    // large as the window, and holding it whole would be for nothing.
    Task<error_code> skip(const Header& h) {
        // Other frame types use length as a value, with no bytes behind it.
        if (h.type != type_data || h.length == 0) co_return error_code{};
        if (h.length > receive_window) co_return yamux_error::window_exceeded;
        std::array<std::uint8_t, skip_buffer> sink{};
        for (std::size_t left = h.length; left > 0;) {
            const auto piece = std::span(sink).first(std::min(left, sink.size()));
            if (auto r = co_await read_exact(*conn_, piece); !r) co_return r.error().code();
            left -= piece.size();
        }
        co_return error_code{};
    }

    // Frames are read from and written to this connection, each direction by its own loop.
    StreamPtr conn_;
    asio::any_io_executor ex_;
    std::uint32_t next_id_;
    // The streams of both sides by id, until forget or shut removes them.
    std::map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
    // Streams opened by the remote and not yet handed out by accept_stream.
    std::deque<std::shared_ptr<StreamState>> accepted_;
    struct Outgoing {
        enum Kind { data, pong, control } kind = control;
        Bytes frame;
    };
    std::deque<Outgoing> outbox_;
    // Total size of the frames in the outbox; congested() compares it with 4 MiB.
    std::size_t out_bytes_ = 0;
    std::size_t queued_pongs_ = 0;
    std::size_t control_bytes_ = 0;
    std::size_t buffered_ = 0;                 // unread bytes in the streams' inboxes
    std::vector<std::uint32_t> pings_out_;     // our pings not yet answered
    std::vector<StreamState*> waiting_writers_;
    std::vector<std::uint32_t> ping_answers_;
    std::uint32_t ping_counter_ = std::random_device{}();
    Signal write_signal_;
    // Also wakes close(), which waits on it for the shutdown.
    Signal accept_signal_;
    Signal ping_signal_;
    bool closed_ = false;
    // The outbox is still being sent, but new streams from the remote are refused; closed_ marks
    // the end of both.
    bool closing_ = false;
    bool remote_went_away_ = false;
    error_code reason_ = yamux_error::session_closed;
};

YamuxStream::~YamuxStream() {
    // Gives the unread bytes back to the connection's total, which would otherwise stay charged
    // for them.
    session_->discard(*st_);
    // A stream dropped before we closed it is reset; one we closed keeps its data flowing out, and
    // whatever the remote still sends on it is discarded.
    if (!st_->local_fin) {
        reset();
    } else if (!st_->reset) {
        // Set without sending RST: the remote must still receive what is queued, and forget now
        // drops the stream although its FIN has not come.
        st_->reset = true;
        session_->forget(*st_);
    }
}

Task<Result<std::size_t>> YamuxStream::read_some(std::span<std::uint8_t> buf) {
    while (st_->inbox.empty() && !st_->remote_fin && !st_->reset) co_await st_->readable.wait();
    // Buffered data comes before reset and end of stream, so what arrived earlier is not lost.
    if (!st_->inbox.empty()) {
        const auto n = std::min(buf.size(), st_->inbox.size());
        std::copy_n(st_->inbox.begin(), n, buf.begin());
        st_->inbox.erase(st_->inbox.begin(), st_->inbox.begin() + std::ptrdiff_t(n));
        // May queue a window update that lets the remote send more.
        session_->on_consumed(*st_, n);
        co_return n;
    }
    if (st_->reset) co_return std::unexpected(session_->closed() ? session_->reason() : yamux_error::stream_reset);
    // Only the remote's FIN leads here, with the inbox read empty.
    co_return std::unexpected(asio::error::eof);
}

// Returns once all data is queued, not when it has been sent. Empty data succeeds without any
// check.
Task<Result<void>> YamuxStream::write(ByteView data) {
    while (!data.empty()) {
        while (!st_->reset && !session_->closed() && (st_->send_window == 0 || session_->congested()))
            co_await session_->wait_writable(*st_);
        // Tested on each round, as the stream or session may have ended during the wait.
        if (session_->closed()) co_return std::unexpected(session_->reason());
        if (st_->reset) co_return std::unexpected(yamux_error::stream_reset);
        if (st_->local_fin) co_return std::unexpected(asio::error::broken_pipe);
        // At least 1, as the loop above left the window open. With enough window, 100,000 bytes go
        // out as 65,507 and 34,493.
        const auto n = std::min({data.size(), std::size_t(st_->send_window), max_frame_payload});
        session_->queue_frame({type_data, session_->first_flags(*st_), st_->id, 0}, data.first(n));
        st_->send_window -= std::uint32_t(n);
        data = data.subspan(n);
    }
    co_return Result<void>{};
}

Task<void> YamuxStream::close() {
    if (st_->local_fin || st_->reset) co_return;
    st_->local_fin = true;
    // Queued behind the data already written, so the remote sees the FIN last. Reading stays
    // possible until the remote ends its side.
    session_->queue_frame({type_window, std::uint16_t(session_->first_flags(*st_) | flag_fin), st_->id, 0}, {});
    session_->forget(*st_);
}

void YamuxStream::reset() {
    if (st_->reset) return;
    st_->reset = true;
    session_->queue_frame({type_window, flag_rst, st_->id, 0}, {});
    session_->forget(*st_);
    // A read or write of the stream may be waiting in another coroutine: it ends now.
    st_->readable.notify();
    st_->writable.notify();
}

asio::any_io_executor YamuxStream::get_executor() { return session_->get_executor(); }

}  // namespace

std::shared_ptr<Session> Session::create(StreamPtr secured, bool is_client) {
    // Nothing runs yet: frames are read and written only after start().
    return std::make_shared<SessionImpl>(std::move(secured), is_client);
}

}  // namespace p2p::yamux
