// Mesh membership proofs: known answers for the mesh key and both roles' proofs (computed
// apart from this code, straight from HKDF and HMAC-SHA-256), what each bound input changes,
// and the message decoder's refusals, with bodies built byte by byte here.
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "nethost/seedproof_key.hpp"
#include "nethost/seedproof_msg.hpp"

namespace {

using namespace seedproof;

// Shifts of 24, 16, 8 and 0 put the high byte first, so 1000000 (0x000F4240) becomes 00 0f 42 40.
// The bodies here are built with this rather than with the encoder under test.
std::string u32(uint32_t v) {
    std::string b;
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
    return b;
}
// High half first, so the eight bytes are big-endian as a whole: u64(3) is seven zero bytes and
// then 03.
std::string u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)) + u32(static_cast<uint32_t>(v)); }
// The length counts bytes, not characters, and an empty name still takes four zero bytes.
std::string name_field(const std::string& n) { return u32(static_cast<uint32_t>(n.size())) + n; }
// Goes through a counted one-character string, so chr(0) yields a real zero byte where the literal
// "\0" would append nothing.
std::string chr(int c) { return std::string(1, static_cast<char>(c)); }

// Copies 32 bytes without looking at the decoded length, so the text must hold at least 64 hex
// digits.
IdentityPublicKey key_of(const char* hex) {
    auto raw = encoding::hex_decode(hex).value();
    identity::Bytes32 b{};
    std::memcpy(b.data(), raw.data(), 32);
    return IdentityPublicKey::from_bytes(b).value();
}
// Works for any contiguous byte container with data() and size(), which covers both the mesh key's
// bytes and a proof.
template <class A>
std::string hex(const A& a) {
    return encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
}
// verify_seed_proof takes the received proof as text, so a computed one is turned into a string of
// the same raw bytes.
std::string as_text(const Proof& p) { return std::string(reinterpret_cast<const char*>(p.data()), p.size()); }

