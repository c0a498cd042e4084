/*
 * Runs the Noise XX handshake over a raw stream and wraps that stream in an encrypted one.
 * secure_outbound() sends the first and third messages and secure_inbound() the second, each
 * driving a SymmetricState that hashes the messages and derives keys from the Diffie-Hellman
 * results. Both roles must make matching calls on it in the same order, or their keys and hashes
 * part. A signed payload ties each static key to an identity key, and the remote one is returned
 * with the stream. Last, split() gives a key for each direction, which NoiseStream uses for its
 * frames.
 */
#include "p2p/security/noise/noise.hpp"

#include "multiformats/protobuf.hpp"
#include "src/security/noise/payload.pb.h"
#include "security/noise/payload.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <optional>

namespace p2p::noise {

const boost::system::error_category& noise_error_category() {
    static const detail::TableCategory cat(
        "noise", {"noise handshake failed", "invalid noise handshake payload", "invalid noise handshake signature",
                  "noise decryption failed", "noise frame too large"});
    return cat;
}

namespace {
using Key = std::array<std::uint8_t, 32>;
constexpr std::size_t tag_size = 16;
constexpr std::size_t max_frame = 65535;
// The two-byte length in front of a frame counts the tag as well, so a frame holds at most 65535 -
// 16 = 65519 bytes of plain text.
constexpr std::size_t max_plain = max_frame - tag_size;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct KeyPair {
    Pkey key;
    Key pub{};
};

KeyPair generate_x25519() {
    KeyPair kp{Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")), {}};
    std::size_t len = kp.pub.size();
    EVP_PKEY_get_raw_public_key(kp.key.get(), kp.pub.data(), &len);
    return kp;
}

// Gives nullopt when OpenSSL refuses the remote key or the derivation, which includes a key that
// leads to an all-zero secret. mix_dh() passes this on and the handshake ends.
std::optional<Key> dh(const KeyPair& local, const Key& remote_pub) {
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote_pub.data(), remote_pub.size()));
    if (!peer) return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(local.key.get(), nullptr),
                                                                      EVP_PKEY_CTX_free);
    Key out{};
    std::size_t len = out.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size())
        return std::nullopt;
    return out;
}

Key hmac(const Key& key, ByteView data) {
    Key out{};
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
    return out;
}

// HKDF with SHA-256, cut to two outputs: ck is the salt, the first output is HMAC(temp, 0x01) and
// the second HMAC(temp, first output followed by 0x02). An empty ikm is valid; split() uses it so.
std::pair<Key, Key> hkdf2(const Key& ck, ByteView ikm) {
    const Key temp = hmac(ck, ikm);
    const std::uint8_t one = 1;
    const Key out1 = hmac(temp, ByteView(&one, 1));
    Bytes in2(out1.begin(), out1.end());
    in2.push_back(2);
    return {out1, hmac(temp, in2)};
}

// ChaCha20-Poly1305 with a 64-bit little-endian counter as nonce.
class CipherState {
public:
    void init(const Key& k) {
        key_ = k;
        has_key_ = true;
        // A nonce must not repeat under one key, so the count may restart here only because the
        // key is replaced.
        nonce_ = 0;
    }
    bool has_key() const { return has_key_; }

