/*
 * A string counts as a content key exactly when it parses as a CID.
 */
#include "client_core/content/key.hpp"

#include "p2p/multiformats/cid.hpp"

namespace client_core::content {

bool is_content_key(std::string_view key) { return p2p::multiformats::Cid::parse(key).has_value(); }

}  // namespace client_core::content
