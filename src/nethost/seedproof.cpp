/*
 * Turns a subnet seed into a key, a key into a role-bound tag, and the exchange's messages into
 * bytes and back. The seed is stretched for one subnet name and epoch, and the resulting key tags
 * a message built from the context both sides share. A checker reads nothing out of a received
 * tag: it computes the tag the peer's role would make and compares the two. The decoders measure
 * each length against the bytes left before reading, and refuse a body with bytes left over.
 */
#include "nethost/seedproof.hpp"

#include "common/bigendian.hpp"

#include <sodium.h>

#include <algorithm>

#include "common/hkdf.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

namespace seedproof {

namespace {

constexpr uint8_t kTag0 = 0, kTag1 = 1, kTagOffer = 2, kTagProofs = 3;
constexpr size_t kReserveNames = 64;
// One entry for the current epoch and one for the previous, which is the most proofs_for_subnet
// builds.
constexpr size_t kMaxEntries = 2;
// 40 bytes, so a Proofs body after its tag byte is exactly 4, 44 or 84 bytes long.
constexpr size_t kEntryLen = 8 + PROOF_LEN;

using bigendian::put_u32;
using bigendian::put_u64;
template <size_t N>
void put_array(std::string& out, const std::array<uint8_t, N>& a) {
    out.append(reinterpret_cast<const char*>(a.data()), a.size());
}
constexpr auto get_be = bigendian::read;
// Copies N bytes without looking at the size of `b`, so a caller must have checked that at least N
// are there.
template <size_t N>
std::array<uint8_t, N> get_array(std::string_view b) {
    std::array<uint8_t, N> a{};
    std::copy_n(reinterpret_cast<const uint8_t*>(b.data()), N, a.data());
    return a;
}

// Length, then bytes: the framing of a name inside the mesh-key info and the proof.
void put_name(std::string& out, std::string_view name) {
    // The length in front marks where the name ends, so a name cannot run into the fields after it
    // and give the same bytes as another name with other fields.
    put_u32(out, name.size());
    out.append(name);
}

}  // namespace

MeshKey::~MeshKey() { sodium_memzero(bytes.data(), bytes.size()); }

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
    // The copy below reads MK_LEN bytes from the output, so a shorter one must stop here.
    if (okm.size() != MK_LEN) fatal("MK_LEN is a valid HKDF-SHA-256 output length");
    MeshKey key;
    std::copy_n(reinterpret_cast<const uint8_t*>(okm.data()), MK_LEN, key.bytes.data());
    // This string is a second copy of the key, which MeshKey's destructor would not reach.
    sodium_memzero(okm.data(), okm.size());
    return key;
}

Proof seed_proof(const ProofContext& ctx, const MeshKey& key, SeedProofRole role) {
    std::string msg;
    // The 8 after the label is the longer role name, "acceptor". With the subnet name "home" the
    // message is at most 26 + 8 + 4 + 4 + 8 + 128 = 178 bytes.
    msg.reserve(kProofLabel.size() + 8 + 4 + ctx.subnet_name.size() + 8 + 4 * 32);
    msg.append(kProofLabel);
    // The role makes the two sides' tags differ over the same context, so a side cannot answer
    // with the tag it was just sent.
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
    // The HMAC state is derived from the mesh key, so it is wiped like the key itself.
    sodium_memzero(&st, sizeof st);
    return out;
}

// The size test has to run before the compare, since crypto_verify_32 reads 32 bytes whatever
// length the view has.
bool verify_seed_proof(const ProofContext& ctx, const MeshKey& key, SeedProofRole role, std::string_view proof) {
    Proof want = seed_proof(ctx, key, role);
    // The length is public (the frame layout fixes it); only the bytes need constant time.
    bool same = proof.size() == PROOF_LEN &&
                crypto_verify_32(want.data(), reinterpret_cast<const unsigned char*>(proof.data())) == 0;
    sodium_memzero(want.data(), want.size());
    return same;
}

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
                // 37 is tag, nonce and count (1 + 32 + 4). The 16 per name is only a guess at
                // length plus text; longer names make the string grow.
                out.reserve(37 + 16 * m.subnet_names.size());
                out.push_back(static_cast<char>(kTagOffer));
                put_array(out, m.nonce);
                put_u32(out, m.subnet_names.size());
                for (const auto& n : m.subnet_names) put_name(out, n);
            } else {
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

// A count of zero is valid and gives an offer with no names, which is how an acceptor says that
// nothing is shared. Repeated names are kept as they come.
std::optional<Offer> decode_offer(std::string_view rest) {
    if (rest.size() < NONCE_LEN + 4) return std::nullopt;
    Offer o;
    o.nonce = get_array<NONCE_LEN>(rest.substr(0, NONCE_LEN));
    uint64_t n = get_be(rest.substr(NONCE_LEN, 4));
    // The cap keeps a huge count from allocating anything up front; the loop then ends at the
    // first name that is not there.
    o.subnet_names.reserve(std::min<uint64_t>(n, kReserveNames));
    size_t pos = NONCE_LEN + 4;
    for (uint64_t i = 0; i < n; ++i) {
        // `pos` never passes the end, so the subtraction cannot wrap. For one name "lan", 43 bytes
        // follow the tag: the length is read at 36, `pos` becomes 40, the 3 bytes left suffice,
        // and `pos` ends at 43.
        if (rest.size() - pos < 4) return std::nullopt;
        uint64_t len = get_be(rest.substr(pos, 4));
        pos += 4;
        if (rest.size() - pos < len) return std::nullopt;
        std::string_view name = rest.substr(pos, len);
        if (!text::is_utf8(name)) return std::nullopt;
        o.subnet_names.emplace_back(name);
        pos += len;
    }
    if (pos != rest.size()) return std::nullopt;
    return o;
}

std::optional<Proofs> decode_proofs(std::string_view rest) {
    if (rest.size() < 4) return std::nullopt;
    uint64_t n = get_be(rest.substr(0, 4));
    // Bounding the count first keeps the product in the next test, and the reserve after it,
    // small.
    if (n > kMaxEntries) return std::nullopt;
    if (rest.size() - 4 != n * kEntryLen) return std::nullopt;
    Proofs p;
    p.entries.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        std::string_view e = rest.substr(4 + i * kEntryLen, kEntryLen);
        p.entries.push_back(ProofEntry{get_be(e.substr(0, 8)), get_array<PROOF_LEN>(e.substr(8))});
    }
    return p;
}

std::optional<SeedProofMessage> SeedProofMessage::decode(std::string_view body) {
    if (body.empty()) return std::nullopt;
    auto tag = static_cast<uint8_t>(body[0]);
    std::string_view rest = body.substr(1);
    switch (tag) {
        case kTag0:
        case kTag1:
            if (rest.size() != 32) return std::nullopt;
            if (tag == kTag0) return SeedProofMessage{Tag0{get_array<32>(rest)}};
            return SeedProofMessage{Tag1{get_array<32>(rest)}};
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