    // The result is the cipher text with the tag right behind it. Empty plain text therefore still
    // gives 16 bytes.
    Bytes encrypt(ByteView ad, ByteView plain) {
        Bytes out(plain.size() + tag_size);
        run(true, ad, plain, out.data(), out.data() + plain.size());
        return out;
    }
    std::optional<Bytes> decrypt(ByteView ad, ByteView cipher) {
        if (cipher.size() < tag_size) return std::nullopt;
        const auto n = cipher.size() - tag_size;
        Bytes out(n);
        // The cast meets OpenSSL's non-const parameter; when decrypting, run() only hands the tag
        // over to be compared.
        if (!run(false, ad, cipher.first(n), out.data(), const_cast<std::uint8_t*>(cipher.data() + n)))
            return std::nullopt;
        return out;
    }

private:
    // Encrypts or decrypts one message; tag is written when enc is set and read otherwise. Each
    // call uses up one nonce, so both ends must handle the messages of a key in the same order,
    // with none left out.
    bool run(bool enc, ByteView ad, ByteView in, std::uint8_t* out, std::uint8_t* tag) {
        std::array<std::uint8_t, 12> iv{};
        // The first four bytes of the nonce stay zero and the counter follows, lowest byte first:
        // a count of 258 (0x0102) gives iv[4] = 2 and iv[5] = 1.
        for (int i = 0; i < 8; ++i) iv[4 + i] = std::uint8_t(nonce_ >> (8 * i));
        ++nonce_;
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
        int len = 0;
        if (EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key_.data(), iv.data(), enc) <= 0)
            return false;
        // When decrypting, the expected tag must be set before the final call, which compares it.
        // When encrypting, the tag exists only after that call, so it is fetched last.
        if (!enc && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(tag_size), tag) <= 0) return false;
        // A null output pointer tells OpenSSL that this is additional data, authenticated but not
        // encrypted. It must come before the text itself.
        if (!ad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, ad.data(), int(ad.size())) <= 0) return false;
        if (!in.empty() && EVP_CipherUpdate(ctx.get(), out, &len, in.data(), int(in.size())) <= 0) return false;
        if (EVP_CipherFinal_ex(ctx.get(), out + in.size(), &len) <= 0) return false;
        if (enc && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(tag_size), tag) <= 0) return false;
        return true;
    }

    Key key_{};
    bool has_key_ = false;
    std::uint64_t nonce_ = 0;
};

// The handshake state: h_ is a hash over everything exchanged so far, ck_ the chaining key that
// each DH result is mixed into, and cs_ the cipher under the latest key derived from it. Since h_
// is the additional data of each encryption, a difference between what the two sides saw makes the
// next decryption fail.
class SymmetricState {
public:
    SymmetricState() {
        constexpr std::string_view name = "Noise_XX_25519_ChaChaPoly_SHA256";
        // A name as long as the hash is used as the first hash value unhashed; a name of another
        // length would need other handling.
        static_assert(name.size() == 32);
        std::memcpy(h_.data(), name.data(), 32);
        ck_ = h_;
        mix_hash({});  // empty prologue
    }
    void mix_hash(ByteView data) {
        Bytes in(h_.begin(), h_.end());
        in.insert(in.end(), data.begin(), data.end());
        SHA256(in.data(), in.size(), h_.data());
    }
    void mix_key(const Key& ikm) {
        auto [ck, k] = hkdf2(ck_, ikm);
        ck_ = ck;
        cs_.init(k);
    }
    // Before the first mix_key() there is no key and the text goes out as it is, but it still
    // enters the hash. The cipher text is hashed, not the plain text, because both sides have
    // those same bytes.
    Bytes encrypt_and_hash(ByteView plain) {
        Bytes c = cs_.has_key() ? cs_.encrypt(h_, plain) : Bytes(plain.begin(), plain.end());
        mix_hash(c);
        return c;
    }
    std::optional<Bytes> decrypt_and_hash(ByteView cipher) {
        std::optional<Bytes> p = cs_.has_key() ? cs_.decrypt(h_, cipher) : Bytes(cipher.begin(), cipher.end());
        // A message that fails to decrypt leaves the hash as it was.
        if (p) mix_hash(cipher);
        return p;
    }
    // The first key is for data from the side that opened the handshake, the second for data to
    // it. The two roles therefore pass them to NoiseStream in opposite order.
    std::pair<Key, Key> split() const { return hkdf2(ck_, {}); }

private:
    Key h_{};
    Key ck_{};
    CipherState cs_;
};

