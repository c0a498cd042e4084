#include "p2p/protocols/bitswap/bitswap.hpp"
#include "p2p/transport/signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

namespace p2p::bitswap {
namespace {

// Replies are cut into messages of about this size.
constexpr std::size_t reply_budget = 2 * 1024 * 1024;
// What one peer may have us owe it at once, as other implementations allow; more is ignored
// until it has taken what it asked for.
constexpr std::size_t max_queued_requests = 1024;
// Streams one peer may send us messages on at once; each can hold a message of up to
// max_message while it arrives. Peers use one.
constexpr std::size_t max_inbound_streams = 4;

struct Want {
    explicit Want(asio::any_io_executor ex) : done(ex) {}
    Signal done;
    std::optional<Bytes> data;
    int waiters = 0;
    std::set<PeerKey> asked_block;  // peers sent want-block
};

// Our stream to one peer: messages queue here and one writer coroutine sends them in order.
struct PeerLink {
    PeerLink(asio::any_io_executor ex, StreamOpener o) : open(std::move(o)), wake(ex) {}
    StreamOpener open;
    StreamPtr stream;
    std::deque<Message> outbox;  // our wants and cancels
    // What the peer asked of us, one entry a CID, oldest first. Blocks are read from the store
    // only when the writer gets to them, so a peer that does not read holds little memory.
    std::map<Cid, Entry> requests;
    std::deque<Cid> request_order;  // may name CIDs cancelled since, which are skipped
    Signal wake;
    bool gone = false;

    bool idle() const { return outbox.empty() && requests.empty(); }
};

class EngineImpl final : public Engine, public std::enable_shared_from_this<EngineImpl> {
public:
    EngineImpl(asio::any_io_executor ex, Store store) : ex_(std::move(ex)), store_(std::move(store)) {}

    void add_peer(PeerKey peer, StreamOpener open) override {
        auto link = std::make_shared<PeerLink>(ex_, std::move(open));
        links_[peer] = link;
        order_.push_back(peer);
        asio::co_spawn(ex_, writer(shared_from_this(), link), asio::detached);
        // A new peer learns everything we still wait for.
        Message m;
        m.full = true;
        for (auto& [cid, w] : wants_) m.wants.push_back(entry_for(peer, cid, *w));
        if (!m.wants.empty()) send(peer, std::move(m));
    }

    void remove_peer(PeerKey peer) override {
        if (auto it = links_.find(peer); it != links_.end()) {
            it->second->gone = true;
            it->second->wake.notify();
            if (it->second->stream) it->second->stream->reset();
            links_.erase(it);
        }
        std::erase(order_, peer);
        for (auto& [cid, w] : wants_) w->asked_block.erase(peer);
        last_block_.erase(peer);
    }

    Task<void> serve(PeerKey peer, StreamPtr stream) override {
        auto keep = shared_from_this();
        if (inbound_[peer] >= max_inbound_streams) {
            stream->reset();
            co_return;
        }
        ++inbound_[peer];
        struct Leave {
            std::map<PeerKey, std::size_t>& counts;
            PeerKey peer;
            ~Leave() {
                if (--counts[peer] == 0) counts.erase(peer);
            }
        } leave{inbound_, peer};
        for (;;) {
            auto raw = co_await read_lp(*stream, max_message);
            if (!raw) break;
            auto msg = decode(*raw);
            if (!msg) break;
            on_message(peer, std::move(*msg));
        }
        stream->reset();
    }

    Task<Result<Bytes>> want(Cid cid) override {
        auto keep = shared_from_this();
        if (auto local = store_.get(cid)) co_return std::move(*local);
        auto& slot = wants_[cid];
        const bool fresh = !slot;
        if (fresh) slot = std::make_shared<Want>(ex_);
        auto w = slot;
        ++w->waiters;
        if (fresh)
            for (auto peer : order_) send(peer, Message{{entry_for(peer, cid, *w)}, false, {}, {}});
        // Leaving early (a timeout or cancellation of the caller) withdraws the want from the peers.
        struct Leave {
            EngineImpl* self;
            Cid cid;
            std::shared_ptr<Want> w;
            ~Leave() {
                if (--w->waiters == 0 && !w->data) self->withdraw(cid);
            }
        } leave{this, cid, w};
        while (!w->data && !stopped_) {
            co_await w->done.wait();
            // A caller that gave up (its timeout won) ends here rather than waiting on.
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return std::unexpected(bitswap_error::cancelled);
        }
        if (!w->data) co_return std::unexpected(bitswap_error::cancelled);
        co_return *w->data;
    }

    bool fetching_from(PeerKey peer) const override {
        if (auto it = last_block_.find(peer);
            it != last_block_.end() && std::chrono::steady_clock::now() - it->second < recent_provider)
            return true;
        return std::ranges::any_of(wants_, [&](const auto& w) { return w.second->asked_block.contains(peer); });
    }

    bool gave_blocks(PeerKey peer) const override { return last_block_.contains(peer); }

    void stop() override {
        stopped_ = true;
        for (auto& [cid, w] : wants_) w->done.notify();
        for (auto& [peer, link] : links_) {
            link->gone = true;
            link->wake.notify();
            if (link->stream) link->stream->reset();
        }
        links_.clear();
        order_.clear();
    }

private:
    Entry entry_for(PeerKey peer, const Cid& cid, Want& w) {
        // The first peer is asked for the block itself; the others only whether they have it.
        const bool block = !order_.empty() && order_.front() == peer;
        if (block) w.asked_block.insert(peer);
        return {cid, false, !block, true, 1};
    }

