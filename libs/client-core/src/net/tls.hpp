#pragma once
// TLS client settings for "wss": the built-in root certificates, peer verification against the
// URL's host, SNI for host names.

#include "client_core/net/tls.hpp"

#include <string_view>

namespace client_core::net::detail {

using net::tls_context;

// The PEM text of the built-in root certificates.
std::string_view root_certificates();

}  // namespace client_core::net::detail
