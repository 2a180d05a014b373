#include "wire/identity.hpp"

#include <sodium.h>

#include <string>

#include <fmt/format.h>

#include "common/encoding.hpp"

namespace identity {

namespace {

void ensure_sodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) fatal("libsodium could not be initialised");
        return true;
    }();
    (void)ready;
}

// The neutral element (x = 0, y = 1): adding it decodes the other operand and changes nothing.
constexpr Bytes32 kNeutral = {1};

// Whether the low 255 bits, y, are at least 2^255 - 256: the top 247 bits are all set. y is
// then p - 1 - k for p = 2^255 - 19, with the low byte 0xec - k (k may be negative).
bool y_is_near_p(const Bytes32& bytes) {
    if ((bytes[31] & 0x7F) != 0x7F) return false;
    for (int i = 1; i < 31; ++i) {
        if (bytes[i] != 0xFF) return false;
    }
    return true;
}

bool y_is_one(const Bytes32& bytes) {
    if (bytes[0] != 1 || (bytes[31] & 0x7F) != 0) return false;
    for (int i = 1; i < 31; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

}  // namespace

bool decodes_to_point(const Bytes32& bytes) {
    ensure_sodium();
    // RFC 8032, 5.1.3: the low 255 bits are y, the top bit the sign of x. libsodium's decoding
    // reads y modulo p, so the encodings of p to 2^255 - 1 are refused here first.
    if (y_is_near_p(bytes) && bytes[0] >= 0xED) return false;
    // x is zero exactly when y is 1 or -1, and zero has no negative: the sign bit must then be
    // clear. libsodium takes these two encodings as the points without the bit.
    const bool sign = (bytes[31] & 0x80) != 0;
    if (sign && (y_is_one(bytes) || (y_is_near_p(bytes) && bytes[0] == 0xEC))) return false;
    // What remains is whether y gives an x on the curve. The sum fails exactly when an operand
    // does not decode; unlike libsodium's validity check it takes points of every order.
    Bytes32 sum;
    return crypto_core_ed25519_add(sum.data(), bytes.data(), kNeutral.data()) == 0;
}

std::string IdentityError::to_string() const {
    switch (kind) {
        case Kind::BadHex: return "invalid hex";
        case Kind::BadLength: return fmt::format("bad length: expected {} bytes, got {}", expected, got);
        case Kind::BadPublicKey: return "invalid ed25519 public key";
    }
    return "invalid ed25519 public key";
}

std::string IdentityError::debug() const {
    switch (kind) {
        case Kind::BadHex: return "BadHex";
        case Kind::BadLength: return fmt::format("BadLength {{ expected: {}, got: {} }}", expected, got);
        case Kind::BadPublicKey: return "BadPublicKey";
    }
    return "BadPublicKey";
}

Result<IdentityPublicKey, IdentityError> IdentityPublicKey::from_bytes(const Bytes32& bytes) {
    if (!decodes_to_point(bytes)) return err(IdentityError::bad_public_key());
    return IdentityPublicKey(bytes);
}

std::string IdentityPublicKey::to_hex() const { return hex_lower(std::span<const uint8_t>(bytes_)); }

IdentitySecretKey IdentitySecretKey::generate() {
    ensure_sodium();
    Bytes32 secret;
    randombytes_buf(secret.data(), secret.size());
    IdentitySecretKey k = from_secret_bytes(secret);
    sodium_memzero(secret.data(), secret.size());
    return k;
}

IdentitySecretKey IdentitySecretKey::from_secret_bytes(const Bytes32& secret) {
    ensure_sodium();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    if (crypto_sign_seed_keypair(pk, sk, secret.data()) != 0) fatal("ed25519 key derivation failed");
    sodium_memzero(sk, sizeof sk);
    Bytes32 pub;
    std::copy(pk, pk + 32, pub.begin());
    return IdentitySecretKey(secret, IdentityPublicKey(pub));
}

IdentitySecretKey::~IdentitySecretKey() { sodium_memzero(secret_.data(), secret_.size()); }

// The system's one hex encoder serves; these spell it for key bytes.
std::string hex_lower(std::span<const uint8_t> bytes) {
    return encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string hex_lower(std::string_view bytes) { return encoding::hex_encode(bytes); }

}  // namespace identity
