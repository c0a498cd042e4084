/*
 * Builds and checks the self-signed X.509 certificates that carry a libp2p host identity. When one
 * is made, the host key signs a prefix followed by the certificate's own public key, and that
 * signature travels with the host key in one extension. Checking runs the other way: verify_chain
 * parses the DER, verify_certificate tests the certificate itself, then finds and decodes the
 * extension and checks the host signature over the same message. Both directions share
 * signed_message and spki_of, so a change to either alters what is signed as well as what is
 * accepted.
 */
#include "security/tls/openssl.hpp"

#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace p2p::tls {
namespace {

// The prefix comes first and the raw key bytes follow with no length between them. Signer and
// verifier must build exactly the same bytes.
Bytes signed_message(ByteView spki) {
    Bytes m(signature_prefix.begin(), signature_prefix.end());
    m.insert(m.end(), spki.begin(), spki.end());
    return m;
}

void append_der_length(Bytes& out, std::size_t n) {
    // Below 128 the length is its own single byte. From 128 up, a count byte with the top bit set
    // precedes the big-endian length: 300 is 0x012C and comes out as 82 01 2C.
    if (n < 0x80) {
        out.push_back(std::uint8_t(n));
        return;
    }
    Bytes len;
    for (; n; n >>= 8) len.insert(len.begin(), std::uint8_t(n));
    out.push_back(std::uint8_t(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
}

void append_tlv(Bytes& out, std::uint8_t tag, ByteView value) {
    out.push_back(tag);
    append_der_length(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

constexpr std::uint8_t der_octet_string = 0x04;
constexpr std::uint8_t der_sequence = 0x30;

// SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
Bytes encode_signed_key(ByteView key, ByteView signature) {
    Bytes inner;
    append_tlv(inner, der_octet_string, key);
    append_tlv(inner, der_octet_string, signature);
    Bytes out;
    append_tlv(out, der_sequence, inner);
    return out;
}

// One DER TLV with the given tag at the front of `in`; gives its value and advances `in`.
std::optional<ByteView> take_tlv(ByteView& in, std::uint8_t tag) {
    // Two bytes are the least a TLV can have, a tag and a length. On every refusal `in` is left as
    // it was, since it moves on only after all checks pass.
    if (in.size() < 2 || in[0] != tag) return std::nullopt;
    std::size_t len = in[1], at = 2;
    // Long form: the low seven bits count the length bytes. For 82 01 2C, n is 2, len becomes 300
    // and the value starts at offset 4. A count of zero is DER's forbidden indefinite form, and
    // the cap of four bounds the shift loop.
    if (len & 0x80) {
        const std::size_t n = len & 0x7f;
        if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = len << 8 | in[2 + i];
        at += n;
    }
    // `at` is already known to be within `in`, so the subtraction cannot wrap, whereas adding a
    // length chosen by the peer to `at` might on a narrow size_t.
    if (in.size() - at < len) return std::nullopt;
    const ByteView value = in.subspan(at, len);
    in = in.subspan(at + len);
    return value;
}

// Both members are views into the bytes that were decoded, so they are valid only while the
// certificate holding the extension is alive.
struct SignedKey {
    ByteView key;
    ByteView signature;
};

std::optional<SignedKey> decode_signed_key(ByteView der) {
    auto seq = take_tlv(der, der_sequence);
    // take_tlv has moved `der` past the sequence, so anything left is trailing data and is
    // refused. The same test on `*seq` below refuses a third element after the signature.
    if (!seq || !der.empty()) return std::nullopt;
    auto key = take_tlv(*seq, der_octet_string);
    if (!key) return std::nullopt;
    auto sig = take_tlv(*seq, der_octet_string);
    if (!sig || !seq->empty()) return std::nullopt;
    return SignedKey{*key, *sig};
}

// The DER of the certificate's whole SubjectPublicKeyInfo, algorithm included. With a null pointer
// passed in, OpenSSL allocates the buffer, which is copied and then freed here. Failure gives
// empty bytes.
Bytes spki_of(X509* cert) {
    unsigned char* p = nullptr;
    const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &p);
    if (n <= 0) return {};
    Bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
}

const ASN1_OBJECT* libp2p_oid() {
    // Converted once and kept for the life of the process, so callers must not free it. The final
    // 1 makes OpenSSL accept only the dotted numeric form.
    static const ASN1_OBJECT* oid = OBJ_txt2obj(std::string(extension_oid).c_str(), 1);
    return oid;
}

// Certificates that use named curves only: explicit parameters let a peer pick a curve of its own.
bool explicit_curve(X509* cert) {
    X509_ALGOR* alg = nullptr;
    // A key whose parameters cannot be read counts as explicit, so it is refused rather than let
    // through.
    if (!X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &alg, X509_get_X509_PUBKEY(cert))) return true;
    const ASN1_OBJECT* obj = nullptr;
    int ptype = 0;
    X509_ALGOR_get0(&obj, &ptype, nullptr, alg);
    // For an EC key a named curve is stored as an object identifier, and any other parameter type
    // means the curve is not given by name. Keys of other algorithms give false here.
    return OBJ_obj2nid(obj) == NID_X9_62_id_ecPublicKey && ptype != V_ASN1_OBJECT;
}

bool weak_hash(X509* cert) {
    int md = NID_undef;
    if (!X509_get_signature_info(cert, &md, nullptr, nullptr, nullptr)) return true;
    if (md == NID_undef) return false;  // Ed25519 and the like hash internally
    const EVP_MD* digest = EVP_get_digestbynid(md);
    // The limit is in bytes: SHA-1 with 20 is refused, SHA-256 with 32 passes. A digest that
    // OpenSSL cannot supply is refused too.
    return !digest || EVP_MD_get_size(digest) < 32;
}

}  // namespace

// Generates a fresh P-256 key for each certificate, so the host key never signs the certificate
// itself, only the message from signed_message. `sign` is called once, before this returns.
Result<Certificate> make_certificate(ByteView host_public_key, const std::function<Bytes(ByteView)>& sign) {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    X509Ptr cert(X509_new());
    if (!key || !cert) return std::unexpected(Error(tls_error::making_certificate, {openssl_error_text()}));
    std::uint64_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    X509_set_version(cert.get(), X509_VERSION_3);
    // The shift clears the top bit, which keeps the serial below 2^63 and its DER integer within
    // eight bytes.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);
    // A day of slack for the peer's clock; the certificate is made per connection anyway.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("libp2p"), -1, -1, 0);
    // Issuer and subject are the same name, as befits a certificate signed with its own key.
    X509_set_issuer_name(cert.get(), name);

    // X509_set_pubkey has to come before this, because spki_of reads the key back out of the
    // certificate and the host signature covers it.
    const Bytes signed_key = encode_signed_key(host_public_key, sign(signed_message(spki_of(cert.get()))));
    std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> value(ASN1_OCTET_STRING_new(),
                                                                                 ASN1_OCTET_STRING_free);
    ASN1_OCTET_STRING_set(value.get(), signed_key.data(), int(signed_key.size()));
    // Peers read only the first extension for the host key: it is the only one we add.
    std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
        X509_EXTENSION_create_by_OBJ(nullptr, libp2p_oid(), 1, value.get()), X509_EXTENSION_free);
    // The extension goes in before X509_sign, since the self-signature covers it. X509_add_ext
    // stores a copy, so `ext` still frees its own.
    if (!ext || !X509_add_ext(cert.get(), ext.get(), -1) || !X509_sign(cert.get(), key.get(), EVP_sha256()))
        return std::unexpected(Error(tls_error::making_certificate, {openssl_error_text()}));

    Certificate out;
    out.der = to_der(cert.get());
    unsigned char* p = nullptr;
    const int n = i2d_PrivateKey(key.get(), &p);
    if (n <= 0) return std::unexpected(Error(tls_error::making_certificate, {openssl_error_text()}));
    out.private_key.assign(p, p + n);
    OPENSSL_free(p);
    return out;
}

Result<Certificate> make_certificate(const crypto::KeyPair& host) {
    // The lambda holds `host` by reference, which is enough because it is used only during this
    // call.
    return make_certificate(host.public_key().to_protobuf(), [&host](ByteView m) { return host.sign(m); });
}

// Takes exactly one certificate and returns the host key it proves. The cheap checks on dates,
// curve and hash come before the certificate's key is used to verify anything. The stack stays the
// caller's.
Result<crypto::PublicKey> verify_certificate(STACK_OF(X509) * chain) {
    const int count = chain ? sk_X509_num(chain) : 0;
    if (count == 0) return std::unexpected(tls_error::no_certificate);
    if (count != 1) return std::unexpected(Error(tls_error::several_certificates, {std::to_string(count)}));
    X509* cert = sk_X509_value(chain, 0);
    // X509_cmp_current_time gives -1 for a time up to now, 1 for a later one and 0 for one it
    // cannot read. Including 0 in both comparisons refuses an unreadable date.
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0) return std::unexpected(tls_error::not_yet_valid);
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) return std::unexpected(tls_error::expired);
    if (explicit_curve(cert)) return std::unexpected(tls_error::explicit_curve);
    if (weak_hash(cert)) return std::unexpected(tls_error::weak_hash);
    EVP_PKEY* cert_key = X509_get0_pubkey(cert);
    if (!cert_key || X509_verify(cert, cert_key) != 1) return std::unexpected(tls_error::bad_self_signature);

    std::optional<ByteView> found;
    for (int i = 0; i < X509_get_ext_count(cert); ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        const ASN1_OBJECT* obj = X509_EXTENSION_get_object(ext);
        if (OBJ_cmp(obj, libp2p_oid()) == 0) {
            // A repeat is refused instead of picking one, so which host key is meant is never in
            // doubt.
            if (found) return std::unexpected(tls_error::two_extensions);
            const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
            found = ByteView(ASN1_STRING_get0_data(v), std::size_t(ASN1_STRING_length(v)));
        } else if (X509_EXTENSION_get_critical(ext) && OBJ_obj2nid(obj) == NID_undef) {
            // Only a critical extension that OpenSSL has no identifier for ends the check; other
            // extensions are passed over. The OID is written in dotted form for the error text.
            char oid[80];
            OBJ_obj2txt(oid, sizeof oid, obj, 1);
            return std::unexpected(Error(tls_error::unknown_critical, {oid}));
        }
    }
    if (!found) return std::unexpected(tls_error::no_extension);
    auto signed_key = decode_signed_key(*found);
    if (!signed_key) return std::unexpected(tls_error::malformed_extension);
    auto host = crypto::PublicKey::from_protobuf(signed_key->key);
    if (!host) return std::unexpected(Error(tls_error::bad_host_key, {}, host.error()));
    // The message is rebuilt from the key in the certificate received. An extension copied into a
    // certificate with a different key therefore fails here.
    if (!host->verify(signed_message(spki_of(cert)), signed_key->signature))
        return std::unexpected(tls_error::bad_host_signature);
    return std::move(*host);
}

// An empty span leaves an empty stack, which verify_certificate reports as no_certificate.
Result<crypto::PublicKey> verify_chain(std::span<const Bytes> chain) {
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> stack(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
    for (const auto& der : chain) {
        const unsigned char* p = der.data();
        X509* cert = d2i_X509(nullptr, &p, long(der.size()));
        // d2i_X509 moves `p` past what it parsed, so a pointer short of the end means extra bytes
        // after the certificate. The certificate is not on the stack yet and must be freed here;
        // freeing null does nothing.
        if (!cert || p != der.data() + der.size()) {
            X509_free(cert);
            return std::unexpected(tls_error::unparsable);
        }
        sk_X509_push(stack.get(), cert);
    }
    return verify_certificate(stack.get());
}

}  // namespace p2p::tls
