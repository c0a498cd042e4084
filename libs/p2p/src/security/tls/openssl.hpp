#pragma once
// OpenSSL pieces shared by the certificate code and the handshake.

#include "p2p/security/tls/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace p2p::tls {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The reason of the oldest queued OpenSSL error, and the queue emptied.
inline std::string openssl_error_text() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    return reason ? reason : "unknown OpenSSL error";
}
inline Error openssl_error() { return Error(tls_error::library, {openssl_error_text()}); }

inline Bytes to_der(X509* cert) {
    unsigned char* p = nullptr;
    const int n = i2d_X509(cert, &p);
    if (n <= 0) return {};
    Bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
}

// The checks of verify_chain on a parsed chain, leaf first.
Result<crypto::PublicKey> verify_certificate(STACK_OF(X509) * chain);

}  // namespace p2p::tls
