/*
 * Parses a content path, either "/ipfs/<cid>" with optional segments or a bare CID, and prints it
 * in the namespaced form. Empty segments are dropped while parsing, so parsing and printing can
 * shorten a path.
 */
#include "p2p/multiformats/path.hpp"

namespace p2p::multiformats {

Result<IpfsPath> IpfsPath::parse(std::string_view text) {
    if (text.empty()) return std::unexpected(multiformats_error::path_empty);
    std::string_view rest = text;
    if (rest.front() == '/') {
        if (!rest.starts_with("/ipfs/")) return std::unexpected(multiformats_error::path_no_ipfs);
        rest.remove_prefix(6);
    }
    const std::size_t slash = rest.find('/');
    // Without a slash the count is npos and the view takes all the rest.
    const std::string_view cid_text = rest.substr(0, slash);
    if (cid_text.empty()) return std::unexpected(multiformats_error::path_no_cid);
    // A bare CID has no segments; "<cid>/name" without the namespace is not a path.
    if (text.front() != '/' && slash != std::string_view::npos)
        return std::unexpected(multiformats_error::path_no_ipfs);
    auto cid = Cid::parse(cid_text);
    if (!cid) return std::unexpected(Error(multiformats_error::path_bad_cid, {}, cid.error()));
    std::vector<std::string> segments;
    if (slash != std::string_view::npos) {
        std::string_view tail = rest.substr(slash + 1);
        // For "/ipfs/<cid>//a/" the tail is "/a/": an empty segment is skipped, "a" is kept and
        // the tail is then empty, so the path prints as "/ipfs/<cid>/a".
        while (!tail.empty()) {
            const std::size_t next = tail.find('/');
            std::string_view seg = tail.substr(0, next);
            // Dot segments are refused, not resolved.
            if (seg == "." || seg == "..") return std::unexpected(Error(multiformats_error::path_segment, {std::string(seg)}));
            if (!seg.empty()) segments.emplace_back(seg);
            // Must come before the removal: npos + 1 is 0, so the last segment would be read again
            // for ever.
            if (next == std::string_view::npos) break;
            tail.remove_prefix(next + 1);
        }
    }
    return IpfsPath(std::move(*cid), std::move(segments));
}

std::string IpfsPath::to_string() const {
    std::string s = "/ipfs/" + root_.to_string();
    for (const auto& seg : segments_) s += "/" + seg;
    return s;
}

}  // namespace p2p::multiformats
