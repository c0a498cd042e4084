#pragma once
// TLS identities for test servers on the loopback address.
//
//   auto id = test_support::self_signed_loopback();
//   context.use_private_key(boost::asio::buffer(id.key_pem), boost::asio::ssl::context::pem);
//   context.use_certificate(boost::asio::buffer(id.cert_pem), boost::asio::ssl::context::pem);

#include <string>

namespace test_support {

// A fresh P-256 key and a certificate for the IP address 127.0.0.1 (subject alternative name and
// common name), valid from an hour ago to an hour ahead and signed by itself: no authority vouches
// for it. Both as PEM text.
struct SelfSigned {
    std::string key_pem;
    std::string cert_pem;
};
SelfSigned self_signed_loopback();

}  // namespace test_support
