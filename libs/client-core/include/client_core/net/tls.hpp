#pragma once
// TLS client settings shared by every "wss" and "https" connection of the client: the server's
// certificate is verified against the built-in public root certificates (fixed at build time,
// never the system's store, so SSL_CERT_FILE and SSL_CERT_DIR change nothing). Each connection
// adds its own server name (SNI) and host-name check.
//
//   auto context = client_core::net::tls_context();
//   if (!context) return std::unexpected(context.error());
//   boost::asio::ssl::stream<boost::beast::tcp_stream> stream(executor, **context);

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <string>

namespace client_core::net {

// The process-wide client context, built on first use and never destroyed (a detached network
// thread may still use it while the process exits). Thread-safe. The error names the root
// certificates that could not be loaded.
std::expected<boost::asio::ssl::context*, std::string> tls_context();

}  // namespace client_core::net
