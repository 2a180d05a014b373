// The pairing wire format: the length-prefixed frames both sides of a pairing ceremony
// write on one bidirectional stream, the eight message kinds inside them, the roster the
// seed holder sends with the seed, the abort reasons, and the ceremony's error.
//
// Frame: a 4-byte big-endian body length L (1 ≤ L ≤ PAIRING_MAX_FRAME), then the body: one
// tag byte and the fields of that kind. Inside a body an integer is 8 bytes big-endian, a
// field is a 4-byte big-endian length n (≤ PAIRING_MAX_FIELD) and n bytes, a text is a
// field that must be UTF-8, a tag is 32 raw bytes and a seed 20 raw bytes.
//
// Only the joining side lives here: it encodes Hello, Spake1, Confirm and Abort and decodes
// every kind. Decoding never trusts a count or a length from the peer for more than a loop
// bound or a bounds check, and every refusal is a PairingError value with a fixed text.
//
// Everything but the frame reader and writer is plain computation on owned bytes, safe on
// any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "store/roster.hpp"

namespace endpoint {
class Connection;
class SendStream;
}  // namespace endpoint
namespace identity {
class IdentityPublicKey;
}
namespace subnet {
struct SubnetStore;
}
namespace spake {
struct Password;
}

namespace wire {

// The protocol label of the ceremony's connections.
inline constexpr std::string_view kPairAlpn = "orvo-core/pair/0";

inline constexpr size_t PAIRING_MAX_FRAME = 65536;  // largest frame body
inline constexpr size_t PAIRING_MAX_FIELD = 65536;  // largest field a reader takes
inline constexpr size_t TAG_LEN = 32;               // a confirmation tag
inline constexpr size_t TOTP_SEED_LEN = 20;         // a subnet's seed

using Tag = std::array<uint8_t, TAG_LEN>;

// The seed of a subnet as it travels in Seed; its bytes are wiped when the value goes.
struct SeedBytes {
    std::array<uint8_t, TOTP_SEED_LEN> bytes{};

    SeedBytes() = default;
    SeedBytes(const SeedBytes&) = default;
    SeedBytes& operator=(const SeedBytes&) = default;
    ~SeedBytes();
    bool operator==(const SeedBytes&) const = default;
};

// The codes of Abort's reason byte. A received byte outside 1 to 6 is kept as it came and
// refused by abort_to_error.
enum class AbortReason : uint8_t {
    Busy = 1,           // the holder is in another ceremony
    RetryAfter = 2,     // try again after `value` seconds
    StepRejected = 3,   // the time step is outside the holder's window
    UnknownSubnet = 4,  // the holder does not hold the subnet asked for
    ConfirmFailed = 5,  // key confirmation failed
    TagMismatch = 6,    // a confirmation tag did not verify (the only code the joiner sends)
};

// The joining host's introduction: both texts are written or neither.
struct Intro {
    std::string label;
    std::string machine_id;
    bool operator==(const Intro&) const = default;
};

struct Hello {
    std::string subnet;
    uint64_t step = 0;
    std::optional<Intro> intro;
    bool operator==(const Hello&) const = default;
};
struct Announce {
    uint64_t value = 0;
    bool operator==(const Announce&) const = default;
};
struct Spake1 {
    std::string msg;  // the joiner's SPAKE2 message, any bytes
    bool operator==(const Spake1&) const = default;
};
struct Spake2 {
    std::string msg;  // the holder's SPAKE2 message
    Tag tag{};        // the holder's confirmation tag
    bool operator==(const Spake2&) const = default;
};
struct Confirm {
    Tag tag{};  // the joiner's confirmation tag
    bool operator==(const Confirm&) const = default;
};
struct Done {
    bool ok = false;
    bool operator==(const Done&) const = default;
};
struct Seed {
    SeedBytes seed;
    uint64_t epoch = 0;
    // In frame order; `subnet` is empty in every element (the frame does not carry it).
    std::vector<roster::RosterEntry> members;
    std::vector<roster::Tombstone> tombstones;
};
struct Abort {
    uint8_t reason = 0;  // raw byte, see AbortReason
    uint64_t value = 0;
    bool operator==(const Abort&) const = default;
};

// The kinds in their declaration order; on the wire Abort is tag 0 and the others 1 to 7
// in this order.
using PairingMessage = std::variant<Hello, Announce, Spake1, Spake2, Confirm, Done, Seed, Abort>;

// The error of every operation here and of the ceremony. Io and Protocol carry their text;
// the other variants carry what the pair-join flow reports further.
struct PairingError {
    enum class Kind { Io, Protocol, RateLimited, ClockSkew, UnknownSubnet, ConfirmFailed };
    Kind kind = Kind::Protocol;
    std::string text;                      // Io, Protocol: the text; UnknownSubnet: the subnet name
    std::optional<uint64_t> retry_secs;    // RateLimited
    std::optional<std::string> detail;     // ConfirmFailed

