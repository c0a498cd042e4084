#pragma once
// The addresses at which the space server's IPFS node can be dialled, from the server's URL and
// the welcome's IPFS record.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// The host's addresses in resolver order; an error or an empty list falls back to "/dns4/".
using Resolver = std::function<std::expected<std::vector<boost::asio::ip::address>, std::string>(const std::string& host)>;

// The operating system's resolver (blocking).
Resolver system_resolver();

// The list, or the reason none was built (a server peer id that is not a peer id). A URL without
// "://" gives an empty list.
std::expected<std::vector<std::string>, std::string> bootstrap_list(std::string_view server_url, std::string_view peer_id,
                                                                    std::uint16_t ws_port, const Resolver& resolve);

}  // namespace net
