#pragma once
// multistream-select 1.0: agreeing on the protocol that a fresh stream or connection speaks.

#include "p2p/error.hpp"
#include "p2p/transport/stream.hpp"

#include <string>
#include <string_view>

namespace p2p::multistream {

enum class multistream_error { protocol_not_supported = 1, bad_message };

inline constexpr std::string_view protocol_id = "/multistream/1.0.0";

// Dialer side: proposes each protocol in turn; returns the one the peer accepted.
Task<Result<std::string>> select(Stream& s, std::vector<std::string> protocols);
// Listener side: answers proposals until one is in `supported`; returns it.
Task<Result<std::string>> handle(Stream& s, const std::vector<std::string>& supported);

}  // namespace p2p::multistream

P2P_ERROR_ENUM(p2p::multistream, multistream_error)
