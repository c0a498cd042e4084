/*
 * Makes certificates that are wrong in one chosen respect. Some are parsed, changed and signed
 * again with their own key; others are built from scratch with a signing callback that gives a
 * false host key signature.
 */
#include "tls_certificates.hpp"

#include <openssl/evp.h>

namespace p2p::test {

tls::Certificate edited(const tls::Certificate& c, const std::function<void(X509*)>& edit) {
    const unsigned char* p = c.der.data();
    X509* x = d2i_X509(nullptr, &p, long(c.der.size()));
    const unsigned char* k = c.private_key.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, long(c.private_key.size()));
    edit(x);
    // Without a new signature every edit would be refused for its self-signature, hiding the fault
    // under test.
    X509_sign(x, key, EVP_sha256());
    unsigned char* out = nullptr;
    // With a null `out`, i2d_X509 allocates the buffer, which is freed below after copying.
    const int n = i2d_X509(x, &out);
    tls::Certificate r{Bytes(out, out + n), c.private_key};
    OPENSSL_free(out);
    X509_free(x);
    EVP_PKEY_free(key);
    return r;
}

tls::Certificate without_extension(const tls::Certificate& c) {
    return edited(c, [](X509* x) { X509_EXTENSION_free(X509_delete_ext(x, 0)); });
}

tls::Certificate bad_signature(const Host& h) {
    return *tls::make_certificate(h.key.public_key().to_protobuf(), [&](ByteView m) {
        Bytes sig = h.key.sign(m);
        sig[0] ^= 1;
        return sig;
    });
}

tls::Certificate foreign_key(const Host& claimed, const Host& signer) {
    return *tls::make_certificate(claimed.key.public_key().to_protobuf(),
                                  [&](ByteView m) { return signer.key.sign(m); });
}

}  // namespace p2p::test
