#include "pairing/wire.hpp"

#include "common/bigendian.hpp"

#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "common/jsonrec.hpp"
#include "common/text.hpp"
#include "endpoint/endpoint.hpp"
#include "pairing/meet.hpp"
#include "pairing/spake.hpp"
#include "pairing/transcript.hpp"
#include "store/subnet.hpp"

namespace wire {

namespace {

using bigendian::put_u32;
using bigendian::put_u64;
constexpr auto be = bigendian::read;

// A field read as text named `name` in its refusal.
Result<std::string, PairingError> text_field(Cursor& c, std::string_view name) {
    auto f = c.field();
    if (!f.ok()) return err(std::move(f).error());
    return utf8_field(f.value(), name);
}

// Assigns the value of a Result expression to `var`, or returns its error.
#define WIRE_TRY_ASSIGN(var, expr)                                  \
    do {                                                            \
        auto wire_r_ = (expr);                                      \
        if (!wire_r_.ok()) return err(std::move(wire_r_).error());  \
        var = std::move(wire_r_).value();                           \
    } while (0)

}  // namespace

SeedBytes::~SeedBytes() { sodium_memzero(bytes.data(), bytes.size()); }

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

Result<std::string_view, PairingError> Cursor::take(size_t n) {
    if (n > remaining()) return err(PairingError::protocol("frame truncated"));
    std::string_view out = body_.substr(pos_, n);
    pos_ += n;
    return out;
}

Result<uint8_t, PairingError> Cursor::byte() {
    auto b = take(1);
    if (!b.ok()) return err(std::move(b).error());
    return static_cast<uint8_t>(b.value()[0]);
}

Result<uint64_t, PairingError> Cursor::integer() {
    auto b = take(8);
    if (!b.ok()) return err(std::move(b).error());
    return be(b.value());
}

Result<Tag, PairingError> Cursor::tag32() {
    auto b = take(TAG_LEN);
    if (!b.ok()) return err(std::move(b).error());
    Tag t{};
    std::memcpy(t.data(), b.value().data(), TAG_LEN);
    return t;
}

Result<std::string_view, PairingError> Cursor::field() {
    auto len = take(4);
    if (!len.ok()) return err(std::move(len).error());
    uint64_t n = be(len.value());
    if (n > PAIRING_MAX_FIELD) return err(PairingError::protocol("field length out of range"));
    return take(static_cast<size_t>(n));
}

void put_field(std::string& buf, std::string_view bytes) {
    put_u32(buf, static_cast<uint32_t>(bytes.size()));
    buf.append(bytes);
}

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
    b.append(reinterpret_cast<const char*>(tag.data()), tag.size());
    return b;
}

Result<std::string, PairingError> utf8_field(std::string_view bytes, std::string_view name) {
    if (!text::is_utf8(bytes)) return err(PairingError::protocol(fmt::format("{} not utf-8", name)));
    return std::string(bytes);
}

Result<Roster, PairingError> decode_roster(Cursor& c) {
    Roster out;
    std::string_view raw;
    WIRE_TRY_ASSIGN(raw, c.take(4));
    // The counts are loop bounds only: nothing is reserved from them, so a count larger than
    // the body ends in "frame truncated" after the elements that fit.
    const uint64_t member_count = be(raw);
    for (uint64_t i = 0; i < member_count; ++i) {
        roster::RosterEntry e;
        WIRE_TRY_ASSIGN(e.pubkey_hex, text_field(c, "roster pubkey"));
        WIRE_TRY_ASSIGN(e.label, text_field(c, "roster label"));
        WIRE_TRY_ASSIGN(e.machine_id, text_field(c, "roster machine_id"));
        std::string_view addr;
        WIRE_TRY_ASSIGN(addr, c.field());
        if (!addr.empty()) {
            // The project's reader refuses nesting beyond its depth limit before it recurses.
            auto doc = jsonrec::parse(addr);
            if (!doc.ok()) return err(PairingError::protocol("roster address not json"));
            e.address = std::move(doc.value().value);
        }
        WIRE_TRY_ASSIGN(e.last_seen, text_field(c, "roster last_seen"));
        WIRE_TRY_ASSIGN(e.lease_epoch, c.integer());
        out.members.push_back(std::move(e));
    }
    WIRE_TRY_ASSIGN(raw, c.take(4));
    const uint64_t tombstone_count = be(raw);
    for (uint64_t i = 0; i < tombstone_count; ++i) {
        roster::Tombstone t;
        WIRE_TRY_ASSIGN(t.pubkey_hex, text_field(c, "tombstone pubkey"));
        WIRE_TRY_ASSIGN(t.stamp, text_field(c, "tombstone stamp"));
        out.tombstones.push_back(std::move(t));
    }
    return out;
}

