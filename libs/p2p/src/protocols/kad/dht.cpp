#include "p2p/protocols/kad/dht.hpp"

#include "p2p/node/connection.hpp"
#include "p2p/transport/signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <set>

namespace p2p::kad {
namespace {
using namespace asio::experimental::awaitable_operators;
using multiformats::Multiaddr;

struct Candidate {
    PeerRecord peer;
    Key distance;
    enum class State { waiting, asking, answered, failed } state = State::waiting;
};

// One lookup's state, shared with its requests: a request that outlives the lookup (its time
// limit has not yet come) finds it over and changes nothing.
struct Lookup {
    explicit Lookup(asio::any_io_executor ex) : wake(ex), ended(ex) {}
    Message request;
    Key target{};
    bool dial_providers = false;
    std::vector<Candidate> candidates;  // nearest first
    std::set<crypto::PeerId> seen;      // every peer ever a candidate, so none comes back
    std::vector<PeerRecord> providers;
    std::set<crypto::PeerId> provider_ids;
    std::size_t in_flight = 0;
    std::size_t asked = 0;
    std::size_t dials = 0;
    std::size_t dialling = 0;
    bool over = false;
    Signal wake;   // a request or dial has ended
    Signal ended;  // the lookup is over: what is still running stops

    void consider(const PeerRecord& peer, const Key& self) {
        const Key key = key_of(peer.id.bytes());
        if (key == self || !seen.insert(peer.id).second) return;
        Candidate c{peer, distance(target, key)};
        auto at = std::ranges::upper_bound(candidates, c.distance, {}, &Candidate::distance);
        candidates.insert(at, std::move(c));
    }
    Candidate* find(const crypto::PeerId& id) {
        auto it = std::ranges::find_if(candidates, [&](const Candidate& c) { return c.peer.id == id; });
        return it == candidates.end() ? nullptr : &*it;
    }
};

// The peer's addresses as dial targets, each ending in its id. Only IP addresses: a host name
// from a peer would have us look up names of its choosing, and the look-up cannot be cut short.
// An address naming another peer is dropped.
std::vector<Multiaddr> dial_targets(const PeerRecord& peer, std::size_t limit) {
    std::vector<Multiaddr> out;
    for (const auto& a : peer.addrs) {
        if (out.size() == limit) break;
        const auto first = a.components().front().protocol;
        if (first != multiformats::Protocol::ip4 && first != multiformats::Protocol::ip6) continue;
        if (auto named = a.peer()) {
            if (*named == peer.id.hash()) out.push_back(a);
            continue;
        }
        if (auto full = a.with({multiformats::Protocol::p2p, peer.id.bytes()})) out.push_back(std::move(*full));
    }
    return out;
}

class DhtImpl final : public Dht, public std::enable_shared_from_this<DhtImpl> {
public:
    DhtImpl(asio::any_io_executor ex, crypto::PeerId self, Host host, Limits limits)
        : ex_(std::move(ex)), self_(key_of(self.bytes())), table_(self), host_(std::move(host)), limits_(limits) {}

    void add_peer(PeerRecord peer) override { table_.add(std::move(peer)); }
    const RoutingTable& table() const override { return table_; }

    Task<LookupResult> find_node(Bytes key) override {
        co_return co_await lookup(MessageType::find_node, std::move(key), false);
    }
    Task<LookupResult> get_providers(multiformats::Multihash hash) override {
        co_return co_await lookup(MessageType::get_providers, hash.bytes(), false);
    }
    Task<LookupResult> connect_providers(multiformats::Multihash hash) override {
        co_return co_await lookup(MessageType::get_providers, hash.bytes(), true);
    }

