#include "p2p/protocols/gossipsub/router.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <map>
#include <set>
#include <unordered_set>

namespace p2p::gossipsub {
namespace {
using Time = std::chrono::steady_clock::time_point;

constexpr std::string_view sign_prefix = "libp2p-pubsub:";
// RPCs handled in a row before the reader lets other work on the strand run: what a peer has
// already buffered could otherwise be worked through in one go.
constexpr std::size_t rpcs_between_yields = 32;

// A token bucket: `burst` at first, refilled at `rate` per second.
struct Bucket {
    double tokens = -1;
    Time last{};
    bool take(double rate, double burst, Time now) {
        if (tokens < 0) {
            tokens = burst;
        } else {
            tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - last).count());
        }
        last = now;
        if (tokens < 1) return false;
        tokens -= 1;
        return true;
    }
};

struct PeerState {
    PeerState(crypto::PeerId p, OpenFn o) : id(std::move(p)), open(std::move(o)) {}
    crypto::PeerId id;
    OpenFn open;
    std::set<std::string> topics;
    std::map<std::string, Time> backoff;  // topics we pruned the peer from, until when
    Bucket rpcs, messages;
    std::string protocol = std::string(protocol_v11);  // as the peer chose for its stream
    Stream* inbound = nullptr;                          // the stream being read, owned by its reader
    std::deque<Bytes> queue;                            // RPCs for the peer, encoded
    std::size_t queued_bytes = 0;
    StreamPtr out;
    bool writing = false;
    bool gone = false;
};
using PeerPtr = std::shared_ptr<PeerState>;

class RouterImpl final : public Router, public std::enable_shared_from_this<RouterImpl> {
public:
    RouterImpl(asio::any_io_executor strand, Config config, Clock clock)
        : strand_(std::move(strand)), config_(std::move(config)), clock_(std::move(clock)), timer_(strand_) {}

    void start() override { asio::co_spawn(strand_, heartbeat_loop(weak_from_this()), asio::detached); }

    void stop() override {
        stopped_ = true;
        timer_.cancel();
        for (auto& [key, p] : peers_) drop(*p);
        peers_.clear();
    }

    void add_peer(std::uint64_t key, crypto::PeerId peer, OpenFn open) override {
        if (stopped_) return;
        peers_[key] = std::make_shared<PeerState>(std::move(peer), std::move(open));
    }

    void remove_peer(std::uint64_t key) override {
        auto it = peers_.find(key);
        if (it == peers_.end()) return;
        drop(*it->second);
        peers_.erase(it);
    }

    Task<void> serve(std::uint64_t key, std::string_view protocol, StreamPtr s) override {
        auto it = peers_.find(key);
        if (stopped_ || it == peers_.end()) {
            s->reset();
            co_return;
        }
        PeerPtr p = it->second;
        if (p->inbound) p->inbound->reset();
        p->protocol = std::string(protocol);
        p->inbound = s.get();
        for (std::size_t n = 1;; ++n) {
            auto rpc = co_await read_lp(*s, config_.max_rpc);
            if (!rpc || p->gone || p->inbound != s.get()) break;
            handle(p, *rpc);
            if (n % rpcs_between_yields == 0) co_await asio::post(strand_, asio::use_awaitable);
        }
        if (p->inbound == s.get()) p->inbound = nullptr;
        s->reset();
    }

    void heartbeat() override {
        const Time now = clock_();
        while (!seen_order_.empty() && seen_order_.front().first + config_.seen_ttl <= now) {
            seen_.erase(seen_order_.front().second);
            seen_order_.pop_front();
        }
        for (auto& [key, p] : peers_) std::erase_if(p->backoff, [&](const auto& b) { return b.second <= now; });
    }

    Stats stats() const override {
        Stats s = stats_;
        s.seen = seen_.size();
        for (const auto& [key, p] : peers_) s.topics += p->topics.size();
        return s;
    }

    std::vector<std::string> topics(std::uint64_t key) const override {
        auto it = peers_.find(key);
        if (it == peers_.end()) return {};
        return {it->second->topics.begin(), it->second->topics.end()};
    }

private:
    // Holds the router only between ticks: a router dropped without stop() ends the loop, since
    // its timer's destruction ends the wait.
    static Task<void> heartbeat_loop(std::weak_ptr<RouterImpl> weak) {
        for (;;) {
            asio::steady_timer* timer = nullptr;
            if (auto self = weak.lock(); self && !self->stopped_) {
                self->timer_.expires_after(self->config_.heartbeat);
                timer = &self->timer_;
            } else {
                co_return;
            }
            co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
            auto self = weak.lock();
            if (!self || self->stopped_) co_return;
            self->heartbeat();
        }
    }

    // The streams end now; coroutines still using them hold the state until they notice.
    static void drop(PeerState& p) {
        p.gone = true;
        p.queue.clear();
        p.queued_bytes = 0;
        if (p.inbound) p.inbound->reset();
        if (p.out) p.out->reset();
    }

