// Identity keys: the Ed25519 key pair a machine is known by, and the public key that is its
// endpoint id, shown as 64 lowercase hex characters.
//
// Plain values: copy them between threads freely. A secret key wipes its bytes when it goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace identity {

using Bytes32 = std::array<uint8_t, 32>;

struct IdentityError {
    enum class Kind { BadHex, BadLength, BadPublicKey };
    Kind kind = Kind::BadPublicKey;
    size_t expected = 0;  // BadLength only
    size_t got = 0;       // BadLength only

    static IdentityError bad_hex() { return {Kind::BadHex, 0, 0}; }
    static IdentityError bad_length(size_t expected, size_t got) { return {Kind::BadLength, expected, got}; }
    static IdentityError bad_public_key() { return {Kind::BadPublicKey, 0, 0}; }

    // "invalid hex", "bad length: expected {} bytes, got {}", "invalid ed25519 public key".
    std::string to_string() const;
    // "BadHex", "BadLength { expected: 32, got: 31 }", "BadPublicKey".
    std::string debug() const;
    bool operator==(const IdentityError&) const = default;
};

// An Ed25519 public key: 32 bytes that decode to a point of the curve (RFC 8032, 5.1.3: y
// canonical, x recoverable, no "x = 0 with the sign bit set"). Points of small order are
// keys too; nothing else is checked.
class IdentityPublicKey {
public:
    // Error: BadPublicKey when the bytes are no curve point.
    static Result<IdentityPublicKey, IdentityError> from_bytes(const Bytes32& bytes);
    // Exactly the bytes it was made from.
    const Bytes32& to_bytes() const { return bytes_; }
    // 64 lowercase hex characters.
    std::string to_hex() const;

    bool operator==(const IdentityPublicKey&) const = default;

private:
    explicit IdentityPublicKey(const Bytes32& b) : bytes_(b) {}
    friend class IdentitySecretKey;
    Bytes32 bytes_{};
};

// An Ed25519 signing key (its 32-byte secret, RFC 8032) with the public key derived once.
class IdentitySecretKey {
public:
    // 32 bytes from the operating system's random source; its failure is fatal.
    static IdentitySecretKey generate();
    // Any 32 bytes are a key.
    static IdentitySecretKey from_secret_bytes(const Bytes32& secret);

    IdentitySecretKey(const IdentitySecretKey&) = default;
    IdentitySecretKey& operator=(const IdentitySecretKey&) = default;
    ~IdentitySecretKey();

    // A copy of the 32 secret bytes.
    Bytes32 secret_bytes() const { return secret_; }
    // The derived public key (no computation).
    const IdentityPublicKey& public_key() const { return public_; }

private:
    IdentitySecretKey(const Bytes32& secret, const IdentityPublicKey& pk) : secret_(secret), public_(pk) {}
    Bytes32 secret_{};
    IdentityPublicKey public_;
};

// Two lowercase hex characters per byte, high nibble first; empty for empty input.
std::string hex_lower(std::span<const uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// Whether 32 bytes decode to a curve point by RFC 8032, 5.1.3.
bool decodes_to_point(const Bytes32& bytes);

}  // namespace identity
