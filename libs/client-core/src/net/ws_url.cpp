/*
 * Limits the shared URL target parser to the WebSocket schemes.
 */
#include "client_core/net/ws_url.hpp"

namespace client_core::net {

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) { return url::parse_target(url, {"ws", "wss"}); }

}  // namespace client_core::net