    void stop() override {
        stopped_ = true;
        for (auto& l : running_) l->wake.notify();
    }

private:
    Task<LookupResult> lookup(MessageType type, Bytes key, bool dial_providers) {
        auto keep = shared_from_this();
        LookupResult result;
        const bool busy = std::ranges::any_of(running_, [&](const auto& l) { return l->request.key == key; });
        if (stopped_ || busy || running_.size() >= limits_.lookups) {
            result.refused = true;
            co_return result;
        }
        auto l = std::make_shared<Lookup>(ex_);
        l->request.type = type;
        l->request.key = std::move(key);
        l->target = key_of(l->request.key);
        l->dial_providers = dial_providers;
        for (const auto& p : table_.closest(l->target, bucket_size)) l->consider(p, self_);
        running_.push_back(l);

        asio::steady_timer deadline(ex_, limits_.lookup);
        while (!stopped_ && l->providers.size() < limits_.providers && step(l)) {
            auto woke = co_await (l->wake.wait() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (woke.index() == 1) break;
        }
        // The providers being dialled get what is left of the lookup's time.
        while (!stopped_ && l->dialling > 0) {
            auto woke = co_await (l->wake.wait() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (woke.index() == 1) break;
        }
        // Whatever still runs is cancelled and ends before the lookup does, so that nothing of it
        // outlives the caller.
        l->over = true;
        l->ended.notify();
        while (l->in_flight > 0 || l->dialling > 0) co_await l->wake.wait();
        std::erase(running_, l);
        for (const auto& c : l->candidates) {
            if (result.closest.size() == bucket_size) break;
            if (c.state == Candidate::State::answered) result.closest.push_back(c.peer);
        }
        result.providers = std::move(l->providers);
        result.asked = l->asked;
        co_return result;
    }

    // Asks the waiting peers among the k nearest that have not failed, as far as alpha and the
    // limit of peers asked allow. False once there is nothing left to wait for: the k nearest
    // have answered, or every request has ended.
    bool step(const std::shared_ptr<Lookup>& l) {
        std::size_t considered = 0;
        for (auto& c : l->candidates) {
            if (c.state == Candidate::State::failed) continue;
            if (considered++ == bucket_size) break;
            if (c.state != Candidate::State::waiting) continue;
            if (l->in_flight >= concurrency || l->asked >= limits_.peers_asked) break;
            c.state = Candidate::State::asking;
            ++l->in_flight;
            ++l->asked;
            asio::co_spawn(ex_, ask(shared_from_this(), l, c.peer), asio::detached);
        }
        return l->in_flight > 0;
    }

    // The work, unless its time limit passes or the lookup ends first.
    template <class T>
    static Task<Result<T>> bounded(std::shared_ptr<Lookup> l, std::chrono::milliseconds limit, Task<Result<T>> work) {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto r = co_await (node::detail::optional_of(std::move(work)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)) || l->ended.wait());
        if (r.index() == 0) co_return std::move(*std::get<0>(r));
        if (r.index() == 1) co_return std::unexpected(Error(kad_error::timed_out, {node::detail::limit_text(limit)}));
        co_return std::unexpected(kad_error::lookup_ended);
    }

    // Requests and dials begin with a post: none of them may end inside step() or found_provider(),
    // whose callers are not yet waiting for the wake-up it sends.
    static Task<void> ask(std::shared_ptr<DhtImpl> self, std::shared_ptr<Lookup> l, PeerRecord peer) {
        co_await asio::post(self->ex_, asio::use_awaitable);
        auto answer = co_await bounded(l, self->limits_.request, self->request(peer, l->request));
        --l->in_flight;
        if (auto* c = l->find(peer.id)) c->state = answer ? Candidate::State::answered : Candidate::State::failed;
        if (!answer) {
            // A peer that does not answer is no use to the next lookup either (one cut short
            // because the lookup ended is not to blame).
            if (!l->over) self->table_.remove(peer.id);
        } else {
            self->table_.add(peer);
            if (!l->over) {
                for (const auto& p : answer->closer_peers) l->consider(p, self->self_);
                for (auto& p : answer->provider_peers) self->found_provider(l, std::move(p));
            }
        }
        l->wake.notify();
    }

    Task<Result<Message>> request(PeerRecord peer, Message m) {
        // A connection dialled for the request is given back however the request ends.
        struct Lease {
            const Host* host = nullptr;
            const crypto::PeerId* peer = nullptr;
            ~Lease() {
                if (host) host->release(*peer);
            }
        } lease;
        if (!host_.connected(peer.id)) {
            auto reached = co_await dial_any(peer, DialPurpose::request);
            if (!reached) co_return std::unexpected(reached.error());
            lease.host = &host_;
            lease.peer = &peer.id;
        }
        auto s = co_await host_.open_stream(peer.id, std::string(protocol_id));
        if (!s) co_return std::unexpected(s.error());
        co_return co_await exchange(**s, m);
    }

    Task<Result<void>> dial_any(PeerRecord peer, DialPurpose purpose) {
        const auto targets = dial_targets(peer, limits_.addrs_dialled);
        Error error(kad_error::no_address, {peer.id.to_string()});
        for (const auto& a : targets) {
            auto r = co_await host_.dial(a, purpose);
            if (r) co_return r;
            error = r.error();
        }
        co_return std::unexpected(error);
    }

    void found_provider(const std::shared_ptr<Lookup>& l, PeerRecord p) {
        if (key_of(p.id.bytes()) == self_ || l->providers.size() >= limits_.providers ||
            !l->provider_ids.insert(p.id).second)
            return;
        l->providers.push_back(p);
        if (!l->dial_providers || host_.connected(p.id) || l->dials >= limits_.provider_dials) return;
        ++l->dials;
        ++l->dialling;
        asio::co_spawn(ex_, dial_provider(shared_from_this(), l, std::move(p)), asio::detached);
    }

    static Task<void> dial_provider(std::shared_ptr<DhtImpl> self, std::shared_ptr<Lookup> l, PeerRecord p) {
        co_await asio::post(self->ex_, asio::use_awaitable);
        (void)co_await bounded(l, self->limits_.request, self->dial_any(std::move(p), DialPurpose::provider));
        --l->dialling;
        l->wake.notify();
    }

    asio::any_io_executor ex_;
    Key self_;
    RoutingTable table_;
    Host host_;
    Limits limits_;
    std::vector<std::shared_ptr<Lookup>> running_;
    bool stopped_ = false;
};

}  // namespace

std::shared_ptr<Dht> Dht::create(asio::any_io_executor strand, crypto::PeerId self, Host host, Limits limits) {
    return std::make_shared<DhtImpl>(std::move(strand), std::move(self), std::move(host), limits);
}

}  // namespace p2p::kad
