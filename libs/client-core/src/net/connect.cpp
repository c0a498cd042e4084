/*
 * Opens a plain or a TLS connection to a target in stages, and reports a failure with the name of
 * the stage it happened in. Both forms of open share connect_tcp; the TLS form prepares its checks
 * first and adds the handshake.
 */
#include "client_core/net/connect.hpp"

#include <boost/asio/ssl/host_name_verification.hpp>

#include <openssl/ssl.h>

namespace client_core::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

// Only a resolve in flight is interrupted here. A connect or handshake under way notices the flag
// when its own wait completes.
void Connector::cancel() {
    cancelled_ = true;
    resolver_.cancel();
}

asio::awaitable<ConnectResult> Connector::connect_tcp(beast::tcp_stream& stream, const url::Target& target) {
    // A completion already queued when `cancel` ran still resumes here: each stage checks the flag.
    auto [resolve_ec, endpoints] = co_await resolver_.async_resolve(target.host, target.port, use_tuple);
    // Checked before the error code, so a cancelled attempt reads "aborted" even if the stage
    // itself succeeded or failed for another reason.
    if (cancelled_) co_return std::unexpected(ConnectError{"resolve", "aborted"});
    if (resolve_ec) co_return std::unexpected(ConnectError{"resolve", resolve_ec.message()});
    auto [ec, endpoint] = co_await stream.async_connect(endpoints, use_tuple);
    if (cancelled_) co_return std::unexpected(ConnectError{"connect", "aborted"});
    if (ec) co_return std::unexpected(ConnectError{"connect", ec.message()});
    co_return ConnectResult{};
}

asio::awaitable<ConnectResult> Connector::open(beast::tcp_stream& stream, const url::Target& target) {
    co_return co_await connect_tcp(stream, target);
}

asio::awaitable<ConnectResult> Connector::open(beast::ssl_stream<beast::tcp_stream>& stream, const url::Target& target) {
    // An IP literal is no server name: it goes without SNI and is checked against the certificate's
    // IP addresses.
    if (!target.host_is_ip && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str()))
        co_return std::unexpected(ConnectError{"TLS handshake", "server name " + target.host});
    // Both settings must be in place before the handshake, which is where they apply: without the
    // callback, a valid certificate issued for a different host would be accepted.
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(target.host));
    if (auto connected = co_await connect_tcp(beast::get_lowest_layer(stream), target); !connected)
        co_return connected;
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (cancelled_) co_return std::unexpected(ConnectError{"TLS handshake", "aborted"});
    if (ec) co_return std::unexpected(ConnectError{"TLS handshake", ec.message()});
    co_return ConnectResult{};
}

}  // namespace client_core::net
