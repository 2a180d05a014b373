// The message bodies of the seed-proof exchange and their encoding: what the exchange
// (nethost/seedproof_exchange.hpp) writes in its frames, and nothing of when it writes them.
// The proofs they carry are made and checked in nethost/seedproof_key.hpp.
//
// Pure computation on owned bytes: no I/O, no state, safe on any thread.
//
// Bodies (first byte the tag, integers big-endian, nothing after the last field):
//   tag 0, 1  Tag0 / Tag1  exactly 32 bytes (sent by nobody; decoded, then refused as
//                          unexpected by the exchange)
//   tag 2     Offer        nonce (32), name count (4), per name: length (4) + UTF-8 bytes
//   tag 3     Proofs       entry count (4, at most 2), per entry: epoch (8) + proof (32)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nethost/seedproof_key.hpp"

namespace seedproof {

struct Tag0 {
    std::array<uint8_t, 32> bytes{};
    bool operator==(const Tag0&) const = default;
};
struct Tag1 {
    std::array<uint8_t, 32> bytes{};
    bool operator==(const Tag1&) const = default;
};
struct Offer {
    Nonce nonce{};
    std::vector<std::string> subnet_names;
    bool operator==(const Offer&) const = default;
};
struct ProofEntry {
    uint64_t epoch = 0;
    Proof proof{};
    bool operator==(const ProofEntry&) const = default;
};
struct Proofs {
    std::vector<ProofEntry> entries;
    bool operator==(const Proofs&) const = default;
};

// One frame body of the exchange.
struct SeedProofMessage {
    std::variant<Tag0, Tag1, Offer, Proofs> value;

    // The whole body, tag first. Counts and lengths are written as their low 32 bits.
    std::string encode() const;
    // A whole body to a message; none for any fault (no detail: a refusal is a refusal).
    static std::optional<SeedProofMessage> decode(std::string_view body);

    bool operator==(const SeedProofMessage&) const = default;
};

// The body after the tag byte; none when it does not read exactly. A count is trusted
// only as a loop bound (room for at most 64 names or 2 entries is reserved from it).
std::optional<Offer> decode_offer(std::string_view rest);
std::optional<Proofs> decode_proofs(std::string_view rest);

}  // namespace seedproof