// The encrypted stream after the handshake. Each direction has its own key and nonce count. plain_
// holds the last decrypted frame until readers have taken all of it, with offset_ marking how far
// they are.
class NoiseStream final : public Stream {
public:
    NoiseStream(StreamPtr raw, const Key& send, const Key& recv) : raw_(std::move(raw)) {
        send_.init(send);
        recv_.init(recv);
    }
    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        // A frame holding just a tag decrypts to nothing; the loop then reads the next one, as
        // returning 0 bytes for it could be taken for the end of the stream.
        while (plain_.empty()) {
            std::array<std::uint8_t, 2> len{};
            if (auto r = co_await read_exact(*raw_, len); !r) co_return std::unexpected(r.error());
            // The length is big-endian and includes the tag: bytes 0x01 0x10 announce 272 bytes,
            // of which 256 are plain text.
            Bytes frame(std::size_t(len[0]) << 8 | len[1]);
            if (auto r = co_await read_exact(*raw_, frame); !r) co_return std::unexpected(r.error());
            auto p = recv_.decrypt({}, frame);
            if (!p) {
                raw_->reset();
                co_return std::unexpected(noise_error::decrypt_failed);
            }
            plain_ = std::move(*p);
            offset_ = 0;
        }
        const auto n = std::min(buf.size(), plain_.size() - offset_);
        std::memcpy(buf.data(), plain_.data() + offset_, n);
        offset_ += n;
        // An emptied plain_ is what makes the next call read a new frame. What did not fit into
        // buf stays for that call, and offset_ restarts with the new frame.
        if (offset_ == plain_.size()) plain_.clear();
        co_return n;
    }
    Task<Result<void>> write(ByteView data) override {
        Bytes out;
        // An upper bound for all frames, with 2 bytes of length and 16 of tag each, so that out
        // does not grow while it is filled.
        out.reserve(data.size() + (data.size() / max_plain + 1) * (tag_size + 2));
        // Splits the data into frames and sends them in one write: 70000 bytes become frames of
        // 65519 and 4481 plain bytes, 70036 bytes in all. Empty data still sends one frame, with
        // just a tag.
        do {
            const auto n = std::min(data.size(), max_plain);
            auto c = send_.encrypt({}, data.first(n));
            out.push_back(std::uint8_t(c.size() >> 8));
            out.push_back(std::uint8_t(c.size()));
            out.insert(out.end(), c.begin(), c.end());
            data = data.subspan(n);
        } while (!data.empty());
        co_return co_await raw_->write(out);
    }
    Task<void> close() override { co_await raw_->close(); }
    void reset() override { raw_->reset(); }
    asio::any_io_executor get_executor() override { return raw_->get_executor(); }

private:
    StreamPtr raw_;
    CipherState send_;
    CipherState recv_;
    Bytes plain_;
    std::size_t offset_ = 0;
};

// Handshake messages have the same two-byte big-endian length as later frames, but no encryption
// of their own at this level; their parts are decrypted through SymmetricState.
Task<Result<Bytes>> read_message(Stream& s) {
    std::array<std::uint8_t, 2> len{};
    if (auto r = co_await read_exact(s, len); !r) co_return std::unexpected(r.error());
    Bytes msg(std::size_t(len[0]) << 8 | len[1]);
    if (auto r = co_await read_exact(s, msg); !r) co_return std::unexpected(r.error());
    co_return msg;
}

Task<Result<void>> write_message(Stream& s, ByteView msg) {
    Bytes out{std::uint8_t(msg.size() >> 8), std::uint8_t(msg.size())};
    out.insert(out.end(), msg.begin(), msg.end());
    co_return co_await s.write(out);
}

// The bytes under the identity signature. Signing and checking both build them here, so the two
// cannot drift apart.
Bytes signed_message(const Key& static_pub) {
    Bytes m;
    m.reserve(signature_prefix.size() + static_pub.size());
    m.insert(m.end(), signature_prefix.begin(), signature_prefix.end());
    m.insert(m.end(), static_pub.begin(), static_pub.end());
    return m;
}

}  // namespace

