// The pairing wire format: the length-prefixed frames both sides of a pairing ceremony
// write on one bidirectional stream, the eight message kinds inside them, the roster the
// seed holder sends with the seed, the abort reasons, and the ceremony's error.
//
// Frame: a 4-byte big-endian body length L (1 ≤ L ≤ PAIRING_MAX_FRAME), then the body: one
// tag byte and the fields of that kind. Inside a body an integer is 8 bytes big-endian, a
// field is a 4-byte big-endian length n (≤ PAIRING_MAX_FIELD) and n bytes, a text is a
// field that must be UTF-8, a tag is 32 raw bytes and a seed 20 raw bytes.
//
// The frames and fields are the shared stream framing (endpoint/stream_frame.hpp); this file
// holds what is inside them. Only the joining side lives here: it encodes Hello, Spake1,
// Confirm and Abort and decodes every kind (its ceremony is pairing/wire_initiator.hpp).
// Decoding never trusts a count or a length from the peer for more than a loop bound or a
// bounds check, and every refusal is a PairingError value with a fixed text.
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
#include "endpoint/stream_frame.hpp"
#include "store/roster.hpp"

namespace wire {

// The protocol label of the ceremony's connections.
inline constexpr std::string_view kPairAlpn = "orvo-core/pair/0";

inline constexpr size_t PAIRING_MAX_FRAME = 65536;  // largest frame body
inline constexpr size_t PAIRING_MAX_FIELD = 65536;  // largest field a reader takes
inline constexpr size_t TAG_LEN = 32;               // a confirmation tag
inline constexpr size_t TOTP_SEED_LEN = 20;         // a subnet's seed

using Tag = std::array<uint8_t, TAG_LEN>;

// The seed of a subnet as it travels in Seed; its bytes are wiped when the value goes.
using SeedBytes = secret::SecretArray<TOTP_SEED_LEN>;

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

// What a fault of the body reader is here: Protocol "frame truncated", or "field length out
// of range" for a field above PAIRING_MAX_FIELD.
PairingError body_error(stream_frame::BodyFault f);
// What a fault of the frame reader or writer is here: Io "read len: {}", "read body: {}",
// "write len: {}", "write body: {}" with the stream's text, or Protocol "frame length {} out
// of range".
PairingError frame_error(const stream_frame::FrameError& e);

// ---- encoders (each returns a whole body; the frame writer adds the length) ----

// Appends the 4-byte big-endian length of `bytes`, then the bytes. No limit is tested here:
// the reader at the other end refuses what is too long.
using stream_frame::put_field;
// Always 10 bytes.
std::string encode_abort(uint8_t reason, uint64_t value);
std::string encode_hello(std::string_view subnet, uint64_t step, const std::optional<Intro>& intro);
std::string encode_spake1(std::string_view msg);
// Always 33 bytes.
std::string encode_confirm(const Tag& tag);

// ---- decoders ----

// One message from a whole body; the first failing step ends it, nothing is returned in
// part. Bytes after a complete message are ignored. Errors: Protocol, with the texts of
// body_error, "unknown frame tag {}", "{name} not utf-8" and those of decode_roster.
Result<PairingMessage, PairingError> decode_message(std::string_view body);

struct Roster {
    std::vector<roster::RosterEntry> members;
    std::vector<roster::Tombstone> tombstones;
};
// The roster tail of Seed from the reader's position. An address field holds one JSON
// value (parsed with the project's depth limit). Errors: Protocol "roster address not json",
// "{name} not utf-8" for a text field, and those of body_error.
Result<Roster, PairingError> decode_roster(stream_frame::BodyReader& c);

// The bytes as text. Error: Protocol "{name} not utf-8".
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

// Overwrites a buffer that may have held secrets (a body holding a seed, a code), up to its
// capacity, and leaves it empty. Also for a string moved from.
using secret::wipe;

// Reads one frame of at most PAIRING_MAX_FRAME bytes and decodes it, then wipes the body.
// `Recv` is a receiving stream half as stream_frame::read_frame takes. Errors: those of
// frame_error for the read (a bad length leaves the body unread), then those of
// decode_message. The stream half must outlive the operation; abandoning it leaves the
// stream mid-frame.
template <class Recv>
asio::awaitable<Result<PairingMessage, PairingError>> read_frame(Recv& rx) {
    auto body = co_await stream_frame::read_frame(rx, PAIRING_MAX_FRAME);
    if (!body.ok()) co_return err(frame_error(body.error()));
    auto msg = decode_message(body.value());
    wipe(body.value());
    co_return msg;
}

// Writes the length, then the body: two writes, no flush, no finish. `Send` is a sending
// stream half as stream_frame::write_frame takes. Errors: Io "write len: {}" / "write body: {}".
template <class Send>
asio::awaitable<Status<PairingError>> write_frame(Send& tx, std::string body) {
    auto w = co_await stream_frame::write_frame(tx, std::move(body));
    if (!w.ok()) co_return err(frame_error(w.error()));
    co_return Unit{};
}

}  // namespace wire
