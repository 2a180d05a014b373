/*
 * Turns a seed-proof message into one tagged frame body and back. Encoding picks the layout from
 * the variant's alternative; decoding reads the tag byte and hands the rest to that tag's parser,
 * whose result it wraps. Each parser must use up its input exactly, so a truncated or padded body
 * gives nullopt, not a partial message. The sender keeps to two proof entries and UTF-8 names
 * itself, since encode checks neither and decode refuses anything else.
 */
#include "nethost/seedproof_msg.hpp"

#include "common/bigendian.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "endpoint/stream_frame.hpp"

namespace seedproof {

namespace {

constexpr uint8_t kTag0 = 0, kTag1 = 1, kTagOffer = 2, kTagProofs = 3;
constexpr size_t kReserveNames = 64;
constexpr size_t kMaxEntries = 2;
constexpr size_t kEntryLen = 8 + PROOF_LEN;

using bigendian::put_u32;
using bigendian::put_u64;
using stream_frame::BodyReader;
using stream_frame::put_array;

// Exactly 32 bytes.
std::optional<std::array<uint8_t, 32>> tag_bytes(std::string_view rest) {
    if (rest.size() != 32) return std::nullopt;
    auto a = BodyReader(rest).array<32>();
    if (!a.ok()) return std::nullopt;
    return a.value();
}

}  // namespace

std::string SeedProofMessage::encode() const {
    std::string out;
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Tag0> || std::is_same_v<M, Tag1>) {
                out.reserve(33);
                out.push_back(static_cast<char>(std::is_same_v<M, Tag0> ? kTag0 : kTag1));
                put_array(out, m.bytes);
            } else if constexpr (std::is_same_v<M, Offer>) {
                // 37 is tag (1), nonce (32) and count (4). The 16 per name is an estimate, a
                // 4-byte length and 12 bytes of text; longer names just make the string grow.
                out.reserve(37 + 16 * m.subnet_names.size());
                out.push_back(static_cast<char>(kTagOffer));
                put_array(out, m.nonce);
                put_u32(out, m.subnet_names.size());
                for (const auto& n : m.subnet_names) stream_frame::put_field(out, n);
            } else {
                // Exact, unlike the offer's: two entries take 5 + 2 * 40 = 85 bytes.
                out.reserve(5 + kEntryLen * m.entries.size());
                out.push_back(static_cast<char>(kTagProofs));
                put_u32(out, m.entries.size());
                for (const auto& e : m.entries) {
                    put_u64(out, e.epoch);
                    put_array(out, e.proof);
                }
            }
        },
        value);
    return out;
}

std::optional<Offer> decode_offer(std::string_view rest) {
    BodyReader r(rest);
    auto nonce = r.array<NONCE_LEN>();
    if (!nonce.ok()) return std::nullopt;
    auto n = r.u32();
    if (!n.ok()) return std::nullopt;
    Offer o;
    o.nonce = nonce.value();
    // A claimed count of a million reserves 64 slots; the loop then gives up at the first name
    // that cannot be read. A count of 0 is valid and gives an offer without names.
    o.subnet_names.reserve(std::min<uint64_t>(n.value(), kReserveNames));
    for (uint32_t i = 0; i < n.value(); ++i) {
        auto name = r.field();
        if (!name.ok() || !text::is_utf8(name.value())) return std::nullopt;
        o.subnet_names.emplace_back(name.value());
    }
    if (r.remaining() != 0) return std::nullopt;
    return o;
}

std::optional<Proofs> decode_proofs(std::string_view rest) {
    BodyReader r(rest);
    auto n = r.u32();
    // The bound is tested before the product, which therefore stays at 80 or less and cannot wrap.
    // A count of 2 needs exactly 80 bytes left, a count of 0 none.
    if (!n.ok() || n.value() > kMaxEntries || r.remaining() != n.value() * kEntryLen) return std::nullopt;
    Proofs p;
    p.entries.reserve(n.value());
    for (uint32_t i = 0; i < n.value(); ++i) {
        auto epoch = r.u64();
        if (!epoch.ok()) return std::nullopt;
        auto proof = r.array<PROOF_LEN>();
        if (!proof.ok()) return std::nullopt;
        p.entries.push_back(ProofEntry{epoch.value(), proof.value()});
    }
    return p;
}

std::optional<SeedProofMessage> SeedProofMessage::decode(std::string_view body) {
    // Must precede body[0], which is undefined on an empty view.
    if (body.empty()) return std::nullopt;
    auto tag = static_cast<uint8_t>(body[0]);
    std::string_view rest = body.substr(1);
    switch (tag) {
        case kTag0:
            if (auto b = tag_bytes(rest)) return SeedProofMessage{Tag0{*b}};
            return std::nullopt;
        case kTag1:
            if (auto b = tag_bytes(rest)) return SeedProofMessage{Tag1{*b}};
            return std::nullopt;
        case kTagOffer:
            if (auto o = decode_offer(rest)) return SeedProofMessage{std::move(*o)};
            return std::nullopt;
        case kTagProofs:
            if (auto p = decode_proofs(rest)) return SeedProofMessage{std::move(*p)};
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace seedproof
