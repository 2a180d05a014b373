// Mesh membership proofs: the messages two brokers trade on a new connection to show each
// other that they hold the seed of a common subnet without sending it, the per-subnet mesh
// key derived from a seed, the proof bound to one side's role, and its verification.
//
// Pure computation on owned bytes: no I/O, no state, safe on any thread. What a verified
// proof admits is the exchange's business (nethost/seedproofx.hpp).
//
// Message bodies (first byte the tag, integers big-endian, nothing after the last field):
//   tag 0, 1  Tag0 / Tag1  exactly 32 bytes (sent by nobody; decoded, then refused as
//                          unexpected by the exchange)
//   tag 2     Offer        nonce (32), name count (4), per name: length (4) + UTF-8 bytes
//   tag 3     Proofs       entry count (4, at most 2), per entry: epoch (8) + proof (32)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/identity.hpp"

namespace seedproof {

using identity::IdentityPublicKey;

inline constexpr size_t MK_LEN = 32;     // a mesh key
inline constexpr size_t PROOF_LEN = 32;  // an HMAC-SHA-256 tag
inline constexpr size_t NONCE_LEN = 32;

// Domain-separation labels. Every member of a mesh must use the same texts, or no proof
// verifies between them; their lengths are part of the format.
inline constexpr std::string_view kMeshKeyLabel = "orvo-core/meshkey/1";     // 19 bytes
inline constexpr std::string_view kProofLabel = "orvo-core/net/seed-proof/1";  // 26 bytes
static_assert(kMeshKeyLabel.size() == 19 && kProofLabel.size() == 26);

using Nonce = std::array<uint8_t, NONCE_LEN>;
using Proof = std::array<uint8_t, PROOF_LEN>;

// The key one subnet's proofs are made under. A secret: its bytes are wiped when it goes.
struct MeshKey {
    std::array<uint8_t, MK_LEN> bytes{};

    MeshKey() = default;
    MeshKey(const MeshKey&) = default;
    MeshKey& operator=(const MeshKey&) = default;
    ~MeshKey();
};

// Which side computes a proof: the side that opened the connection, or the one that
// accepted it.
enum class SeedProofRole : uint8_t { Dialer = 0, Acceptor = 1 };

// "dialer" or "acceptor": the role's bytes inside a proof.
std::string_view role_name(SeedProofRole role);

// Everything one proof binds. Both sides build it alike: the keys and nonces sit in slots
// by role (dialer, acceptor), not by own and peer.
struct ProofContext {
    std::string subnet_name;
    uint64_t epoch = 0;
    IdentityPublicKey dialer_key;
    IdentityPublicKey acceptor_key;
    Nonce dialer_nonce{};
    Nonce acceptor_nonce{};
};

// HKDF-SHA-256 with no salt over the seed bytes as given, info = mesh-key label,
// name length (4, big-endian), name bytes, epoch (8, big-endian). Never fails.
MeshKey mesh_key(std::string_view seed, std::string_view subnet_name, uint64_t epoch);

// HMAC-SHA-256 under the mesh key over: proof label, role name (no length), name length
// (4), name, epoch (8), dialer key, acceptor key, dialer nonce, acceptor nonce.
Proof seed_proof(const ProofContext& ctx, const MeshKey& key, SeedProofRole role);

// Whether `proof` is what the side playing `role` computes; compared in constant time, and
// bytes of any length other than 32 are unequal.
bool verify_seed_proof(const ProofContext& ctx, const MeshKey& key, SeedProofRole role,
                       std::string_view proof);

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
