/*
 * Runs one side of a password-authenticated key exchange on the Ed25519 group and builds the
 * joiner's two steps on it. The overloads that take a password as text turn it into a Password and
 * forward, so each start ends in one routine that blinds the public point and stores what
 * finishing needs. Finishing checks the peer's message, takes its blinding off and hashes both
 * elements and the shared point into the key, after which the secrets are wiped. The joiner's tag
 * is made only once the responder's tag has verified.
 */
#include "pairing/spake.hpp"

#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "common/hkdf.hpp"

namespace spake {

namespace {

using Point = std::array<uint8_t, 32>;

Point point_from_hex(const char* hex) {
    Point p{};
    size_t n = 0;
    // Without an end pointer libsodium fails on a character that is not hex, and n catches a
    // string that is too short, so only 64 hex digits pass.
    if (sodium_hex2bin(p.data(), p.size(), hex, std::strlen(hex), nullptr, &n, nullptr) != 0 || n != 32)
        fatal("spake: bad point constant");
    return p;
}

// The fixed points of the construction; neither side may know their discrete logarithms.
const Point& point_m() {
    static const Point m = point_from_hex("15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312");
    return m;
}
const Point& point_n() {
    static const Point n = point_from_hex("f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3");
    return n;
}

// The neutral point (0, 1): y = 1 in little-endian with the sign bit of x clear, hence a 1 and 31
// zero bytes.
constexpr Point kIdentity = {1};

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::array<uint8_t, 32> sha256(std::string_view bytes) {
    std::array<uint8_t, 32> h{};
    crypto_hash_sha256(h.data(), u8(bytes), bytes.size());
    return h;
}

// scalar·P, where a result at the identity is kept as the identity (libsodium reports it as
// a failure but writes it); P must be a valid point of the prime-order group.
Point mul(const Secret32& scalar, const Point& p) {
    Point q{};
    // A password scalar of 0 ends up here; adding or subtracting the identity changes nothing, so
    // both sides still agree. An invalid p gives the same return code and would pass as the
    // identity, hence the precondition.
    if (crypto_scalarmult_ed25519_noclamp(q.data(), scalar.bytes.data(), p.data()) != 0) q = kIdentity;
    return q;
}

// A point of the prime-order subgroup, not the identity (nor of small order), written in
// its one canonical encoding.
bool valid_element(const uint8_t* e) {
    if (crypto_core_ed25519_is_valid_point(e) != 1) return false;
    Point again{};
    // Adding the identity decodes and re-encodes the point, so the comparison ties each accepted
    // point to one spelling. That matters because the key hash takes the element's raw bytes.
    if (crypto_core_ed25519_add(again.data(), e, kIdentity.data()) != 0) return false;
    return std::memcmp(again.data(), e, 32) == 0;
}

}  // namespace

Secret32::~Secret32() { sodium_memzero(bytes.data(), bytes.size()); }

Secret32 password_scalar(std::string_view password) {
    std::string okm = hkdf::sha256({}, password, "SPAKE2 pw", 48);
    // The 48 bytes are a big-endian integer; the reduction takes 64 little-endian bytes.
    unsigned char wide[64] = {};
    // okm[47], the least significant byte, lands in wide[0] and okm[0] in wide[47]; wide[48] to
    // wide[63] stay zero, so the value is unchanged before it is reduced.
    for (size_t i = 0; i < 48; ++i) wide[i] = static_cast<unsigned char>(okm[47 - i]);
    Secret32 w;
    crypto_core_ed25519_scalar_reduce(w.bytes.data(), wide);
    sodium_memzero(wide, sizeof wide);
    sodium_memzero(okm.data(), okm.size());
    return w;
}

Password Password::of(std::string_view password) {
    Password p;
    p.w = password_scalar(password);
    p.hash.bytes = sha256(password);
    return p;
}

Spake2 Spake2::start(Side side, std::string_view password, std::string_view id_a, std::string_view id_b) {
    return start(side, Password::of(password), id_a, id_b);
}

Spake2 Spake2::start(Side side, const Password& password, std::string_view id_a, std::string_view id_b) {
    Secret32 x;
    crypto_core_ed25519_scalar_random(x.bytes.data());
    return start_with_scalar(side, password, id_a, id_b, x);
}

Spake2 Spake2::start_with_scalar(Side side, std::string_view password, std::string_view id_a,
                                 std::string_view id_b, const Secret32& scalar) {
    return start_with_scalar(side, Password::of(password), id_a, id_b, scalar);
}

Spake2 Spake2::start_with_scalar(Side side, const Password& password, std::string_view id_a,
                                 std::string_view id_b, const Secret32& scalar) {
    Spake2 s;
    s.side_ = side;
    unsigned char wide[64] = {};
    std::memcpy(wide, scalar.bytes.data(), 32);
    // The reduction reads 64 bytes, so the scalar sits in the low half under 32 zero bytes; a
    // scalar of the group order plus 5 becomes 5.
    crypto_core_ed25519_scalar_reduce(s.scalar_.bytes.data(), wide);
    sodium_memzero(wide, sizeof wide);
    // With a zero scalar the message would be the blinding point alone, which depends on nothing
    // but the password.
    if (sodium_is_zero(s.scalar_.bytes.data(), 32)) fatal("spake: zero scalar");
    s.w_ = password.w;
    s.pw_hash_ = password.hash;
    s.id_a_hash_ = sha256(id_a);
    s.id_b_hash_ = sha256(id_b);

    Point xg{};
    if (crypto_scalarmult_ed25519_base_noclamp(xg.data(), s.scalar_.bytes.data()) != 0)
        fatal("spake: scalar times the base point failed");
    // w·M and w·N are as good as the password to a guesser: wiped like it.
    Point blind = mul(s.w_, side == Side::A ? point_m() : point_n());
    Point elem{};
    if (crypto_core_ed25519_add(elem.data(), xg.data(), blind.data()) != 0) fatal("spake: point addition failed");
    sodium_memzero(blind.data(), blind.size());
    sodium_memzero(xg.data(), xg.size());
    // The side byte goes first, so the element starts at offset 1; finish relies on that when it
    // reads its own message back.
    s.message_.push_back(static_cast<char>(side));
    s.message_.append(reinterpret_cast<const char*>(elem.data()), elem.size());
    return s;
}

Spake2::Spake2(Spake2&& o) noexcept
    : side_(o.side_), finished_(o.finished_), scalar_(o.scalar_), w_(o.w_), pw_hash_(o.pw_hash_),
      id_a_hash_(o.id_a_hash_), id_b_hash_(o.id_b_hash_), message_(std::move(o.message_)) {
    // Secret32 has no move of its own, so the secrets above were copied and must be erased in the
    // source. The source also counts as finished from here on.
    o.wipe();
}

Spake2& Spake2::operator=(Spake2&& o) noexcept {
    // Without this test a self-assignment would wipe the secrets it is meant to keep.
    if (this != &o) {
        side_ = o.side_;
        finished_ = o.finished_;
        scalar_ = o.scalar_;
        w_ = o.w_;
        pw_hash_ = o.pw_hash_;
        id_a_hash_ = o.id_a_hash_;
        id_b_hash_ = o.id_b_hash_;
        message_ = std::move(o.message_);
        o.wipe();
    }
    return *this;
}

Spake2::~Spake2() { wipe(); }

// Shared by finish, both moves and the destructor. The identity hashes and the message stay, as
// they are not secret; the finished mark keeps the zeroed scalars from being used in another
// exchange.
void Spake2::wipe() {
    sodium_memzero(scalar_.bytes.data(), 32);
    sodium_memzero(w_.bytes.data(), 32);
    sodium_memzero(pw_hash_.bytes.data(), 32);
    finished_ = true;
}

// A message refused for its length, side byte or element leaves the state untouched, so another
// one can still be tried. Once the key computation is reached the exchange is used up, even if the
// result is degenerate.
Result<Secret32, std::string> Spake2::finish(std::string_view peer_message) {
    if (finished_) return err(std::string("already finished"));
    if (peer_message.size() != kMessageLen)
        return err(fmt::format("wrong length: expected {} bytes, got {}", kMessageLen, peer_message.size()));
    const uint8_t want = static_cast<uint8_t>(side_ == Side::A ? Side::B : Side::A);
    const uint8_t got = static_cast<uint8_t>(peer_message[0]);
    // Also refuses a side's own message sent back to it: side A wants 0x42 and its own message
    // starts with 0x41.
    if (got != want) return err(fmt::format("bad side byte 0x{:02x}", got));
    const uint8_t* peer = u8(peer_message) + 1;
    if (!valid_element(peer)) return err(std::string("corrupt message: not an element of the prime-order group"));

    // Remove the peer's blinding, then multiply by our scalar: both sides reach x·y·G.
    Point unblind = mul(w_, side_ == Side::A ? point_n() : point_m());
    Point base{};
    if (crypto_core_ed25519_sub(base.data(), peer, unblind.data()) != 0) fatal("spake: point subtraction failed");
    sodium_memzero(unblind.data(), unblind.size());
    Point k{};
    // Fails when the peer sent exactly the blinding point, since nothing is left after the
    // subtraction and the result would not depend on our scalar. The flag is only kept here, so
    // that the wiping below still runs before the error returns.
    const bool degenerate = crypto_scalarmult_ed25519_noclamp(k.data(), scalar_.bytes.data(), base.data()) != 0;
    const uint8_t* own = u8(message_) + 1;
    // X is side A's element whichever side computes, so both hash the two elements in the same
    // order.
    const uint8_t* x = side_ == Side::A ? own : peer;
    const uint8_t* y = side_ == Side::A ? peer : own;

    Secret32 key;
    if (!degenerate) {
        crypto_hash_sha256_state st;
        crypto_hash_sha256_init(&st);
        // Each of the six parts is 32 bytes, 192 in all, so no length prefixes are needed to keep
        // them apart.
        crypto_hash_sha256_update(&st, pw_hash_.bytes.data(), 32);
        crypto_hash_sha256_update(&st, id_a_hash_.data(), 32);
        crypto_hash_sha256_update(&st, id_b_hash_.data(), 32);
        crypto_hash_sha256_update(&st, x, 32);
        crypto_hash_sha256_update(&st, y, 32);
        crypto_hash_sha256_update(&st, k.data(), 32);
        crypto_hash_sha256_final(&st, key.bytes.data());
        sodium_memzero(&st, sizeof st);
    }
    sodium_memzero(k.data(), k.size());
    // Must follow the hash above, which still reads the password's hash.
    wipe();
    if (degenerate) return err(std::string("degenerate key: the derived point is the identity"));
    return key;
}

std::pair<SpakePending, std::string> spake_start_with_scalar(const transcript::Transcript& t,
                                                             std::string_view code, const Secret32& scalar) {
    return spake_start_with_scalar(t, Password::of(code), scalar);
}

std::pair<SpakePending, std::string> spake_start_with_scalar(const transcript::Transcript& t,
                                                             const Password& code, const Secret32& scalar) {
    using transcript::PairingRole;
    // The joiner is side A, so the initiator's identity goes first; the responder must pass the
    // two in this same order or the keys differ.
    const std::string id_a = transcript::transcript_id_bytes(t, PairingRole::Initiator);
    const std::string id_b = transcript::transcript_id_bytes(t, PairingRole::Responder);
    Spake2 s = Spake2::start_with_scalar(Side::A, code, id_a, id_b, scalar);
    // Copied before s is moved from, because the message is needed both in the pending state and
    // as the text to send.
    std::string msg = s.message();
    return {SpakePending{std::move(s), t, msg}, msg};
}

std::pair<SpakePending, std::string> spake_start(const transcript::Transcript& t, std::string_view code) {
    return spake_start(t, Password::of(code));
}

std::pair<SpakePending, std::string> spake_start(const transcript::Transcript& t, const Password& code) {
    Secret32 x;
    crypto_core_ed25519_scalar_random(x.bytes.data());
    return spake_start_with_scalar(t, code, x);
}

Result<SpakeFinished, SpakeFailure> spake_finish(SpakePending pending, std::string_view responder_msg,
                                                 std::string_view responder_tag) {
    using transcript::PairingRole;
    // The pending state came in by value, so it is gone after this call whatever the outcome; a
    // failed ceremony needs a new start.
    auto key = pending.state.finish(responder_msg);
    if (!key.ok()) return err(SpakeFailure{std::move(key).error()});
    transcript::Key32 k{};
    // Key32 is a plain array that does not wipe itself, so both ways out below clear k by hand.
    std::memcpy(k.data(), key.value().bytes.data(), 32);
    const auto& t = pending.transcript;
    const bool good = transcript::verify_confirm_tag(t, k, PairingRole::Responder, pending.own_message,
                                                     responder_msg, responder_tag);
    if (!good) {
        sodium_memzero(k.data(), k.size());
        // No detail marks a well-formed exchange whose tag did not verify, as when the two sides
        // used different codes.
        return err(SpakeFailure{std::nullopt});
    }
    SpakeFinished done{t.responder_key, key.value(),
                       transcript::confirm_tag(t, k, PairingRole::Initiator, pending.own_message, responder_msg)};
    sodium_memzero(k.data(), k.size());
    return done;
}

}  // namespace spake
