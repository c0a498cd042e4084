#pragma once
// The node's view of its repository: blocks by CID and the lock that keeps a second node out.

#include "p2p/multiformats/cid.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

namespace p2p::node {

class Repo {
public:
    static TextResult<Repo> open(const std::filesystem::path& dir);
    Repo(Repo&&) noexcept;
    Repo& operator=(Repo&&) noexcept;
    ~Repo();

    std::optional<Bytes> get(const multiformats::Cid& cid);
    bool has(const multiformats::Cid& cid);
    TextResult<void> put(const multiformats::Cid& cid, const Bytes& data);
    void close();

private:
    struct State;
    explicit Repo(std::unique_ptr<State> s);
    std::unique_ptr<State> state_;
};

}  // namespace p2p::node
