#pragma once
// IPFS paths: "/ipfs/<cid>" with optional "/name" segments below the root, or a bare CID.

#include "p2p/multiformats/cid.hpp"

namespace p2p::multiformats {

class IpfsPath {
public:
    // Empty segments (doubled or trailing slashes) are dropped.
    static Result<IpfsPath> parse(std::string_view text);
    static IpfsPath from_cid(Cid root) { return IpfsPath(std::move(root), {}); }

    const Cid& root() const { return root_; }
    const std::vector<std::string>& segments() const { return segments_; }
    // "/ipfs/<cid>[/segment...]"
    std::string to_string() const;

private:
    IpfsPath(Cid root, std::vector<std::string> segments) : root_(std::move(root)), segments_(std::move(segments)) {}

    Cid root_;
    std::vector<std::string> segments_;
};

}  // namespace p2p::multiformats
