#pragma once
// An independent JS IPFS peer (a script in tests/interop, js-libp2p and Helia from npm) in a child
// process, driven by one command a line on its input and answering with one JSON line each. A peer
// that cannot start throws, so the test that needs it fails.

#include "test_support/process.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace test_support {

class JsPeer {
public:
    enum class Security { noise, tls_only };
    // Starts the peer and waits for its listening addresses.
    explicit JsPeer(Security security = Security::noise);
    // The peer started with these command-line flags (for instance "--quic"), from `script` in
    // tests/interop.
    explicit JsPeer(const std::vector<std::string>& flags, const std::string& script = "peer.mjs");
    // Asks the peer to quit and gives it a moment before it is killed.
    ~JsPeer();
    JsPeer(const JsPeer&) = delete;
    JsPeer& operator=(const JsPeer&) = delete;

    const std::string& peer_id() const { return peer_id_; }
    // The first TCP address, or the first WebSocket one.
    std::string address(bool websocket) const;
    // The first address whose text contains `marker` ("/quic-v1" picks the QUIC one).
    std::string address_with(const std::string& marker) const;
    // Sends one command and returns its answer.
    nlohmann::json command(const std::string& line);

private:
    PipedChild node_;
    std::string peer_id_;
    std::vector<std::string> addrs_;
};

}  // namespace test_support