// The signature covers our static key, so a payload taken from one handshake does not fit another
// with a different static key.
Bytes make_handshake_payload(const Identity& id, const Key& static_pub) {
    pb::NoiseHandshakePayload p;
    p.set_identity_key(std::string(id.public_key.begin(), id.public_key.end()));
    const Bytes sig = id.sign(signed_message(static_pub));
    p.set_identity_sig(std::string(sig.begin(), sig.end()));
    const auto s = p.SerializeAsString();
    return Bytes(s.begin(), s.end());
}

// Returns the remote identity key once its signature over remote_static holds. remote_static must
// be the key received in this same handshake, since that is what ties the identity to the
// connection. Missing fields, or stream muxer names that are not UTF-8, fail before verify is
// called.
Result<Bytes> check_handshake_payload(ByteView payload, const Key& remote_static, const Verifier& verify) {
    pb::NoiseHandshakePayload p;
    if (!p.ParseFromArray(payload.data(), int(payload.size())) || !p.has_identity_key() || !p.has_identity_sig() ||
        !std::ranges::all_of(p.extensions().stream_muxers(), detail::valid_utf8))
        return std::unexpected(noise_error::bad_payload);
    const Bytes key(p.identity_key().begin(), p.identity_key().end());
    const Bytes sig(p.identity_sig().begin(), p.identity_sig().end());
    if (!verify(key, signed_message(remote_static), sig)) return std::unexpected(noise_error::bad_signature);
    return key;
}

namespace {

std::optional<Key> to_key(ByteView b) {
    if (b.size() != 32) return std::nullopt;
    Key k{};
    std::memcpy(k.data(), b.data(), 32);
    return k;
}

// MixKey(DH(local, remote)); false when the remote key is unusable.
bool mix_dh(SymmetricState& ss, const KeyPair& local, const Key& remote) {
    auto shared = dh(local, remote);
    // On failure ss is left unchanged, and the callers give up the handshake.
    if (shared) ss.mix_key(*shared);
    return shared.has_value();
}

// The ladder step fails as a whole: the raw stream is dropped with any error.
Task<Result<Secured>> fail(StreamPtr& raw, Error e) {
    raw->reset();
    co_return std::unexpected(e);
}

// "s, then the DH of our static key with the remote ephemeral one, then our payload": the part of a
// handshake message that carries our static key, alike for both roles.
std::optional<Bytes> write_static(SymmetricState& ss, const KeyPair& s, const Key& re, const Identity& id) {
    // The static key goes out under the key from the earlier DH. mix_dh() then replaces the key,
    // so the payload is encrypted under a newer one; read_static() follows the same order.
    Bytes out = ss.encrypt_and_hash(s.pub);
    if (!mix_dh(ss, s, re)) return std::nullopt;
    auto enc_payload = ss.encrypt_and_hash(make_handshake_payload(id, s.pub));
    out.insert(out.end(), enc_payload.begin(), enc_payload.end());
    return out;
}

// The counterpart: the remote static key, its DH with our ephemeral key, then the remote payload,
// checked; gives the remote identity key.
Result<Bytes> read_static(SymmetricState& ss, const KeyPair& e, ByteView part, const Verifier& verify) {
    // An encrypted static key is 32 bytes plus a 16-byte tag. A part of exactly 48 bytes passes
    // here but fails below, as the payload then lacks even its tag.
    if (part.size() < 48) return std::unexpected(noise_error::handshake_failed);
    auto rs_bytes = ss.decrypt_and_hash(part.first(48));
    if (!rs_bytes) return std::unexpected(noise_error::handshake_failed);
    // 48 bytes decrypt to exactly 32, so to_key() has a value here.
    const Key rs = *to_key(*rs_bytes);
    if (!mix_dh(ss, e, rs)) return std::unexpected(noise_error::handshake_failed);
    auto payload = ss.decrypt_and_hash(part.subspan(48));
    if (!payload) return std::unexpected(noise_error::handshake_failed);
    return check_handshake_payload(*payload, rs, verify);
}
}  // namespace

