// What both sides of a pairing ceremony bind into their SPAKE2 identities and their key
// confirmation tags, and the domain-separation labels of pairing.
//
// The labels are fixed ASCII texts: every machine of a subnet must use the same bytes, so
// they never change once released (a new format takes a new trailing number).
//
// Plain computation, safe on any thread. The shared key passed in is only read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/identity.hpp"

namespace transcript {

// Opens every transcript identity.
inline constexpr std::string_view kIdentityLabel = "orvo-core pairing id 1";
// Opens the input of every confirmation tag.
inline constexpr std::string_view kConfirmLabel = "orvo-core pairing confirm 1";
// Opens the rendezvous value of a subnet and a time step.
inline constexpr std::string_view kRendezvousLabel = "orvo-core pairing rendezvous 1";
// Opens the derivation of a rendezvous endpoint's secret key from a rendezvous value.
inline constexpr std::string_view kRendezvousKeyLabel = "orvo-core pairing rendezvous sk 1";
static_assert(kIdentityLabel.size() == 22);
static_assert(kConfirmLabel.size() == 27);
static_assert(kRendezvousLabel.size() == 30);
static_assert(kRendezvousKeyLabel.size() == 33);

using Key32 = std::array<uint8_t, 32>;
using Tag = std::array<uint8_t, 32>;

struct Transcript {
    std::string subnet;                       // the subnet name the joiner asks for
    uint64_t announce = 0;                    // the holder's Announce value
    uint64_t step = 0;                        // the time step the joiner sent in Hello
    identity::IdentityPublicKey initiator_key;  // the joining side's endpoint key
    identity::IdentityPublicKey responder_key;  // the seed holder's endpoint key
};

enum class PairingRole { Initiator, Responder };

// "initiator" or "responder" (9 bytes each).
std::string_view role_name(PairingRole role);

// The SPAKE2 identity of one role: the identity label, then the role name, subnet name,
// announce value, step, initiator key and responder key, each behind a 4-byte big-endian
// length. 135 bytes plus the subnet name's length.
std::string transcript_id_bytes(const Transcript& t, PairingRole role);

// HMAC-SHA-256 keyed with the shared key over: the confirmation label, the role name, the
// initiator's SPAKE2 message and the responder's (each length-prefixed), the subnet name
// (length-prefixed), announce and step (8 bytes big-endian each) and both keys.
Tag confirm_tag(const Transcript& t, const Key32& shared_key, PairingRole role,
                std::string_view initiator_msg, std::string_view responder_msg);

// Whether `received` is the tag of `role`, compared in constant time; a tag of any length
// other than 32 bytes never verifies.
bool verify_confirm_tag(const Transcript& t, const Key32& shared_key, PairingRole role,
                        std::string_view initiator_msg, std::string_view responder_msg,
                        std::string_view received);

}  // namespace transcript
