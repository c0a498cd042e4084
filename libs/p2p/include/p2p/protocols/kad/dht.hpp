#pragma once
// Kademlia DHT client: iterative FIND_NODE and GET_PROVIDERS over "/ipfs/kad/1.0.0" with k = 20
// and alpha = 3, seeded from a routing table of peers known to speak the protocol.
//
//   auto dht = kad::Dht::create(strand, our_id, host);
//   dht->add_peer({peer, {address}});            // a connected peer whose identify lists the protocol
//   auto found = co_await dht->connect_providers(cid.hash());
//
// Client mode only: it serves no records and announces none. Everything runs on the strand given
// to create(); the host's functions are called there.
//
// What a peer says is bounded (message size and peers per answer in message.hpp); so is what a
// lookup does: a time limit per request and per lookup, a number of peers asked, of lookups at
// once and of providers dialled.

#include "p2p/protocols/kad/routing_table.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace p2p::kad {

// Why the DHT dials a peer.
enum class DialPurpose {
    request,   // to ask it: the connection is the lookup's until release(); one made for that alone goes then
    provider,  // it provides what we look for: the connection stays, for Bitswap
};

// What the DHT needs of the node.
struct Host {
    // A stream on the connection to the peer, agreed on the protocol; fails when not connected.
    std::function<Task<Result<StreamPtr>>(crypto::PeerId, std::string)> open_stream;
    // Dials an address that ends in /p2p/<id> (the peer must prove that id); done once connected.
    std::function<Task<Result<void>>(multiformats::Multiaddr, DialPurpose)> dial;
    // The request that dialled the peer has ended (once for every successful request dial).
    std::function<void(const crypto::PeerId&)> release;
    std::function<bool(const crypto::PeerId&)> connected;
};

struct Limits {
    // One request to one peer, dialling it included.
    std::chrono::milliseconds request = std::chrono::seconds(3);
    // A whole lookup, with the dials of the providers it found.
    std::chrono::milliseconds lookup = std::chrono::seconds(6);
    std::size_t peers_asked = 64;     // per lookup
    std::size_t lookups = 4;          // at once; more are refused, not queued
    std::size_t providers = 20;       // a lookup that has found this many stops
    std::size_t provider_dials = 8;   // per lookup
    std::size_t addrs_dialled = 4;    // per peer, tried one after the other
};

struct LookupResult {
    std::vector<PeerRecord> closest;    // the nearest peers that answered, nearest first, at most k
    std::vector<PeerRecord> providers;  // in the order found
    std::size_t asked = 0;
    bool refused = false;  // too many lookups at once, or the same key already being looked up
};

class Dht {
public:
    static std::shared_ptr<Dht> create(asio::any_io_executor strand, crypto::PeerId self, Host host, Limits limits = {});
    virtual ~Dht() = default;

    virtual void add_peer(PeerRecord peer) = 0;
    virtual const RoutingTable& table() const = 0;
    // The peers nearest to the key (a peer id's bytes) that answered.
    virtual Task<LookupResult> find_node(Bytes key) = 0;
    // The providers of the content under this multihash that the lookup met.
    virtual Task<LookupResult> get_providers(multiformats::Multihash hash) = 0;
    // get_providers, dialling each provider we are not connected to as soon as it is found;
    // completes once the lookup and those dials have ended.
    virtual Task<LookupResult> connect_providers(multiformats::Multihash hash) = 0;
    // Ends every lookup at its next step.
    virtual void stop() = 0;
};

}  // namespace p2p::kad