Task<Result<Secured>> secure_outbound(StreamPtr raw, const Identity& id, const Verifier& verify) {
    SymmetricState ss;
    const KeyPair e = generate_x25519();
    const KeyPair s = generate_x25519();
    // -> e
    ss.mix_hash(e.pub);
    Bytes msg1(e.pub.begin(), e.pub.end());
    // No key exists yet, so this adds no bytes and the message stays at 32. The call still
    // matters: it mixes an empty payload into the hash, as the other side does on receipt.
    auto empty = ss.encrypt_and_hash({});
    msg1.insert(msg1.end(), empty.begin(), empty.end());
    if (auto w = co_await write_message(*raw, msg1); !w) co_return co_await fail(raw, w.error());
    // <- e, ee, s, es
    auto msg2 = co_await read_message(*raw);
    if (!msg2) co_return co_await fail(raw, msg2.error());
    // The ephemeral key, then at least the encrypted static key: 80 bytes. This must come before
    // the slices below, which would otherwise run past the end.
    if (msg2->size() < 32 + 48) co_return co_await fail(raw, noise_error::handshake_failed);
    const Key re = *to_key(ByteView(*msg2).first(32));
    ss.mix_hash(re);
    if (!mix_dh(ss, e, re)) co_return co_await fail(raw, noise_error::handshake_failed);
    auto remote_key = read_static(ss, e, ByteView(*msg2).subspan(32), verify);
    if (!remote_key) co_return co_await fail(raw, remote_key.error());
    // -> s, se
    auto msg3 = write_static(ss, s, re, id);
    if (!msg3) co_return co_await fail(raw, noise_error::handshake_failed);
    if (auto w = co_await write_message(*raw, *msg3); !w) co_return co_await fail(raw, w.error());
    auto [k1, k2] = ss.split();
    // This side opened the handshake, so it sends with the first key and receives with the second.
    co_return Secured{std::make_unique<NoiseStream>(std::move(raw), k1, k2), std::move(*remote_key)};
}

Task<Result<Secured>> secure_inbound(StreamPtr raw, const Identity& id, const Verifier& verify) {
    SymmetricState ss;
    const KeyPair e = generate_x25519();
    const KeyPair s = generate_x25519();
    // -> e
    auto msg1 = co_await read_message(*raw);
    if (!msg1) co_return co_await fail(raw, msg1.error());
    if (msg1->size() < 32) co_return co_await fail(raw, noise_error::handshake_failed);
    const Key re = *to_key(ByteView(*msg1).first(32));
    ss.mix_hash(re);
    // What follows the ephemeral key is a payload in the clear. It is not used, but it must enter
    // the hash to match the sender's.
    if (!ss.decrypt_and_hash(ByteView(*msg1).subspan(32))) co_return co_await fail(raw, noise_error::handshake_failed);
    // <- e, ee, s, es
    ss.mix_hash(e.pub);
    Bytes msg2(e.pub.begin(), e.pub.end());
    // Mixed in before write_static(), so that our static key already goes out encrypted.
    if (!mix_dh(ss, e, re)) co_return co_await fail(raw, noise_error::handshake_failed);
    auto static_part = write_static(ss, s, re, id);
    if (!static_part) co_return co_await fail(raw, noise_error::handshake_failed);
    msg2.insert(msg2.end(), static_part->begin(), static_part->end());
    if (auto w = co_await write_message(*raw, msg2); !w) co_return co_await fail(raw, w.error());
    // -> s, se
    auto msg3 = co_await read_message(*raw);
    if (!msg3) co_return co_await fail(raw, msg3.error());
    // The third message is just the static part; it is read with our ephemeral key, the
    // counterpart of the static-key DH the other side did in write_static().
    auto remote_key = read_static(ss, e, *msg3, verify);
    if (!remote_key) co_return co_await fail(raw, remote_key.error());
    auto [k1, k2] = ss.split();
    // The keys are swapped against secure_outbound(): what one side sends with, the other receives
    // with.
    co_return Secured{std::make_unique<NoiseStream>(std::move(raw), k2, k1), std::move(*remote_key)};
}

}  // namespace p2p::noise
