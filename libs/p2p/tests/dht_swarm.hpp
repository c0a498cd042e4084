#pragma once
// Test support: a few hundred DHT peers of our own, each listening on 127.0.0.1 with Noise and
// yamux, in a child process (so that their descriptors are not the node's: an open-file limit the
// test lowers binds the node alone). Each says in identify that it serves the DHT and Bitswap,
// holds no block, and answers every DHT request with the next 20 peers of the swarm in turn, so
// that a lookup among them always meets peers it has not asked yet; with `providers`, it names the
// next two after those as providers of whatever was asked.
//
// It forks: make it before the test starts any thread.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace p2p::test {

class DhtSwarm {
public:
    explicit DhtSwarm(std::size_t peers, bool providers = false);
    ~DhtSwarm();
    DhtSwarm(const DhtSwarm&) = delete;
    DhtSwarm& operator=(const DhtSwarm&) = delete;

    // "/ip4/127.0.0.1/tcp/<port>/p2p/<id>" of each peer.
    const std::vector<std::string>& addresses() const { return addresses_; }

    struct Counts {
        std::size_t open = 0;      // connections to the swarm open now
        std::size_t accepted = 0;  // connections taken so far
        std::size_t requests = 0;  // DHT requests answered so far
    };
    Counts counts();

private:
    pid_t pid_ = -1;
    int to_child_ = -1, from_child_ = -1;
    std::vector<std::string> addresses_;
};

}  // namespace p2p::test