Result<PairingMessage, PairingError> decode_message(std::string_view body) {
    Cursor c(body);
    uint8_t tag = 0;
    WIRE_TRY_ASSIGN(tag, c.byte());
    switch (tag) {
        case 0: {
            Abort m;
            WIRE_TRY_ASSIGN(m.reason, c.byte());
            WIRE_TRY_ASSIGN(m.value, c.integer());
            return PairingMessage(std::move(m));
        }
        case 1: {
            Hello m;
            std::string_view f;
            WIRE_TRY_ASSIGN(f, c.field());
            if (!text::is_utf8(f)) return err(PairingError::protocol("subnet name not utf-8"));
            m.subnet = std::string(f);
            WIRE_TRY_ASSIGN(m.step, c.integer());
            if (c.remaining() > 0) {
                Intro in;
                WIRE_TRY_ASSIGN(f, c.field());
                if (!text::is_utf8(f)) return err(PairingError::protocol("intro label not utf-8"));
                in.label = std::string(f);
                WIRE_TRY_ASSIGN(f, c.field());
                if (!text::is_utf8(f)) return err(PairingError::protocol("intro machine id not utf-8"));
                in.machine_id = std::string(f);
                m.intro = std::move(in);
            }
            return PairingMessage(std::move(m));
        }
        case 2: {
            Announce m;
            WIRE_TRY_ASSIGN(m.value, c.integer());
            return PairingMessage(std::move(m));
        }
        case 3: {
            Spake1 m;
            std::string_view f;
            WIRE_TRY_ASSIGN(f, c.field());
            m.msg = std::string(f);
            return PairingMessage(std::move(m));
        }
        case 4: {
            Spake2 m;
            std::string_view f;
            WIRE_TRY_ASSIGN(f, c.field());
            m.msg = std::string(f);
            WIRE_TRY_ASSIGN(m.tag, c.tag32());
            return PairingMessage(std::move(m));
        }
        case 5: {
            Confirm m;
            WIRE_TRY_ASSIGN(m.tag, c.tag32());
            return PairingMessage(std::move(m));
        }
        case 6: {
            Done m;
            uint8_t ok = 0;
            WIRE_TRY_ASSIGN(ok, c.byte());
            m.ok = ok != 0;
            return PairingMessage(std::move(m));
        }
        case 7: {
            Seed m;
            std::string_view s;
            WIRE_TRY_ASSIGN(s, c.take(TOTP_SEED_LEN));
            std::memcpy(m.seed.bytes.data(), s.data(), TOTP_SEED_LEN);
            WIRE_TRY_ASSIGN(m.epoch, c.integer());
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
    static constexpr std::string_view names[] = {"Hello", "Announce", "Spake1", "Spake2",
                                                 "Confirm", "Done", "Seed", "Abort"};
    static_assert(std::size(names) == std::variant_size_v<PairingMessage>);
    return names[m.index()];
}

PairingError unexpected_message(std::string_view expected, const PairingMessage& m) {
    return PairingError::protocol(fmt::format("expected {}, got {}", expected, kind_name(m)));
}

PairingError abort_to_error(uint8_t reason, uint64_t value, std::string_view subnet) {
    // Checked before it is used as a code: a peer's byte is never an index.
    switch (reason) {
        case static_cast<uint8_t>(AbortReason::Busy): return PairingError::rate_limited(std::nullopt);
        case static_cast<uint8_t>(AbortReason::RetryAfter): return PairingError::rate_limited(value);
        case static_cast<uint8_t>(AbortReason::StepRejected): return PairingError::clock_skew();
        case static_cast<uint8_t>(AbortReason::UnknownSubnet): return PairingError::unknown_subnet(std::string(subnet));
        case static_cast<uint8_t>(AbortReason::ConfirmFailed):
        case static_cast<uint8_t>(AbortReason::TagMismatch): return PairingError::confirm_failed(std::nullopt);
        default: return PairingError::protocol(fmt::format("unknown abort reason {}", reason));
    }
}

Result<uint32_t, PairingError> frame_length(std::string_view four_bytes) {
    const uint64_t l = be(four_bytes.substr(0, 4));
    if (four_bytes.size() != 4 || l == 0 || l > PAIRING_MAX_FRAME)
        return err(PairingError::protocol(fmt::format("frame length {} out of range", l)));
    return static_cast<uint32_t>(l);
}

std::string length_prefix(size_t body_len) {
    std::string b;
    put_u32(b, static_cast<uint32_t>(body_len));
    return b;
}

asio::awaitable<Status<PairingError>> send_abort(endpoint::SendStream& tx, uint8_t reason, uint64_t value) {
    auto w = co_await write_frame(tx, encode_abort(reason, value));
    (void)co_await tx.finish();
    co_return w;
}

Status<PairingError> store_seed(subnet::SubnetStore& subnets, const std::string& name, const Seed& seed) {
    auto created = subnets.create(name, seed.seed.bytes, seed.epoch);
    if (created.ok()) return Unit{};
    if (created.error().kind != subnet::SubnetError::Kind::AlreadyExists)
        return err(PairingError::protocol("seed store: " + created.error().to_string()));
    // A subnet held already: a newer seed must not be dropped while the join reports
    // success. It replaces the held one, which stays valid as the previous seed.
    std::string hex = subnet::seed_hex(seed.seed.bytes);
    Status<PairingError> out = Unit{};
    for (auto& rec : subnets.subnets) {
        if (rec.name != name) continue;
        if (seed.epoch > rec.epoch) {
            if (rec.prev_seed_hex) wipe(*rec.prev_seed_hex);
            rec.prev_seed_hex = std::move(rec.seed_hex);
            rec.seed_hex = std::move(hex);
            rec.epoch = seed.epoch;
        } else if (!(seed.epoch == rec.epoch && sodium_memcmp(hex.data(), rec.seed_hex.data(), hex.size()) == 0 &&
                     hex.size() == rec.seed_hex.size())) {
            out = err(PairingError::protocol("seed store: " + created.error().to_string()));
        }
        break;
    }
    wipe(hex);
    return out;
}

void merge_roster(roster::RosterStore& roster, std::string_view subnet, std::vector<roster::RosterEntry> members,
                  const std::vector<roster::Tombstone>& tombstones) {
    for (auto& m : members) {
        m.subnet = std::string(subnet);
        (void)roster.merge(std::move(m));
    }
    for (const auto& t : tombstones) roster.add_tombstone(subnet, t.pubkey_hex, t.stamp);
}

namespace {

// Reads the next frame and keeps it only when it is of kind `Want`; an Abort (when `aborts`)
// becomes its error, any other kind "expected {name}, got {}".
template <class Want>
asio::awaitable<Result<Want, PairingError>> expect(endpoint::RecvStream& rx, std::string_view name,
                                                   std::string_view subnet, bool aborts) {
    auto m = co_await read_frame(rx);
    if (!m.ok()) co_return err(std::move(m).error());
    if (auto* w = std::get_if<Want>(&m.value())) co_return std::move(*w);
    if (auto* a = std::get_if<Abort>(&m.value()); a && aborts)
        co_return err(abort_to_error(a->reason, a->value, subnet));
    co_return err(unexpected_message(name, m.value()));
}

}  // namespace

asio::awaitable<Result<Seed, PairingError>> receive_seed(endpoint::Connection& conn,
                                                         const identity::IdentityPublicKey& initiator_key,
                                                         const std::string& subnet, const spake::Password& code,
                                                         const std::optional<Intro>& intro, uint64_t ceremony_secs,
                                                         uint64_t step_adjust) {
    auto bi = co_await conn.open_bi();
    if (!bi.ok()) co_return err(PairingError::io("open_bi: " + bi.error().to_string()));
    auto& [tx, rx] = bi.value();
    auto responder = identity::IdentityPublicKey::from_bytes(conn.remote_id().to_bytes());
    if (!responder.ok()) co_return err(PairingError::protocol("invalid remote id: " + responder.error().to_string()));

    const uint64_t step0 = meet::totp_step(ceremony_secs).first;
    const uint64_t step = step_adjust > step0 ? 0 : step0 - step_adjust;

    if (auto w = co_await write_frame(tx, encode_hello(subnet, step, intro)); !w.ok()) co_return err(std::move(w).error());
    auto announce = co_await expect<Announce>(rx, "Announce", subnet, true);
    if (!announce.ok()) co_return err(std::move(announce).error());

    transcript::Transcript t{subnet, announce.value().value, step, initiator_key, responder.value()};
    auto [pending, spake1] = spake::spake_start(t, code);
    if (auto w = co_await write_frame(tx, encode_spake1(spake1)); !w.ok()) co_return err(std::move(w).error());
    auto s2 = co_await expect<Spake2>(rx, "Spake2", subnet, true);
    if (!s2.ok()) co_return err(std::move(s2).error());

    const std::string_view their_tag(reinterpret_cast<const char*>(s2.value().tag.data()), s2.value().tag.size());
    Tag mine{};
    {
        auto fin = spake::spake_finish(std::move(pending), s2.value().msg, their_tag);
        if (!fin.ok()) {
            std::optional<std::string> detail = std::move(fin.error().detail);
            auto a = co_await send_abort(tx, static_cast<uint8_t>(AbortReason::TagMismatch), 0);
            if (!a.ok()) co_return err(std::move(a).error());
            co_return err(PairingError::confirm_failed(std::move(detail)));
        }
        std::memcpy(mine.data(), fin.value().initiator_tag.data(), TAG_LEN);
        // The key has done its work: it must not wait in this frame for the holder's answer.
        sodium_memzero(fin.value().shared_key.bytes.data(), fin.value().shared_key.bytes.size());
    }
    // Nor in what the calls that made it left on this thread's stack.
    secret::scrub_stack();
    if (auto w = co_await write_frame(tx, encode_confirm(mine)); !w.ok()) co_return err(std::move(w).error());
    (void)co_await tx.finish();

    auto done = co_await expect<Done>(rx, "Done", subnet, true);
    if (!done.ok()) co_return err(std::move(done).error());
    if (!done.value().ok) co_return err(PairingError::confirm_failed(std::nullopt));
    co_return co_await expect<Seed>(rx, "Seed", subnet, false);
}

asio::awaitable<Status<PairingError>> run_initiator(endpoint::Connection& conn,
                                                    const identity::IdentityPublicKey& initiator_key,
                                                    const std::string& subnet, const std::string& code,
                                                    const std::optional<Intro>& intro, subnet::SubnetStore& subnets,
                                                    roster::RosterStore& roster, uint64_t ceremony_secs,
                                                    uint64_t step_adjust) {
    const spake::Password password = spake::Password::of(code);
    auto seed = co_await receive_seed(conn, initiator_key, subnet, password, intro, ceremony_secs, step_adjust);
    if (!seed.ok()) co_return err(std::move(seed).error());
    // The last wait is behind us: from here on nothing is suspended, so the stores are
    // either changed in full or, when the caller gave up at an earlier wait, untouched.
    auto stored = store_seed(subnets, subnet, seed.value());
    if (!stored.ok()) co_return stored;
    merge_roster(roster, subnet, std::move(seed.value().members), seed.value().tombstones);
    co_return Unit{};
}

// The ceremony reads and writes QUIC stream halves: keep the templates compiling against them.
template asio::awaitable<Result<PairingMessage, PairingError>> read_frame(endpoint::RecvStream&);
template asio::awaitable<Status<PairingError>> write_frame(endpoint::SendStream&, std::string);

}  // namespace wire
