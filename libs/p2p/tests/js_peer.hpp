#pragma once
// Test support: an independent JS IPFS peer (tests/interop/peer.mjs) in a child process, driven
// by one command a line on its stdin, answering with one JSON line each.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace p2p::test {

class JsPeer {
public:
    enum class Security { noise, tls_only };
    // Starts the peer and waits for its listening addresses.
    explicit JsPeer(Security security = Security::noise);
    // The peer started with these command-line flags (for instance "--quic"), from `script` in
    // tests/interop.
    explicit JsPeer(const std::vector<std::string>& flags, const std::string& script = "peer.mjs");
    ~JsPeer();
    JsPeer(const JsPeer&) = delete;
    JsPeer& operator=(const JsPeer&) = delete;

    const std::string& peer_id() const { return peer_id_; }
    // The first address whose text contains `marker` ("/ws/" picks the WebSocket one).
    std::string address(bool websocket) const;
    // The first address whose text contains `marker` ("/quic-v1" picks the QUIC one).
    std::string address_with(const std::string& marker) const;
    // Sends one command and returns its answer.
    nlohmann::json command(const std::string& line);

private:
    int pid_ = -1;
    int in_fd_ = -1;
    FILE* out_ = nullptr;
    std::string peer_id_;
    std::vector<std::string> addrs_;
};

std::filesystem::path source_dir();
// A fresh directory, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace p2p::test
