/*
 * Translates between pairing messages and frame bodies, and turns faults and abort codes into
 * PairingError. A body starts with a one-byte tag that selects the layout; decoding walks it with
 * a single reader whose position carries from field to field, and the first failure ends the
 * decoding. Encoders and decoder must agree on tags and field order. Decoded messages own copies
 * of their text, so they do not depend on the body staying alive.
 */
#include "pairing/wire.hpp"

#include "common/bigendian.hpp"

#include <cstring>

#include <fmt/format.h>

#include "common/jsonrec.hpp"
#include "common/text.hpp"

namespace wire {

namespace {

using bigendian::put_u64;
using stream_frame::BodyFault;
using stream_frame::BodyReader;

PairingError as_error(PairingError e) { return e; }
// These two overloads let WIRE_TRY_ASSIGN take both the reader's own faults and errors that
// already are a PairingError.
PairingError as_error(BodyFault f) { return body_error(f); }

// Assigns the value of a Result expression to `var`, or returns its error as a PairingError.
#define WIRE_TRY_ASSIGN(var, expr)                                           \
    do {                                                                     \
        auto wire_r_ = (expr);                                               \
        if (!wire_r_.ok()) return err(as_error(std::move(wire_r_).error())); \
        var = std::move(wire_r_).value();                                    \
    } while (0)

// A field of at most PAIRING_MAX_FIELD bytes.
Result<std::string_view, PairingError> field(BodyReader& c) {
    auto f = c.field(PAIRING_MAX_FIELD);
    if (!f.ok()) return err(body_error(f.error()));
    return f.value();
}

// A field read as text named `name` in its refusal.
Result<std::string, PairingError> text_field(BodyReader& c, std::string_view name) {
    auto f = field(c);
    if (!f.ok()) return err(std::move(f).error());
    // The refusal is built from the name, so "roster label" gives "roster label not utf-8".
    return utf8_field(f.value(), name);
}

}  // namespace

PairingError body_error(BodyFault f) {
    switch (f) {
        case BodyFault::Truncated: return PairingError::protocol("frame truncated");
        case BodyFault::FieldTooLong: return PairingError::protocol("field length out of range");
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new fault is left out.
    return PairingError::protocol("frame truncated");
}

PairingError frame_error(const stream_frame::FrameError& e) {
    using K = stream_frame::FrameError::Kind;
    switch (e.kind) {
        case K::ReadLength: return PairingError::io("read len: " + e.text);
        case K::ReadBody: return PairingError::io("read body: " + e.text);
        // The one kind reported as a protocol error: the bytes did arrive, but the length they
        // state is not acceptable. The others are failures of the stream itself and become Io.
        case K::Length: return PairingError::protocol(fmt::format("frame length {} out of range", e.length));
        case K::WriteLength: return PairingError::io("write len: " + e.text);
        case K::WriteBody: return PairingError::io("write body: " + e.text);
    }
    return PairingError::io(e.text);
}

std::string PairingError::debug() const {
    switch (kind) {
        case Kind::Io: return "Io(" + text::debug_quote(text) + ")";
        case Kind::Protocol: return "Protocol(" + text::debug_quote(text) + ")";
        case Kind::RateLimited: return "RateLimited(" + text::debug_option(retry_secs) + ")";
        case Kind::ClockSkew: return "ClockSkew";
        case Kind::UnknownSubnet: return "UnknownSubnet(" + text::debug_quote(text) + ")";
        case Kind::ConfirmFailed: return "ConfirmFailed(" + text::debug_option(detail) + ")";
    }
    return "?";
}

// The body is 10 bytes: tag 0, the reason and the 8-byte value. The value is written for every
// reason, because the decoder always reads it.
std::string encode_abort(uint8_t reason, uint64_t value) {
    std::string b;
    b.push_back(0);
    b.push_back(static_cast<char>(reason));
    put_u64(b, value);
    return b;
}

std::string encode_hello(std::string_view subnet, uint64_t step, const std::optional<Intro>& intro) {
    std::string b;
    b.push_back(1);
    put_field(b, subnet);
    put_u64(b, step);
    // Both intro fields are written or neither: the decoder takes any byte after the step as the
    // start of an intro and then expects both.
    if (intro) {
        put_field(b, intro->label);
        put_field(b, intro->machine_id);
    }
    return b;
}

std::string encode_spake1(std::string_view msg) {
    std::string b;
    b.push_back(3);
    put_field(b, msg);
    return b;
}

std::string encode_confirm(const Tag& tag) {
    std::string b;
    b.push_back(5);
    // No length goes before the tag, since the decoder takes exactly TAG_LEN bytes.
    b.append(reinterpret_cast<const char*>(tag.data()), tag.size());
    return b;
}

Result<std::string, PairingError> utf8_field(std::string_view bytes, std::string_view name) {
    if (!text::is_utf8(bytes)) return err(PairingError::protocol(fmt::format("{} not utf-8", name)));
    return std::string(bytes);
}

// Continues at the reader's current position, which decode_message has left just behind the seed's
// epoch. Members come first, then tombstones, each list behind its own 4-byte count. A failure at
// any element drops the whole roster, so the caller never gets part of one.
Result<Roster, PairingError> decode_roster(BodyReader& c) {
    Roster out;
    uint32_t member_count = 0;
    // The counts are loop bounds only: nothing is reserved from them, so a count larger than
    // the body ends in "frame truncated" after the elements that fit.
    WIRE_TRY_ASSIGN(member_count, c.u32());
    for (uint64_t i = 0; i < member_count; ++i) {
        roster::RosterEntry e;
        WIRE_TRY_ASSIGN(e.pubkey_hex, text_field(c, "roster pubkey"));
        WIRE_TRY_ASSIGN(e.label, text_field(c, "roster label"));
        WIRE_TRY_ASSIGN(e.machine_id, text_field(c, "roster machine_id"));
        std::string_view addr;
        // Read as raw bytes rather than through text_field, because the JSON parser judges the
        // content. An empty field means the member has no address, and e.address keeps its
        // default.
        WIRE_TRY_ASSIGN(addr, field(c));
        if (!addr.empty()) {
            // The project's reader refuses nesting beyond its depth limit before it recurses.
            auto doc = jsonrec::parse(addr);
            if (!doc.ok()) return err(PairingError::protocol("roster address not json"));
            e.address = std::move(doc.value().value);
        }
        WIRE_TRY_ASSIGN(e.last_seen, text_field(c, "roster last_seen"));
        WIRE_TRY_ASSIGN(e.lease_epoch, c.u64());
        out.members.push_back(std::move(e));
    }
    uint32_t tombstone_count = 0;
    // This count is required even when there are no tombstones; a roster that stops after its
    // members is refused as truncated.
    WIRE_TRY_ASSIGN(tombstone_count, c.u32());
    for (uint64_t i = 0; i < tombstone_count; ++i) {
        roster::Tombstone t;
        WIRE_TRY_ASSIGN(t.pubkey_hex, text_field(c, "tombstone pubkey"));
        WIRE_TRY_ASSIGN(t.stamp, text_field(c, "tombstone stamp"));
        out.tombstones.push_back(std::move(t));
    }
    return out;
}

Result<PairingMessage, PairingError> decode_message(std::string_view body) {
    BodyReader c(body);
    uint8_t tag = 0;
    // An empty body already fails here, before a layout is chosen. The macro assigns but does not
    // declare, which is why its targets are declared beforehand.
    WIRE_TRY_ASSIGN(tag, c.u8());
    switch (tag) {
        case 0: {
            Abort m;
            WIRE_TRY_ASSIGN(m.reason, c.u8());
            WIRE_TRY_ASSIGN(m.value, c.u64());
            return PairingMessage(std::move(m));
        }
        case 1: {
            Hello m;
            std::string_view f;
            WIRE_TRY_ASSIGN(f, field(c));
            // f only points into the body, so it is checked first and then copied into the
            // message.
            if (!text::is_utf8(f)) return err(PairingError::protocol("subnet name not utf-8"));
            m.subnet = std::string(f);
            WIRE_TRY_ASSIGN(m.step, c.u64());
            // The intro is optional and has no flag of its own: a body that ends after the step
            // leaves m.intro unset, and anything further must hold both fields.
            if (c.remaining() > 0) {
                Intro in;
                WIRE_TRY_ASSIGN(f, field(c));
                if (!text::is_utf8(f)) return err(PairingError::protocol("intro label not utf-8"));
                in.label = std::string(f);
                WIRE_TRY_ASSIGN(f, field(c));
                if (!text::is_utf8(f)) return err(PairingError::protocol("intro machine id not utf-8"));
                in.machine_id = std::string(f);
                m.intro = std::move(in);
            }
            return PairingMessage(std::move(m));
        }
        case 2: {
            Announce m;
            WIRE_TRY_ASSIGN(m.value, c.u64());
            return PairingMessage(std::move(m));
        }
        case 3: {
            Spake1 m;
            std::string_view f;
            WIRE_TRY_ASSIGN(f, field(c));
            // Kept as raw bytes without a check of length or content; Spake2::finish in the spake
            // module does that for the message it is given.
            m.msg = std::string(f);
            return PairingMessage(std::move(m));
        }
        case 4: {
            Spake2 m;
            std::string_view f;
            WIRE_TRY_ASSIGN(f, field(c));
            m.msg = std::string(f);
            // The tag follows the length-prefixed message as a fixed run of bytes, as in the
            // Confirm frame.
            WIRE_TRY_ASSIGN(m.tag, c.array<TAG_LEN>());
            return PairingMessage(std::move(m));
        }
        case 5: {
            Confirm m;
            WIRE_TRY_ASSIGN(m.tag, c.array<TAG_LEN>());
            return PairingMessage(std::move(m));
        }
        case 6: {
            Done m;
            uint8_t ok = 0;
            WIRE_TRY_ASSIGN(ok, c.u8());
            // Any nonzero byte counts as success, so 1 and 255 mean the same.
            m.ok = ok != 0;
            return PairingMessage(std::move(m));
        }
        case 7: {
            Seed m;
            std::string_view s;
            // The seed has a fixed size and no length prefix; a short body fails here, so the copy
            // below has all its TOTP_SEED_LEN bytes.
            WIRE_TRY_ASSIGN(s, c.take(TOTP_SEED_LEN));
            std::memcpy(m.seed.bytes.data(), s.data(), TOTP_SEED_LEN);
            WIRE_TRY_ASSIGN(m.epoch, c.u64());
            // A body that ends after the epoch is a seed without a roster, and both lists stay
            // empty. With more bytes, a damaged roster refuses the whole frame, the seed included.
            if (c.remaining() > 0) {
                Roster r;
                WIRE_TRY_ASSIGN(r, decode_roster(c));
                m.members = std::move(r.members);
                m.tombstones = std::move(r.tombstones);
            }
            return PairingMessage(std::move(m));
        }
        default:
            return err(PairingError::protocol(fmt::format("unknown frame tag {}", tag)));
    }
}

std::string_view kind_name(const PairingMessage& m) {
    // Must follow the order of the variant's alternatives, not the frame tags: Hello has tag 1 but
    // index 0, and Abort has tag 0 but index 7. The assertion below checks only the number of
    // names, so a swapped pair would go unnoticed.
    static constexpr std::string_view names[] = {"Hello", "Announce", "Spake1", "Spake2",
                                                 "Confirm", "Done", "Seed", "Abort"};
    static_assert(std::size(names) == std::variant_size_v<PairingMessage>);
    return names[m.index()];
}

PairingError unexpected_message(std::string_view expected, const PairingMessage& m) {
    return PairingError::protocol(fmt::format("expected {}, got {}", expected, kind_name(m)));
}

// The value matters only for RetryAfter and the subnet only for UnknownSubnet; other reasons
// ignore them. The subnet name comes from the caller, as an abort frame carries none.
PairingError abort_to_error(uint8_t reason, uint64_t value, std::string_view subnet) {
    // Checked before it is used as a code: a peer's byte is never an index.
    switch (reason) {
        // Busy names no waiting time, so the error holds none, while RetryAfter passes the peer's
        // value on unchanged.
        case static_cast<uint8_t>(AbortReason::Busy): return PairingError::rate_limited(std::nullopt);
        case static_cast<uint8_t>(AbortReason::RetryAfter): return PairingError::rate_limited(value);
        case static_cast<uint8_t>(AbortReason::StepRejected): return PairingError::clock_skew();
        case static_cast<uint8_t>(AbortReason::UnknownSubnet): return PairingError::unknown_subnet(std::string(subnet));
        // Both reasons give the same error without detail, so the caller cannot tell which of the
        // two the peer sent.
        case static_cast<uint8_t>(AbortReason::ConfirmFailed):
        case static_cast<uint8_t>(AbortReason::TagMismatch): return PairingError::confirm_failed(std::nullopt);
        default: return PairingError::protocol(fmt::format("unknown abort reason {}", reason));
    }
}

}  // namespace wire
