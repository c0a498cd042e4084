#include "client_core/net/ws_url.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

namespace client_core::net {

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return std::unexpected("no scheme");
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    WsUrl out;
    if (scheme == "wss") out.tls = true;
    else if (scheme != "ws") return std::unexpected("unsupported scheme `" + scheme + "`");

    std::string_view rest = url.substr(colon + 3);
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

    std::string_view host_text;
    std::string_view port_text;
    bool has_port = false;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("unclosed IPv6 address");
        host_text = authority.substr(0, close + 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected("bad character after IPv6 address");
            port_text = after.substr(1);
            has_port = true;
        }
        out.host = std::string(host_text.substr(1, host_text.size() - 2));
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address_v6(out.host, ec);
        if (ec) return std::unexpected("bad IPv6 address");
        out.host_is_ip = true;
        (void)address;
    } else {
        const auto port_colon = authority.find(':');
        host_text = authority.substr(0, port_colon);
        if (port_colon != std::string_view::npos) {
            port_text = authority.substr(port_colon + 1);
            has_port = true;
        }
        out.host = std::string(host_text);
        if (out.host.empty()) return std::unexpected("empty host");
        if (out.host.find_first_of(" \t\r\n<>\\^|%") != std::string::npos) return std::unexpected("bad host");
        boost::system::error_code ec;
        boost::asio::ip::make_address_v4(out.host, ec);
        out.host_is_ip = !ec;
    }

    if (has_port && !port_text.empty()) {
        if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](unsigned char c) {
                return std::isdigit(c);
            }))
            return std::unexpected("bad port");
        if (std::stoul(std::string(port_text)) > 65535) return std::unexpected("bad port");
        out.port = std::string(port_text);
    } else {
        out.port = out.tls ? "443" : "80";
        has_port = false;
    }
    out.host_header = std::string(host_text) + (has_port ? ":" + out.port : "");

    tail = tail.substr(0, tail.find('#'));
    out.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
    return out;
}

}  // namespace client_core::net
