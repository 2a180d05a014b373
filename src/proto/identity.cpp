#include "proto/identity.hpp"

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

// ---- arithmetic modulo p = 2^255 - 19, four 64-bit limbs, least significant first ----
//
// Values are kept below 2^256 and reduced fully only to compare. 2^256 = 38 (mod p).
using u128 = unsigned __int128;
using Fe = std::array<uint64_t, 4>;

constexpr Fe kP = {0xFFFFFFFFFFFFFFEDull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull};
// d = -121665/121666 mod p.
constexpr Fe kD = {0x75EB4DCA135978A3ull, 0x00700A4D4141D8ABull, 0x8CC740797779E898ull, 0x52036CEE2B6FFE73ull};
// (p - 5) / 8 = 2^252 - 3.
constexpr Fe kExp = {0xFFFFFFFFFFFFFFFDull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x0FFFFFFFFFFFFFFFull};
constexpr Fe kOne = {1, 0, 0, 0};

// Adds carry * 2^256 back as carry * 38 until nothing is left over.
void fold(Fe& a, uint64_t carry) {
    while (carry != 0) {
        u128 t = u128(a[0]) + u128(carry) * 38;
        a[0] = uint64_t(t);
        carry = uint64_t(t >> 64);
        for (int i = 1; i < 4 && carry != 0; ++i) {
            t = u128(a[i]) + carry;
            a[i] = uint64_t(t);
            carry = uint64_t(t >> 64);
        }
    }
}

Fe add(const Fe& a, const Fe& b) {
    Fe r;
    uint64_t c = 0;
    for (int i = 0; i < 4; ++i) {
        u128 t = u128(a[i]) + b[i] + c;
        r[i] = uint64_t(t);
        c = uint64_t(t >> 64);
    }
    fold(r, c);
    return r;
}

Fe sub(const Fe& a, const Fe& b) {
    Fe r;
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        u128 t = u128(a[i]) - b[i] - borrow;
        r[i] = uint64_t(t);
        borrow = uint64_t(t >> 64) ? 1 : 0;
    }
    // A borrow means the limbs hold a - b + 2^256; take 38 away (2^256 = 38) as often as
    // that borrows again.
    while (borrow) {
        uint64_t b2 = 38;
        borrow = 0;
        for (int i = 0; i < 4; ++i) {
            u128 t = u128(r[i]) - b2;
            r[i] = uint64_t(t);
            b2 = uint64_t(t >> 64) ? 1 : 0;
            if (!b2) break;
        }
        borrow = b2;
    }
    return r;
}

Fe mul(const Fe& a, const Fe& b) {
    uint64_t w[8] = {0};
    for (int i = 0; i < 4; ++i) {
        uint64_t c = 0;
        for (int j = 0; j < 4; ++j) {
            u128 t = u128(a[i]) * b[j] + w[i + j] + c;
            w[i + j] = uint64_t(t);
            c = uint64_t(t >> 64);
        }
        w[i + 4] = c;
    }
    Fe r;
    uint64_t c = 0;
    for (int i = 0; i < 4; ++i) {
        u128 t = u128(w[i + 4]) * 38 + w[i] + c;
        r[i] = uint64_t(t);
        c = uint64_t(t >> 64);
    }
    fold(r, c);
    return r;
}

bool geq(const Fe& a, const Fe& b) {
    for (int i = 3; i >= 0; --i) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return true;
}

Fe canonical(Fe a) {
    while (geq(a, kP)) {
        uint64_t borrow = 0;
        for (int i = 0; i < 4; ++i) {
            u128 t = u128(a[i]) - kP[i] - borrow;
            a[i] = uint64_t(t);
            borrow = uint64_t(t >> 64) ? 1 : 0;
        }
    }
    return a;
}

bool fe_eq(const Fe& a, const Fe& b) { return canonical(a) == canonical(b); }

bool is_zero(const Fe& a) { return canonical(a) == Fe{0, 0, 0, 0}; }

Fe pow(const Fe& base, const Fe& e) {
    Fe r = kOne;
    for (int i = 255; i >= 0; --i) {
        r = mul(r, r);
        if ((e[i / 64] >> (i % 64)) & 1) r = mul(r, base);
    }
    return r;
}

}  // namespace

bool decodes_to_point(const Bytes32& bytes) {
    // RFC 8032, 5.1.3: the low 255 bits are y, the top bit the sign of x.
    Fe y{};
    for (int i = 0; i < 32; ++i) y[i / 8] |= uint64_t(bytes[i]) << (8 * (i % 8));
    const bool sign = (y[3] >> 63) & 1;
    y[3] &= 0x7FFFFFFFFFFFFFFFull;
    if (geq(y, kP)) return false;  // not canonical

    // x^2 = (y^2 - 1) / (d y^2 + 1) = u / v.
    Fe y2 = mul(y, y);
    Fe u = sub(y2, kOne);
    Fe v = add(mul(kD, y2), kOne);
    // Candidate root x = u v^3 (u v^7)^((p-5)/8).
    Fe v3 = mul(mul(v, v), v);
    Fe v7 = mul(mul(v3, v3), v);
    Fe x = mul(mul(u, v3), pow(mul(u, v7), kExp));
    Fe vx2 = mul(v, mul(x, x));
    // v x^2 = u: x is a root; v x^2 = -u: x sqrt(-1) is (it exists, so only the test matters).
    if (!fe_eq(vx2, u) && !is_zero(add(vx2, u))) return false;
    // x is zero exactly when u is (y = 1 or y = -1), and zero has no negative: the sign bit
    // must then be clear.
    if (is_zero(u) && sign) return false;
    return true;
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
