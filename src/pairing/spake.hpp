// SPAKE2 over the Ed25519 group, and the two steps of the joining side of the ceremony
// built on it.
//
// A side sends one side byte ('A' 0x41 or 'B' 0x42) and a 32-byte group element:
//   side A: X = x·G + w·M,   K = x·(Y − w·N)
//   side B: Y = y·G + w·N,   K = y·(X − w·M)
// with x, y random scalars, w the password scalar (the 48 bytes of HKDF-SHA-256 over the
// password with an empty salt and the info "SPAKE2 pw", read as a big-endian integer
// modulo the group order) and M, N fixed points. Both sides derive the shared key
//   SHA-256(SHA-256(password) ‖ SHA-256(id A) ‖ SHA-256(id B) ‖ X ‖ Y ‖ K),
// the elements without their side byte. An incoming element must be the canonical
// encoding of a point of the prime-order subgroup other than the identity; anything else
// is refused before it is used.
//
// Secrets (the scalars, the password's hash, the shared key) are wiped when their holder
// goes and are never put into a text. The password itself is only read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "pairing/transcript.hpp"

namespace spake {

inline constexpr size_t kElementLen = 32;
inline constexpr size_t kMessageLen = 1 + kElementLen;

// 32 bytes that are wiped when they go (copies wipe themselves too).
struct Secret32 {
    std::array<uint8_t, 32> bytes{};

    Secret32() = default;
    Secret32(const Secret32&) = default;
    Secret32& operator=(const Secret32&) = default;
    ~Secret32();
    bool operator==(const Secret32&) const = default;
};

// The password scalar w of a password, 32 bytes little-endian, reduced.
Secret32 password_scalar(std::string_view password);

// What SPAKE2 takes of a password: its scalar w and its SHA-256 digest. Made once from a code,
// it lets the code itself go while exchanges that use it are still to come.
struct Password {
    Secret32 w;
    Secret32 hash;
    static Password of(std::string_view password);
};

enum class Side : uint8_t { A = 0x41, B = 0x42 };

// One side of one SPAKE2 exchange: start it, send message(), finish it with the other
// side's message. Move-only; finishing consumes the secret scalar.
class Spake2 {
public:
    // With a scalar from the operating system's random source.
    static Spake2 start(Side side, std::string_view password, std::string_view id_a, std::string_view id_b);
    static Spake2 start(Side side, const Password& password, std::string_view id_a, std::string_view id_b);
    // With a given scalar (any 32 bytes, little-endian, reduced modulo the group order; a
    // scalar that reduces to 0 is a broken invariant). For known-answer tests.
    static Spake2 start_with_scalar(Side side, std::string_view password, std::string_view id_a,
                                    std::string_view id_b, const Secret32& scalar);
    static Spake2 start_with_scalar(Side side, const Password& password, std::string_view id_a,
                                    std::string_view id_b, const Secret32& scalar);

    Spake2(Spake2&&) noexcept;
    Spake2& operator=(Spake2&&) noexcept;
    Spake2(const Spake2&) = delete;
    Spake2& operator=(const Spake2&) = delete;
    ~Spake2();

    Side side() const { return side_; }
    // The 33 bytes to send: the side byte and the element.
    const std::string& message() const { return message_; }

    // The shared key from the other side's message. Errors (texts of this module):
    //   "wrong length: expected 33 bytes, got {}", "bad side byte 0x{:02x}",
    //   "corrupt message: not an element of the prime-order group",
    //   "degenerate key: the derived point is the identity", "already finished".
    Result<Secret32, std::string> finish(std::string_view peer_message);

private:
    Spake2() = default;
    void wipe();

    Side side_ = Side::A;
    bool finished_ = false;
    Secret32 scalar_;
    Secret32 w_;
    Secret32 pw_hash_;
    std::array<uint8_t, 32> id_a_hash_{};
    std::array<uint8_t, 32> id_b_hash_{};
    std::string message_;
};

// ---- the joining side's two steps ----

// What survives between the two steps.
struct SpakePending {
    Spake2 state;
    transcript::Transcript transcript;
    std::string own_message;  // a copy of the joiner's message, as sent in Spake1
};

// The result of a good confirmation. Only the tag goes further; the key encrypts nothing.
struct SpakeFinished {
    identity::IdentityPublicKey responder_key;
    Secret32 shared_key;
    transcript::Tag initiator_tag{};
};

// A failed finish: the SPAKE2 failure's text, or none when the responder's tag does not verify.
struct SpakeFailure {
    std::optional<std::string> detail;
};

// Starts side A with the identities of both roles of the transcript and the code's bytes as
// the password; gives the pending state and the 33-byte message for Spake1.
std::pair<SpakePending, std::string> spake_start(const transcript::Transcript& t, std::string_view code);
std::pair<SpakePending, std::string> spake_start(const transcript::Transcript& t, const Password& code);
// As spake_start with a given scalar (known-answer tests).
std::pair<SpakePending, std::string> spake_start_with_scalar(const transcript::Transcript& t,
                                                             std::string_view code, const Secret32& scalar);
std::pair<SpakePending, std::string> spake_start_with_scalar(const transcript::Transcript& t,
                                                             const Password& code, const Secret32& scalar);

// Finishes SPAKE2 with the responder's message, verifies the responder's tag (role
// responder, the joiner's message first) and computes the joiner's tag (role initiator).
// Errors: SpakeFailure with `detail` = Spake2::finish's text for a message that does not
// finish, or with no detail when the responder's tag does not verify.
Result<SpakeFinished, SpakeFailure> spake_finish(SpakePending pending, std::string_view responder_msg,
                                                 std::string_view responder_tag);

}  // namespace spake