    void handle(const PeerPtr& p, ByteView bytes) {
        const Time now = clock_();
        if (!p->rpcs.take(config_.rpcs_per_second, config_.rpc_burst, now)) {
            ++stats_.rpcs_dropped;
            return;
        }
        auto rpc = decode(bytes, config_.decode);
        if (!rpc) {
            ++stats_.rpcs_refused;
            return;
        }
        ++stats_.rpcs;
        for (auto& sub : rpc->subscriptions) {
            if (!sub.subscribe) {
                p->topics.erase(sub.topic);
            } else if (p->topics.size() < config_.topics_per_peer) {
                p->topics.insert(std::move(sub.topic));
            }
        }
        for (const auto& m : rpc->publish) receive(*p, m, now);
        answer_grafts(p, rpc->control.graft, now);
        // IHAVE and IWANT concern topics we are not in and messages we do not keep; a PRUNE takes us
        // out of a mesh we are not in: there is nothing to do for them.
    }

    // Checked and remembered, never forwarded: we are in no mesh and deliver to no subscriber.
    void receive(PeerState& p, const Message& m, Time now) {
        if (!p.messages.take(config_.messages_per_second, config_.message_burst, now)) {
            ++stats_.messages_dropped;
            return;
        }
        auto id = message_id(m);
        std::string key(id.begin(), id.end());
        if (!key.empty() && seen_.contains(key)) {
            ++stats_.messages_duplicate;
            return;
        }
        // Only valid messages are remembered, so that a forged copy cannot hide the real one.
        if (!strictly_signed(m)) {
            ++stats_.messages_invalid;
            return;
        }
        ++stats_.messages_valid;
        if (seen_order_.size() >= config_.seen_max) {
            seen_.erase(seen_order_.front().second);
            seen_order_.pop_front();
        }
        seen_.insert(key);
        seen_order_.emplace_back(now, std::move(key));
    }

    // We are in no topic: every GRAFT is answered with a PRUNE, once per topic and RPC.
    void answer_grafts(const PeerPtr& p, const std::vector<std::string>& grafts, Time now) {
        if (grafts.empty()) return;
        const bool v11 = p->protocol == protocol_v11;
        std::set<std::string_view> done;
        Rpc out;
        for (const auto& topic : grafts) {
            if (!done.insert(topic).second) continue;
            Prune prune{topic, {}, std::nullopt};
            if (v11) prune.backoff = std::uint64_t(config_.prune_backoff.count());
            out.control.prune.push_back(std::move(prune));
            if (p->backoff.contains(topic) || p->backoff.size() < config_.topics_per_peer)
                p->backoff[topic] = now + config_.prune_backoff;
        }
        stats_.prunes_sent += out.control.prune.size();
        send(p, encode(out));
    }

    // A peer that does not read what we send costs at most its queue.
    void send(const PeerPtr& p, Bytes rpc) {
        if (p->gone) return;
        if (p->queue.size() >= config_.outbound_queue || p->queued_bytes + rpc.size() > config_.outbound_bytes) {
            ++stats_.rpcs_unsent;
            return;
        }
        p->queued_bytes += rpc.size();
        p->queue.push_back(std::move(rpc));
        if (p->writing) return;
        p->writing = true;
        asio::co_spawn(strand_, write_loop(shared_from_this(), p), asio::detached);
    }

    // Our stream to the peer is opened when we first have something to say, with the peer's protocol.
    static Task<void> write_loop(std::shared_ptr<RouterImpl> self, PeerPtr p) {
        while (!p->gone && !p->queue.empty()) {
            if (!p->out) {
                // A copy: the peer may choose again while the stream opens.
                const std::string protocol = p->protocol;
                auto s = co_await p->open(protocol);
                if (!s || p->gone) {
                    if (s) (*s)->reset();
                    p->queue.clear();
                    p->queued_bytes = 0;
                    break;
                }
                p->out = std::move(*s);
            }
            Bytes next = std::move(p->queue.front());
            p->queue.pop_front();
            p->queued_bytes -= next.size();
            if (!co_await write_lp(*p->out, next)) {
                p->out->reset();
                p->out.reset();
                p->queue.clear();
                p->queued_bytes = 0;
                break;
            }
            ++self->stats_.rpcs_sent;
        }
        p->writing = false;
    }

    asio::any_io_executor strand_;
    Config config_;
    Clock clock_;
    asio::steady_timer timer_;
    std::map<std::uint64_t, PeerPtr> peers_;
    std::unordered_set<std::string> seen_;
    std::deque<std::pair<Time, std::string>> seen_order_;
    Stats stats_;
    bool stopped_ = false;
};
}  // namespace

Bytes message_id(const Message& m) {
    if (!m.from || !m.seqno) return {};
    Bytes id = *m.from;
    id.insert(id.end(), m.seqno->begin(), m.seqno->end());
    return id;
}

bool strictly_signed(const Message& m) {
    if (!m.from || !m.seqno || !m.signature || m.seqno->size() != 8) return false;
    auto author = crypto::PeerId::from_bytes(*m.from);
    if (!author) return false;
    auto key = m.key ? crypto::PublicKey::from_protobuf(*m.key) : author->public_key();
    if (!key || !author->matches(*key)) return false;
    Bytes signed_bytes(sign_prefix.begin(), sign_prefix.end());
    signed_bytes.insert(signed_bytes.end(), m.signed_bytes.begin(), m.signed_bytes.end());
    return key->verify(signed_bytes, *m.signature);
}

std::shared_ptr<Router> Router::create(asio::any_io_executor strand, Config config, Clock clock) {
    return std::make_shared<RouterImpl>(std::move(strand), std::move(config), std::move(clock));
}

}  // namespace p2p::gossipsub
