#pragma once
// The target of a WebSocket connection: a "ws" or "wss" URL (see client_core/url.hpp).

#include "client_core/url.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace client_core::net {

using WsUrl = url::Target;

// `url::parse_target` for the "ws" and "wss" schemes only.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

}  // namespace client_core::net
