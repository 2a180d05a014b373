// The proof of subnet membership itself: the per-subnet mesh key derived from a seed, the
// proof bound to one side's role and to both sides' keys and nonces, and its verification.
// Two brokers show each other with it that they hold the seed of a common subnet without
// sending it.
//
// Of the three files of the seed proof this is the arithmetic: pure computation on owned
// bytes, no I/O, no state, safe on any thread. The message bodies that carry proofs are
// nethost/seedproof_msg.hpp; the exchange that sends them on a new connection and decides
// what a verified proof admits is nethost/seedproof_exchange.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/secret.hpp"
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
using MeshKey = secret::SecretArray<MK_LEN>;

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

}  // namespace seedproof