    static PairingError io(std::string t) { return {Kind::Io, std::move(t), {}, {}}; }
    static PairingError protocol(std::string t) { return {Kind::Protocol, std::move(t), {}, {}}; }
    static PairingError rate_limited(std::optional<uint64_t> secs) { return {Kind::RateLimited, {}, secs, {}}; }
    static PairingError clock_skew() { return {Kind::ClockSkew, {}, {}, {}}; }
    static PairingError unknown_subnet(std::string name) { return {Kind::UnknownSubnet, std::move(name), {}, {}}; }
    static PairingError confirm_failed(std::optional<std::string> d) { return {Kind::ConfirmFailed, {}, {}, std::move(d)}; }

    // "Io(\"read len: …\")", "RateLimited(Some(30))", "ConfirmFailed(None)", …: for
    // diagnostics and test messages; never shown to a brain.
    std::string debug() const;
    bool operator==(const PairingError&) const = default;
};

// The reader over one frame body; the position only grows.
class Cursor {
public:
    explicit Cursor(std::string_view body) : body_(body) {}

    // The next n bytes; Protocol "frame truncated" when fewer remain (position unchanged).
    Result<std::string_view, PairingError> take(size_t n);
    Result<uint8_t, PairingError> byte();
    Result<uint64_t, PairingError> integer();
    Result<Tag, PairingError> tag32();
    // A length-prefixed field; a length above PAIRING_MAX_FIELD is "field length out of range".
    Result<std::string_view, PairingError> field();
    size_t remaining() const { return body_.size() - pos_; }
    size_t position() const { return pos_; }

private:
    std::string_view body_;
    size_t pos_ = 0;
};

// ---- encoders (each returns a whole body; the frame writer adds the length) ----

// Appends the 4-byte big-endian length of `bytes`, then the bytes. No limit is tested here:
// the reader at the other end refuses what is too long.
void put_field(std::string& buf, std::string_view bytes);
// Always 10 bytes.
std::string encode_abort(uint8_t reason, uint64_t value);
std::string encode_hello(std::string_view subnet, uint64_t step, const std::optional<Intro>& intro);
std::string encode_spake1(std::string_view msg);
// Always 33 bytes.
std::string encode_confirm(const Tag& tag);

// ---- decoders ----

// One message from a whole body; the first failing step ends it, nothing is returned in
// part. Bytes after a complete message are ignored.
Result<PairingMessage, PairingError> decode_message(std::string_view body);

struct Roster {
    std::vector<roster::RosterEntry> members;
    std::vector<roster::Tombstone> tombstones;
};
// The roster tail of Seed from the cursor's position. An address field holds one JSON
// value (parsed with the project's depth limit); anything else is "roster address not json".
Result<Roster, PairingError> decode_roster(Cursor& c);

// The bytes as text, or Protocol "{name} not utf-8".
Result<std::string, PairingError> utf8_field(std::string_view bytes, std::string_view name);

// ---- naming and errors ----

// "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed", "Abort".
std::string_view kind_name(const PairingMessage& m);
// Protocol "expected {expected}, got {kind of m}".
PairingError unexpected_message(std::string_view expected, const PairingMessage& m);
// What a received Abort means to the joiner; `subnet` is the name it asked for in Hello.
// A reason outside 1 to 6 is Protocol "unknown abort reason {reason}".
PairingError abort_to_error(uint8_t reason, uint64_t value, std::string_view subnet);

// ---- frames over a stream ----

// The length check of a frame: L from 4 big-endian bytes, refused when 0 or above
// PAIRING_MAX_FRAME ("frame length {} out of range").
Result<uint32_t, PairingError> frame_length(std::string_view four_bytes);
// The 4-byte big-endian length prefix of a body.
std::string length_prefix(size_t body_len);
// Overwrites a buffer that may have held secrets (a body holding a seed, a code), up to its
// capacity, and leaves it empty. Also for a string moved from.
using secret::wipe;

// Reads one frame and decodes it. `Recv` is a receiving stream half with
// `read_exact(n) -> awaitable<Result<std::string, E>>` where E has `to_string()`. A failed
// read is Io "read len: {}" / "read body: {}"; a bad length leaves the body unread. The
// stream half must outlive the operation; abandoning it leaves the stream mid-frame.
template <class Recv>
asio::awaitable<Result<PairingMessage, PairingError>> read_frame(Recv& rx) {
    auto len = co_await rx.read_exact(4);
    if (!len.ok()) co_return err(PairingError::io("read len: " + len.error().to_string()));
    auto l = frame_length(len.value());
    if (!l.ok()) co_return err(std::move(l).error());
    auto body = co_await rx.read_exact(l.value());
    if (!body.ok()) co_return err(PairingError::io("read body: " + body.error().to_string()));
    auto msg = decode_message(body.value());
    wipe(body.value());
    co_return msg;
}

// Writes the length, then the body: two writes, no flush, no finish. `Send` has
// `write_all(std::string) -> awaitable<Status<E>>`. Failures: Io "write len: {}" /
// "write body: {}".
template <class Send>
asio::awaitable<Status<PairingError>> write_frame(Send& tx, std::string body) {
    auto a = co_await tx.write_all(length_prefix(body.size()));
    if (!a.ok()) co_return err(PairingError::io("write len: " + a.error().to_string()));
    auto b = co_await tx.write_all(std::move(body));
    if (!b.ok()) co_return err(PairingError::io("write body: " + b.error().to_string()));
    co_return Unit{};
}

// ---- the joining side's ceremony ----

// Runs the joining side of the ceremony on `conn` (a connection under kPairAlpn to the seed
// holder): Hello, Announce, Spake1, Spake2, Confirm, Done, Seed. The time step is that of
// `ceremony_secs` less `step_adjust` (0 at the least). `code` is the SPAKE2 password.
//
// The stores change only after the last read, and only in memory, so a ceremony abandoned
// at any wait leaves them as they were. The seed of a subnet the store already holds
// replaces it only when its epoch is greater (the held seed is then kept as the previous
// one) or changes nothing when it is the same seed and epoch; any other seed for a held
// subnet is refused with Protocol "seed store: subnet already exists: {}" and nothing is
// merged. Every failure is a PairingError; only a failed key confirmation sends anything
// (Abort 6, 0) before the end.
asio::awaitable<Status<PairingError>> run_initiator(endpoint::Connection& conn,
                                                    const identity::IdentityPublicKey& initiator_key,
                                                    const std::string& subnet, const std::string& code,
                                                    const std::optional<Intro>& intro, subnet::SubnetStore& subnets,
                                                    roster::RosterStore& roster, uint64_t ceremony_secs,
                                                    uint64_t step_adjust);

// The ceremony of run_initiator up to its last read, with the code taken as SPAKE2's password
// already: the holder's Seed, which no store has seen yet. The session key is wiped as soon as
// the joiner's tag is made from it, before the waits for Done and Seed.
asio::awaitable<Result<Seed, PairingError>> receive_seed(endpoint::Connection& conn,
                                                         const identity::IdentityPublicKey& initiator_key,
                                                         const std::string& subnet, const spake::Password& code,
                                                         const std::optional<Intro>& intro, uint64_t ceremony_secs,
                                                         uint64_t step_adjust);

// Writes Abort { reason, value } as one frame and finishes the sending half (the finish's
// outcome is ignored). Error: the write's Io.
asio::awaitable<Status<PairingError>> send_abort(endpoint::SendStream& tx, uint8_t reason, uint64_t value);

// Puts the received seed of `name` into the store (see run_initiator).
Status<PairingError> store_seed(subnet::SubnetStore& subnets, const std::string& name, const Seed& seed);

// Merges the roster of a Seed: every member (its subnet set to `subnet`) by
// RosterStore::merge, then every tombstone by RosterStore::add_tombstone, in frame order.
void merge_roster(roster::RosterStore& roster, std::string_view subnet, std::vector<roster::RosterEntry> members,
                  const std::vector<roster::Tombstone>& tombstones);

}  // namespace wire
