/*
 * Derives a subnet's mesh key from a seed with HKDF, then keys an HMAC with it over the role and
 * the shared context. Callers run mesh_key first and pass its result to seed_proof or
 * verify_seed_proof, which recomputes the tag and compares. Both peers must fill the context
 * identically, as any differing field changes the tag.
 */
#include "nethost/seedproof_key.hpp"

#include "common/bigendian.hpp"

#include <sodium.h>

#include <algorithm>

#include "common/hkdf.hpp"
#include "common/result.hpp"
#include "endpoint/stream_frame.hpp"

namespace seedproof {

namespace {

using bigendian::put_u64;
using stream_frame::put_array;
// Length, then bytes: the framing of a name inside the mesh-key info and the proof.
constexpr auto put_name = stream_frame::put_field;

}  // namespace

std::string_view role_name(SeedProofRole role) {
    return role == SeedProofRole::Dialer ? "dialer" : "acceptor";
}

MeshKey mesh_key(std::string_view seed, std::string_view subnet_name, uint64_t epoch) {
    std::string info;
    info.reserve(kMeshKeyLabel.size() + 4 + subnet_name.size() + 8);
    info.append(kMeshKeyLabel);
    put_name(info, subnet_name);
    put_u64(info, epoch);
    std::string okm = hkdf::sha256({}, seed, info, MK_LEN);
    // The copy below reads MK_LEN bytes whatever okm holds, so its size is settled first.
    if (okm.size() != MK_LEN) fatal("MK_LEN is a valid HKDF-SHA-256 output length");
    MeshKey key;
    std::copy_n(reinterpret_cast<const uint8_t*>(okm.data()), MK_LEN, key.bytes.data());
    sodium_memzero(okm.data(), okm.size());
    return key;
}

Proof seed_proof(const ProofContext& ctx, const MeshKey& key, SeedProofRole role) {
    std::string msg;
    // The first 8 is room for "acceptor", the longer role name; "dialer" leaves two bytes spare.
    msg.reserve(kProofLabel.size() + 8 + 4 + ctx.subnet_name.size() + 8 + 4 * 32);
    msg.append(kProofLabel);
    // Needs no length prefix: the two names differ in their first byte, so a proof sent back to
    // its maker does not verify for the other role.
    msg.append(role_name(role));
    put_name(msg, ctx.subnet_name);
    put_u64(msg, ctx.epoch);
    put_array(msg, ctx.dialer_key.to_bytes());
    put_array(msg, ctx.acceptor_key.to_bytes());
    put_array(msg, ctx.dialer_nonce);
    put_array(msg, ctx.acceptor_nonce);

    crypto_auth_hmacsha256_state st;
    if (crypto_auth_hmacsha256_init(&st, key.bytes.data(), key.bytes.size()) != 0) {
        fatal("HMAC accepts any key length");
    }
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    Proof out{};
    crypto_auth_hmacsha256_final(&st, out.data());
    sodium_memzero(&st, sizeof st);
    return out;
}

bool verify_seed_proof(const ProofContext& ctx, const MeshKey& key, SeedProofRole role, std::string_view proof) {
    // `role` is that of the proof's maker, so a dialer checking its peer passes Acceptor.
    Proof want = seed_proof(ctx, key, role);
    // The length is public (the frame layout fixes it); only the bytes need constant time.
    bool same = proof.size() == PROOF_LEN &&
                crypto_verify_32(want.data(), reinterpret_cast<const unsigned char*>(proof.data())) == 0;
    sodium_memzero(want.data(), want.size());
    return same;
}

}  // namespace seedproof