// RFC 8032's first test key and the curve's base point: two valid public keys.
const IdentityPublicKey kDialer = key_of("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const IdentityPublicKey kAcceptor = key_of("5866666666666666666666666666666666666666666666666666666666666666");

// Bytes 0 to 19. The first is a zero byte, so code that treated the seed as a C string would see
// it as empty and miss the known answers.
std::string seed20() {
    std::string s;
    for (int i = 0; i < 20; ++i) s.push_back(static_cast<char>(i));
    return s;
}
// These fixed inputs stand behind the hex values in KnownAnswers: changing one means computing the
// answers again. Each call returns a fresh value, which a test may alter freely.
ProofContext ctx() {
    Nonce dn, an;
    dn.fill(0x11);
    an.fill(0x22);
    return ProofContext{"alpha", 7, kDialer, kAcceptor, dn, an};
}

TEST(MeshProof, KnownAnswers) {
    EXPECT_EQ(kMeshKeyLabel.size(), 19u);
    EXPECT_EQ(kProofLabel.size(), 26u);
    EXPECT_EQ(role_name(SeedProofRole::Dialer), "dialer");
    EXPECT_EQ(role_name(SeedProofRole::Acceptor), "acceptor");

    // The key is checked before the proofs, so a failure shows whether the derivation or the proof
    // step moved.
    MeshKey mk = mesh_key(seed20(), "alpha", 7);
    EXPECT_EQ(hex(mk.bytes), "7bb24eb2c1d259769a248d072359fc5588baa819feecbb74cd501b38a8bb8aea");
    EXPECT_EQ(hex(seed_proof(ctx(), mk, SeedProofRole::Dialer)),
              "2341618f2b0a0cdeb1098f485535e6c667a4ac566dcef7b7e7ca593b3c94ca20");
    EXPECT_EQ(hex(seed_proof(ctx(), mk, SeedProofRole::Acceptor)),
              "202d745dec8f93f122be403d34bbdf7e3e6a0847fd10ed5126823775f69935a7");
}

// One good dialer proof is checked against contexts and keys that each differ from the right ones
// in a single respect. Accepting any of them would mean that input does not reach the proof.
TEST(MeshProof, EveryBoundInputChangesTheProof) {
    const MeshKey mk = mesh_key(seed20(), "alpha", 7);
    const std::string good = as_text(seed_proof(ctx(), mk, SeedProofRole::Dialer));
    EXPECT_TRUE(verify_seed_proof(ctx(), mk, SeedProofRole::Dialer, good));
    EXPECT_FALSE(verify_seed_proof(ctx(), mk, SeedProofRole::Acceptor, good)) << "role not bound";

    struct Case {
        const char* what;
        ProofContext c;
        MeshKey key;
    };
    // A swap keeps the same two values, so it is caught only if the proof depends on which side
    // each one belongs to.
    auto swapped_keys = ctx();
    std::swap(swapped_keys.dialer_key, swapped_keys.acceptor_key);
    auto swapped_nonces = ctx();
    std::swap(swapped_nonces.dialer_nonce, swapped_nonces.acceptor_nonce);
    auto other_name = ctx();
    other_name.subnet_name = "alphb";
    auto other_epoch = ctx();
    other_epoch.epoch = 8;
    std::string other_seed = seed20();
    // Flips one bit in the last byte (0x13 becomes 0x12), so a derivation that dropped the seed's
    // tail would be noticed.
    other_seed[19] ^= 1;
    const Case cases[] = {
        {"keys swapped", swapped_keys, mk},
        {"nonces swapped", swapped_nonces, mk},
        {"other subnet name", other_name, mk},
        {"other epoch in the context", other_epoch, mk},
        {"other seed", ctx(), mesh_key(other_seed, "alpha", 7)},
        {"other name in the key", ctx(), mesh_key(seed20(), "alphb", 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(verify_seed_proof(c.c, c.key, SeedProofRole::Dialer, good));
    }
    // The table changes the epoch only in the context and keeps the key. This shows that the key
    // derivation takes in the epoch as well.
    EXPECT_NE(hex(mesh_key(seed20(), "alpha", 8).bytes), hex(mk.bytes));

    // Lengths of 31, 33 and 0 must give false. The first two agree with the good proof in every
    // byte they share, so comparing just the common prefix would accept them.
    EXPECT_FALSE(verify_seed_proof(ctx(), mk, SeedProofRole::Dialer, good.substr(0, 31)));
    EXPECT_FALSE(verify_seed_proof(ctx(), mk, SeedProofRole::Dialer, good + "x"));
    EXPECT_FALSE(verify_seed_proof(ctx(), mk, SeedProofRole::Dialer, ""));
}

// A mesh key leaves no copy of itself in the storage it occupied.
TEST(MeshProof, MeshKeyIsWipedWhenItGoes) {
    // The test owns the raw storage, so it can look at the bytes after the destructor has run; a
    // plain local or heap object would give no such view.
    alignas(MeshKey) unsigned char store[sizeof(MeshKey)];
    auto* k = new (store) MeshKey(mesh_key(seed20(), "alpha", 7));
    // Guards against an empty pass: a key that was zero from the start would satisfy the loop
    // below without being wiped.
    ASSERT_NE(hex(k->bytes), std::string(64, '0'));
    k->~MeshKey();
    for (unsigned char c : store) ASSERT_EQ(c, 0) << "mesh key bytes left behind";
}

std::string nonce_bytes() { return std::string(32, '\x5a'); }

struct DecodeCase {
    const char* name;
    std::string body;
    std::optional<SeedProofMessage> want;  // none: refused
};

// The decoded counterpart of nonce_bytes(); the two must keep the same fill byte or the offer rows
// stop matching.
Nonce nonce5a() {
    Nonce n;
    n.fill(0x5a);
    return n;
}

std::vector<DecodeCase> decode_cases() {
    const std::string offer_head = chr(2) + nonce_bytes();
    // An entry is an 8-byte epoch and a 32-byte proof, 40 bytes in all. That is where the 39, 41
    // and 120 in the row names come from; three entries are refused even though their 120 bytes
    // fit the count exactly, while two are accepted.
    const std::string entry = u64(3) + std::string(32, '\x07');
    Proof p7;
    p7.fill(7);
    return {
        {"empty", "", std::nullopt},
        {"tag0_32", chr(0) + std::string(32, '\x01'), SeedProofMessage{Tag0{[] {
             std::array<uint8_t, 32> a;
             a.fill(1);
             return a;
         }()}}},
        {"tag1_32", chr(1) + std::string(32, '\0'), SeedProofMessage{Tag1{}}},
        {"tag0_31", chr(0) + std::string(31, '\0'), std::nullopt},
        {"tag1_33", chr(1) + std::string(33, '\0'), std::nullopt},
        {"offer_no_names", offer_head + u32(0), SeedProofMessage{Offer{nonce5a(), {}}}},
        {"offer_35_after_tag", chr(2) + std::string(35, '\0'), std::nullopt},
        {"offer_plus_one_byte", offer_head + u32(0) + "x", std::nullopt},
        {"offer_two_names", offer_head + u32(2) + name_field("a") + name_field(""),
         SeedProofMessage{Offer{nonce5a(), {"a", ""}}}},
        {"offer_name_past_end", offer_head + u32(1) + u32(5) + "ab", std::nullopt},
        {"offer_name_not_utf8", offer_head + u32(1) + name_field("\xc3"), std::nullopt},
        {"offer_count_1000000_two_names", offer_head + u32(1000000) + name_field("a") + name_field("b"),
         std::nullopt},
        {"offer_length_cut", offer_head + u32(1) + "\0\0", std::nullopt},
        {"proofs_0", chr(3) + u32(0), SeedProofMessage{Proofs{}}},
        {"proofs_2", chr(3) + u32(2) + entry + entry, SeedProofMessage{Proofs{{{3, p7}, {3, p7}}}}},
        {"proofs_3_with_120_bytes", chr(3) + u32(3) + entry + entry + entry, std::nullopt},
        {"proofs_1_with_39", chr(3) + u32(1) + entry.substr(0, 39), std::nullopt},
        {"proofs_1_with_41", chr(3) + u32(1) + entry + "x", std::nullopt},
        {"proofs_short_count", chr(3) + "\0\0\0", std::nullopt},
        {"tag4", chr(4) + std::string(32, '\0'), std::nullopt},
        {"tag255", chr(255), std::nullopt},
    };
}

TEST(MeshMessages, DecodeTable) {
    for (const auto& c : decode_cases()) {
        SCOPED_TRACE(c.name);
        auto got = SeedProofMessage::decode(c.body);
        // Must stop the test on a mismatch, since the lines below dereference both values once got
        // is set.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.want);
            // Comparing the bytes as well as the value shows that decoding dropped or normalised
            // nothing.
            EXPECT_EQ(got->encode(), c.body) << "encoding is not the exact inverse";
        }
    }
    // Fixed sizes of the layout.
    EXPECT_EQ(SeedProofMessage{Offer{}}.encode().size(), 37u);
    // One tag byte and a four-byte count make 5. The empty Offer adds a 32-byte nonce to that,
    // hence 37.
    EXPECT_EQ(SeedProofMessage{Proofs{}}.encode().size(), 5u);
    EXPECT_EQ(SeedProofMessage{Tag0{}}.encode().size(), 33u);
}

TEST(MeshMessages, RoundTripEveryVariant) {
    Proof p;
    // The largest value is 31 * 7 = 217, so nothing wraps and every byte differs; a shifted or
    // reordered copy would not compare equal.
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
    const SeedProofMessage msgs[] = {
        {Tag0{}}, {Tag1{}}, {Offer{nonce5a(), {"mesh", "é", ""}}},
        {Proofs{{{UINT64_MAX, p}}}}, {Proofs{{{1, p}, {0, Proof{}}}}},
    };
    for (const auto& m : msgs) {
        auto back = SeedProofMessage::decode(m.encode());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, m);
    }
}

// A count is only a loop bound: a million with a few names is refused when the bytes run
// out, and more names than the 64 reserved up front still all decode.
TEST(MeshMessages, CountIsOnlyALoopBound) {
    // decode_offer takes the body without its tag byte, so the text begins at the nonce. The 70
    // names fill 350 bytes, far short of the count.
    std::string rest = nonce_bytes() + u32(1000000);
    for (int i = 0; i < 70; ++i) rest += name_field("n");
    EXPECT_FALSE(decode_offer(rest).has_value());
    std::string exact = nonce_bytes() + u32(70);
    for (int i = 0; i < 70; ++i) exact += name_field("n");
    auto o = decode_offer(exact);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->subnet_names.size(), 70u);
}

}  // namespace
