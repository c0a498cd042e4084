#pragma once
// TLS client settings for "wss": the built-in root certificates, peer verification against the
// URL's host, SNI for host names.

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace client_core::net::detail {

// The process-wide client context, built on first use and never destroyed (the network thread may
// still use it while the process exits).
std::expected<boost::asio::ssl::context*, std::string> tls_context();

// The PEM text of the built-in root certificates.
std::string_view root_certificates();

}  // namespace client_core::net::detail
