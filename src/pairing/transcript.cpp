/*
 * Serialises what a pairing ceremony has agreed on into bytes, once as the identity fed to the key
 * exchange and once as the input of an HMAC tag. Both sides must produce identical bytes, so field
 * order, widths and prefixes are part of the protocol. Checking a tag recomputes it and compares.
 */
#include "pairing/transcript.hpp"

#include "common/bigendian.hpp"

#include <sodium.h>

namespace transcript {

namespace {

using bigendian::put_u32;

std::string be64(uint64_t v) {
    std::string b;
    bigendian::put_u64(b, v);
    return b;
}

void put_prefixed(std::string& b, std::string_view bytes) {
    put_u32(b, static_cast<uint32_t>(bytes.size()));
    b.append(bytes);
}

std::string_view key_bytes(const identity::IdentityPublicKey& k) {
    return {reinterpret_cast<const char*>(k.to_bytes().data()), k.to_bytes().size()};
}

}  // namespace

std::string_view role_name(PairingRole role) {
    return role == PairingRole::Initiator ? "initiator" : "responder";
}

std::string transcript_id_bytes(const Transcript& t, PairingRole role) {
    std::string b(kIdentityLabel);
    put_prefixed(b, role_name(role));
    put_prefixed(b, t.subnet);
    // The fixed-width fields get a prefix here too, unlike in confirm_tag: 22 label bytes, six
    // 4-byte prefixes and 9 + 8 + 8 + 32 + 32 bytes make 135 besides the subnet name.
    put_prefixed(b, be64(t.announce));
    put_prefixed(b, be64(t.step));
    put_prefixed(b, key_bytes(t.initiator_key));
    put_prefixed(b, key_bytes(t.responder_key));
    return b;
}

Tag confirm_tag(const Transcript& t, const Key32& shared_key, PairingRole role,
                std::string_view initiator_msg, std::string_view responder_msg) {
    std::string in(kConfirmLabel);
    // Needs no length only because both role names are 9 bytes long; the role keeps one side's tag
    // from passing as the other's.
    in.append(role_name(role));
    put_prefixed(in, initiator_msg);
    put_prefixed(in, responder_msg);
    put_prefixed(in, t.subnet);
    in.append(be64(t.announce));
    in.append(be64(t.step));
    in.append(key_bytes(t.initiator_key));
    in.append(key_bytes(t.responder_key));

    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, shared_key.data(), shared_key.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(in.data()), in.size());
    Tag tag{};
    crypto_auth_hmacsha256_final(&st, tag.data());
    sodium_memzero(&st, sizeof st);
    return tag;
}

bool verify_confirm_tag(const Transcript& t, const Key32& shared_key, PairingRole role,
                        std::string_view initiator_msg, std::string_view responder_msg,
                        std::string_view received) {
    // crypto_verify_32 reads 32 bytes regardless, so a shorter tag must be turned away first.
    if (received.size() != 32) return false;
    const Tag want = confirm_tag(t, shared_key, role, initiator_msg, responder_msg);
    return crypto_verify_32(want.data(), reinterpret_cast<const unsigned char*>(received.data())) == 0;
}

}  // namespace transcript