    void withdraw(const Cid& cid) {
        wants_.erase(cid);
        for (auto peer : order_) send(peer, Message{{Entry{cid, true, false, false, 1}}, false, {}, {}});
    }

    void send(PeerKey peer, Message m) {
        auto it = links_.find(peer);
        if (it == links_.end()) return;
        it->second->outbox.push_back(std::move(m));
        it->second->wake.notify();
    }

    void on_message(PeerKey peer, Message msg) {
        for (auto& b : msg.blocks) {
            auto it = wants_.find(b.cid);
            if (it == wants_.end()) continue;  // unasked for, or already here
            // The CID was computed from these bytes, so what we keep is what was asked for.
            store_.put(b.cid, b.data);
            last_block_[peer] = std::chrono::steady_clock::now();
            auto w = it->second;
            w->data = std::move(b.data);
            wants_.erase(it);
            w->done.notify();
            for (auto p : order_)
                if (p != peer) send(p, Message{{Entry{b.cid, true, false, false, 1}}, false, {}, {}});
        }
        for (const auto& p : msg.presences) {
            auto it = wants_.find(p.cid);
            if (it == wants_.end() || !p.have || it->second->asked_block.contains(peer)) continue;
            it->second->asked_block.insert(peer);
            send(peer, Message{{Entry{p.cid, false, false, true, 1}}, false, {}, {}});
        }
        take_requests(peer, msg.wants, msg.full);
    }

    // Queues the peer's wants, one per CID: asking again only widens the entry (a block rather
    // than its presence, a DONT_HAVE wanted).
    void take_requests(PeerKey peer, const std::vector<Entry>& wants, bool full) {
        auto it = links_.find(peer);
        if (it == links_.end()) return;
        PeerLink& link = *it->second;
        if (full) {
            link.requests.clear();
            link.request_order.clear();
        }
        for (const auto& e : wants) {
            auto found = link.requests.find(e.cid);
            if (e.cancel) {
                if (found != link.requests.end()) link.requests.erase(found);
                continue;
            }
            if (found != link.requests.end()) {
                found->second.want_have = found->second.want_have && e.want_have;
                found->second.send_dont_have = found->second.send_dont_have || e.send_dont_have;
                continue;
            }
            if (link.requests.size() >= max_queued_requests) continue;
            link.requests.emplace(e.cid, e);
            link.request_order.push_back(e.cid);
        }
        // Cancelled and asked again, a CID is named twice: keep the order from growing past the
        // entries it stands for.
        if (link.request_order.size() > 2 * max_queued_requests) {
            std::set<Cid> seen;
            std::erase_if(link.request_order,
                          [&](const Cid& c) { return !link.requests.contains(c) || !seen.insert(c).second; });
        }
        link.wake.notify();
    }

    // The next reply to the peer's requests, read from the store now, up to the reply budget.
    Message next_reply(PeerLink& link) {
        Message reply;
        std::size_t size = 0;
        while (size < reply_budget && !link.request_order.empty()) {
            const Cid cid = std::move(link.request_order.front());
            link.request_order.pop_front();
            auto found = link.requests.find(cid);
            if (found == link.requests.end()) continue;
            const Entry e = std::move(found->second);
            link.requests.erase(found);
            if (!e.want_have) {
                if (auto data = store_.get(e.cid)) {
                    size += data->size();
                    reply.blocks.push_back({e.cid, std::move(*data)});
                } else if (e.send_dont_have) {
                    reply.presences.push_back({e.cid, false});
                }
            } else if (store_.has(e.cid)) {
                reply.presences.push_back({e.cid, true});
            } else if (e.send_dont_have) {
                reply.presences.push_back({e.cid, false});
            }
        }
        return reply;
    }

    static Task<void> writer(std::shared_ptr<EngineImpl> self, std::shared_ptr<PeerLink> link) {
        while (!link->gone) {
            if (link->idle()) {
                co_await link->wake.wait();
                continue;
            }
            if (!link->stream) {
                auto s = co_await link->open();
                if (link->gone) break;
                if (!s) {
                    // The peer does not take our stream: what we had for it is dropped.
                    link->outbox.clear();
                    link->requests.clear();
                    link->request_order.clear();
                    continue;
                }
                link->stream = std::move(*s);
            }
            Message m;
            if (!link->outbox.empty()) {
                m = std::move(link->outbox.front());
                link->outbox.pop_front();
            } else {
                m = self->next_reply(*link);
                if (m.blocks.empty() && m.presences.empty()) continue;
            }
            const Bytes bytes = encode(m);
            if (auto w = co_await write_lp(*link->stream, bytes); !w) {
                link->stream.reset();
            }
        }
        if (link->stream) link->stream->reset();
    }

    asio::any_io_executor ex_;
    Store store_;
    std::map<Cid, std::shared_ptr<Want>> wants_;
    std::map<PeerKey, std::shared_ptr<PeerLink>> links_;
    std::vector<PeerKey> order_;
    std::map<PeerKey, std::size_t> inbound_;  // streams each peer has open to us
    std::map<PeerKey, std::chrono::steady_clock::time_point> last_block_;  // when each last sent a wanted block
    bool stopped_ = false;
};

}  // namespace

std::shared_ptr<Engine> Engine::create(asio::any_io_executor strand, Store store) {
    return std::make_shared<EngineImpl>(std::move(strand), std::move(store));
}

}  // namespace p2p::bitswap
