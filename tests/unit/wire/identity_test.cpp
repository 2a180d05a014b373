/*
 * Checks how identity keys are derived, encoded and decoded. Fixed and freshly generated secrets
 * are taken through secret bytes, public key and hex and back, and two tables of 32-byte encodings
 * say which ones must be accepted as public keys. Points that libsodium makes at run time cover
 * keys outside the prime-order subgroup. The rule behind these tests is that a canonical encoding
 * of a curve point is a key whatever the point's order, and anything else is refused.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <set>
#include <string>

#include "common/encoding.hpp"
#include "wire/identity.hpp"

namespace {

using identity::Bytes32;
using identity::IdentityError;
using identity::IdentityPublicKey;
using identity::IdentitySecretKey;

// Returns a value, so it cannot use the ASSERT macros, which need a void function. A bad vector is
// recorded as a failure and the test goes on with a zero-filled or cut array. That record matters,
// because 32 zero bytes are themselves a valid encoding in the table below.
Bytes32 from_hex(const std::string& h) {
    auto raw = encoding::hex_decode(h);
    if (!raw || raw->size() != 32) ADD_FAILURE() << "bad test vector " << h;
    Bytes32 b{};
    // Copies at most 32 bytes, so text that is too long cannot write past the array; text that is
    // too short leaves zeros at the end.
    if (raw) std::copy(raw->begin(), raw->begin() + std::min<size_t>(raw->size(), 32), b.begin());
    return b;
}

// The secret must come back as the same 32 bytes that went in, and the derived public key must
// pass the decoding that keys received as bytes go through.
TEST(Identity, Rfc8032TestOneDerivesItsPublicKey) {
    auto sk = IdentitySecretKey::from_secret_bytes(
        from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    EXPECT_EQ(sk.public_key().to_hex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    EXPECT_EQ(identity::hex_lower(std::span<const uint8_t>(sk.secret_bytes())),
              "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    auto again = IdentityPublicKey::from_bytes(sk.public_key().to_bytes());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->to_hex(), sk.public_key().to_hex());
}

TEST(Identity, GeneratedKeysDifferAndRoundTrip) {
    auto a = IdentitySecretKey::generate();
    auto b = IdentitySecretKey::generate();
    // Two independent 32-byte draws are equal with negligible chance, so equality here means the
    // generator repeats itself.
    EXPECT_NE(a.secret_bytes(), b.secret_bytes());
    // The secret bytes alone must be enough to rebuild the pair, since nothing else is passed to
    // from_secret_bytes.
    EXPECT_EQ(IdentitySecretKey::from_secret_bytes(a.secret_bytes()).public_key(), a.public_key());
    auto pk = IdentityPublicKey::from_bytes(a.public_key().to_bytes());
    ASSERT_TRUE(pk.ok());
    EXPECT_EQ(pk->to_bytes(), a.public_key().to_bytes());
    // 32 bytes at two digits each.
    EXPECT_EQ(pk->to_hex().size(), 64u);
}

// One encoding and whether from_bytes must accept it.
struct PointRow {
    const char* name;
    const char* hex;
    bool valid;
};

// Encodings at the edges of RFC 8032's decoding: small-order points are keys (no order test),
// non-canonical y and "x = 0 with the sign bit" are not.
const PointRow kEdges[] = {
    {"identity (order 1)", "0100000000000000000000000000000000000000000000000000000000000000", true},
    {"identity with sign bit", "0100000000000000000000000000000000000000000000000000000000000080", false},
    {"y = -1 (order 2)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
    {"y = -1 with sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
    {"y = 0 (order 4)", "0000000000000000000000000000000000000000000000000000000000000000", true},
    {"y = 0, negative x", "0000000000000000000000000000000000000000000000000000000000000080", true},
    {"y = 2 not on the curve", "0200000000000000000000000000000000000000000000000000000000000000", false},
    {"y = 3 on the curve", "0300000000000000000000000000000000000000000000000000000000000000", true},
    {"y = p (non-canonical 0)", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
    {"y = p + 1 (non-canonical 1)", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
    {"y = p + 3 (non-canonical 3)", "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
    {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
};

// The bytes hold y with the lowest byte first, and the top bit of the last byte is the sign of x.
// The prime p is 2^255 - 19, so it is written ed ff ... ff 7f; ec in front is p - 1, that is -1,
// and still canonical, while ed and above are refused. A last byte of 80 is a zero with the sign
// bit set.
TEST(Identity, EdgeEncodingsDecodeAsTheRfcSays) {
    for (const auto& row : kEdges) {
        SCOPED_TRACE(row.name);
        auto pk = IdentityPublicKey::from_bytes(from_hex(row.hex));
        EXPECT_EQ(pk.ok(), row.valid);
        if (pk.ok()) {
            // An accepted key keeps its bytes exactly. For "y = 0, negative x" the closing 80 must
            // survive, so the sign is not lost on the way through.
            EXPECT_EQ(pk->to_hex(), row.hex);
        } else {
            // Refusals share one text, whatever made the encoding invalid.
            EXPECT_EQ(pk.error().to_string(), "invalid ed25519 public key");
        }
    }
}

// Verdicts of an independent big-integer implementation of RFC 8032, 5.1.3, on random and
// near-p encodings; both square-root branches occur among the valid ones.
const std::pair<const char*, bool> kReference[] = {
    {"2a04853c676297f49960af089e606d3f5ebaed8958ee04100851e410f3f575e9", false},
    {"b4693e84556d48b57f9f5a160b9d111fe1922c13fb47ac76808f60cd2c3d84e6", false},
    {"4045c613a42ddf63a9025192753fe88988698039e5571078be15ec8a191f9fe7", true},
    {"5a66746bf147a470437fe3e5e2022afe697829040f9abf3e6b02b4fbb3016e86", true},
    {"4bac693563a9d52672dcb0e1f6e275a19d8b8104ebf76f108d13aa4b074e19b6", true},
    {"3ed3b2b73e9df58b7c7fb7a4dc25ce5f423378120aab991e6ff98935a3ee0bb0", true},
    {"4f3bd4e3d28c5a3f8e3013a8b36d3cb207a6404313dbd32184de28293a4bedfb", true},
    {"2184a5f5556fb0f6df819bf1f2df76d2b13efca0ad49fa6281bb3a9da00e25f9", true},
    {"d362f8a2f95213838d6093ce33627edd601aad0ffe1a316afcd6b0c4ba11dc0b", false},
    {"57ebf08bf7647111f7367afc9bc226cb1392b09ef19ea38f3fce92ed54f8f652", false},
    {"9393343f7dd16f829ac805d63cbc03b61eab90d56dadc00e19ea4c9ac4042e93", false},
    {"1067238d67f1a018488847b2d5cc9801368223447b66f2799f8383cc272f24e9", false},
    {"cf6bebda90fccb11710f99cb0668234e173bf005e33adaa1bb14a5c6dc33ac6e", true},
    {"4a2b62ed463522b11ac1e765e12414f0af21e04f88cdad66d0f2d4723b846133", true},
    {"a95b09366f30dcf3df94e96e8beb2910b481320fc1eb0c3ef095284878a46dd7", true},
    {"a984c26ddd0749a5f4bc1a887aa61fc19cd064a88dd1f449466a2ec9066051f1", false},
    {"e384c1e600e1c72c903c02f69bc95c0134b00b5a92d954970d7a32e05a44d5c9", true},
    {"f0ae68c752fd5a51047c021588aa4a9b78c2d13240d2fc177b7f9d93dd78ed49", true},
    {"05faa6a6babaf69896cc176a472bb4f6902e79df88b81f44cc7e2fdb2382b4db", true},
    {"52f6190d5b88abdd2b9d2782055bbc139cd135f83c2adad2f4c568845b8d9477", true},
    {"70626a382609d8e02990c70ec105e4347e90b8432fe195d0cd3c76c030d31af9", false},
    {"0dc9f377086c3ab517b28fc6459bbb657ac8d567da0b35c40b641e383e8b66a1", true},
    {"986d8c6baf974646f3ac80f3263ee67b5fa0af006ee11c1aa179a1a4c2625cd1", false},
    {"0ad53a3535f6d60ac2aaf5edbf7089a332d857a6db0c2fceef97f22876c07327", true},
    {"de98f686bcca7a1d37a454cf63d65c9f64f72a132acb033e67eaa0ea6b093a28", true},
    {"17ba944d3e0468b1a932ffcaccf087a19e2c6800bf14d7f954532e7e2861618d", false},
    {"e4721d51bfe5547eea6f0a91bbe73dd6a67caa987daf03b93015b87ab9a053f9", false},
    {"246fb1038f61a8231b5ab3bb0a2127822755def448055251742e3ee1d6e5d6d1", true},
    {"a0e4ef71b2c22b2b8172146fd64a8857cb39aa1399506524ad19b0caf67e7225", true},
    {"791487e7dbe68eb16275f9899d413f3c46e3e2519f5dabe6e63db2f27232652f", true},
    {"c5b9ab2dadd394e918a05a526dede38fd849d4ba072d60dfd6c0f56e39eb3e66", true},
    {"a4dd572a323d297d6f711ff4d88b8b8d5d1a353a58793a637ceba0c15a085293", false},
    {"d75245606666cd373e61d925547083dd59df9700d748fc0ec7b5b28221ab42e3", true},
    {"bc78e90820d90bde030284634bd127876b322ea71e3396dfbf1b092a6867c7df", true},
    {"2fe38b65234c7c4c4b82d3ed439c23f2d0de1d0ca0fba1047f70659619e8848e", false},
    {"3d3de7f87077157c2e9d3b4165794437ca5d234cc336597f7fb5e24abb77b001", true},
    {"6f731ad9f3f1fca15001e5f9d1980aab7d849dde64cb40189d4a8121a58731ae", true},
    {"8a41c550c3ed4a42c446b7683a4a4cf96d27105a021bc8a0ede0d360da6fc9c1", false},
    {"835c3c5066a72e2618ab4c2b3d6da255c272cdb9f8c6fd67b1c00a97c0b38cc5", true},
    {"25582e2bc58fb0f9aa3732966b080d29121c0cee89f27198a30502a69eddc371", true},
    {"ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
    {"ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
    {"eaffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
    {"eaffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", true},
    {"e8ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
    {"e8ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", true},
};

// Uses the bare point test, without building a key. The closing rows count down from p: eb is p -
// 2, refused with either sign bit, while ea (p - 3) and e8 (p - 5) are accepted with both. This
// fits the first table, where y = 2 is off the curve and y = 3 is on it, because the curve
// equation uses only the square of y.
TEST(Identity, DecodingAgreesWithReferenceVerdicts) {
    for (const auto& [hex, valid] : kReference) {
        SCOPED_TRACE(hex);
        EXPECT_EQ(identity::decodes_to_point(from_hex(hex)), valid);
    }
}

TEST(Identity, PointsOfMixedOrderAreKeys) {
    // sodium_init returns 0 on the first call, 1 when the library is already set up and -1 on
    // failure, so anything from 0 up will do.
    ASSERT_GE(sodium_init(), 0);
    // The point with y = 0, listed above as order 4.
    const Bytes32 order4 = from_hex("0000000000000000000000000000000000000000000000000000000000000000");
    for (int i = 0; i < 32; ++i) {
        Bytes32 p, sum;
        // libsodium draws from the prime-order subgroup. Adding a point of order 4 therefore gives
        // a sum that is on the curve but outside that subgroup.
        crypto_core_ed25519_random(p.data());
        ASSERT_EQ(crypto_core_ed25519_add(sum.data(), p.data(), order4.data()), 0);
        EXPECT_TRUE(IdentityPublicKey::from_bytes(p).ok());
        // The stricter subgroup test refuses the sum; an endpoint key needs no such test.
        EXPECT_EQ(crypto_core_ed25519_is_valid_point(sum.data()), 0);
        // The sum is printed on failure because the draw is random and could not be repeated
        // otherwise.
        EXPECT_TRUE(IdentityPublicKey::from_bytes(sum).ok()) << identity::hex_lower(std::span<const uint8_t>(sum));
    }
}

TEST(Identity, HexAndErrorTexts) {
    // 0x00 and 0x0F need their leading zero digit, and 0xA0 and 0xFF show that letters come out in
    // lower case.
    const uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
    EXPECT_EQ(identity::hex_lower(std::span<const uint8_t>(bytes)), "000fa0ff");
    // A default string_view has a null data pointer and length zero, which must give empty text.
    EXPECT_EQ(identity::hex_lower(std::string_view()), "");
    EXPECT_EQ(IdentityError::bad_hex().to_string(), "invalid hex");
    // Expected length first, received length second; the debug form below names the error's
    // variant and its fields.
    EXPECT_EQ(IdentityError::bad_length(32, 31).to_string(), "bad length: expected 32 bytes, got 31");
    EXPECT_EQ(IdentityError::bad_length(32, 31).debug(), "BadLength { expected: 32, got: 31 }");
    EXPECT_EQ(IdentityError::bad_public_key().debug(), "BadPublicKey");
}

}  // namespace
