// SPAKE2 over the Ed25519 group and the joining side's two steps: known answers with
// fixed scalars, each cross-checked with separate libsodium calls, agreement of the two
// sides over many codes, and every refusal of a peer's message.
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "common/encoding.hpp"
#include "common/hkdf.hpp"
#include "pairing/spake.hpp"

namespace {

using spake::Secret32;
using spake::Side;
using spake::Spake2;
using Point = std::array<uint8_t, 32>;

std::string hex(std::string_view b) { return encoding::hex_encode(b); }
template <size_t N>
std::string hex(const std::array<uint8_t, N>& a) {
    return hex(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}
std::string unhex(std::string_view h) { return encoding::hex_decode(h).value_or(""); }
Point point(std::string_view h) {
    Point p{};
    // Copies 32 bytes without looking at the length, so h must be 64 valid hex digits. The decoded
    // temporary lives until the end of this statement.
    std::memcpy(p.data(), unhex(h).data(), 32);
    return p;
}
// Skips the side byte in front, so msg must be a full message of 33 bytes.
Point element_of(const std::string& msg) {
    Point p{};
    std::memcpy(p.data(), msg.data() + 1, 32);
    return p;
}
// The reverse of element_of: one side byte followed by the 32 bytes of the encoded point.
std::string as_msg(char side, const Point& p) {
    return std::string(1, side) + std::string(reinterpret_cast<const char*>(p.data()), 32);
}

const Point kM = point("15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312");
const Point kN = point("f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3");

// Gives the bytes first, first + 1 and so on, read as a little-endian number; scalar_from(1) is 01
// 02 ... 1f 00. The zero top byte keeps it below 2^248, while the group order is a little above
// 2^252.
Secret32 scalar_from(uint8_t first) {
    Secret32 s;
    for (size_t i = 0; i < 31; ++i) s.bytes[i] = static_cast<uint8_t>(first + i);
    s.bytes[31] = 0;  // below the group order already
    return s;
}

const std::string kCode = "482913";
const std::string kIdA = "id of side a";
const std::string kIdB = "id of side b";

TEST(SpakePassword, IsTheBigEndianHkdfOutputModuloTheGroupOrder) {
    for (const std::string code : {"482913", "", "a", "correct horse"}) {
        SCOPED_TRACE(code);
        // 48 bytes are far more than the group order needs, so reducing them leaves almost no bias
        // in the scalar.
        const std::string okm = hkdf::sha256("", code, "SPAKE2 pw", 48);
        // Horner's rule in the scalar field: acc = acc·256 + byte, most significant first.
        unsigned char acc[32] = {}, b256[32] = {0, 1}, byte[32] = {};
        // libsodium scalars are little-endian, so {0, 1} is 256. For the bytes 01 02, acc goes
        // from 0 to 1 and then to 1 * 256 + 2 = 258.
        for (char c : okm) {
            unsigned char t[32];
            crypto_core_ed25519_scalar_mul(t, acc, b256);
            byte[0] = static_cast<unsigned char>(c);
            crypto_core_ed25519_scalar_add(acc, t, byte);
        }
        EXPECT_EQ(hex(spake::password_scalar(code).bytes), hex(std::string_view(reinterpret_cast<char*>(acc), 32)));
    }
    // A fixed value as well, so that a change in the HKDF inputs made both here and in the code
    // would still be noticed.
    EXPECT_EQ(hex(spake::password_scalar(kCode).bytes),
              "2b7cba4a934f417a16e7808211ae7b66974940faf49ba56f78a023798c6ea20d");
}

TEST(SpakeKnownAnswer, FixedScalarsGiveTheseMessagesAndKey) {
    const Secret32 x = scalar_from(1), y = scalar_from(0x40);
    auto a = Spake2::start_with_scalar(Side::A, kCode, kIdA, kIdB, x);
    auto b = Spake2::start_with_scalar(Side::B, kCode, kIdA, kIdB, y);
    // The leading 41 is the side byte 'A'; in the next message 42 is 'B'.
    EXPECT_EQ(hex(a.message()), "417e1243bac3f43ffdb5f8b6bd97d9d32113e5fb95925295d1c7f155062131740d");
    EXPECT_EQ(hex(b.message()), "42ec24bc06a3ebd861b8b1b219df34c7fd4e6eeb8d859d9793c06852fe1debdc61");

    // Independently: X − w·M = x·G and Y − w·N = y·G.
    const Secret32 w = spake::password_scalar(kCode);
    Point wm{}, wn{}, xg{}, yg{}, unx{}, uny{};
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(wm.data(), w.bytes.data(), kM.data()), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(wn.data(), w.bytes.data(), kN.data()), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(xg.data(), x.bytes.data()), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(yg.data(), y.bytes.data()), 0);
    ASSERT_EQ(crypto_core_ed25519_sub(unx.data(), element_of(a.message()).data(), wm.data()), 0);
    ASSERT_EQ(crypto_core_ed25519_sub(uny.data(), element_of(b.message()).data(), wn.data()), 0);
    EXPECT_EQ(unx, xg) << "side A blinds with w·M";
    EXPECT_EQ(uny, yg) << "side B blinds with w·N";
    EXPECT_EQ(a.message()[0], 'A');
    EXPECT_EQ(b.message()[0], 'B');

    // Independently: K = (x·y)·G and the key is the hash of the transcript.
    unsigned char xy[32];
    // The product is taken modulo the group order, which gives the same point as multiplying by x
    // and y in turn because G has that order.
    crypto_core_ed25519_scalar_mul(xy, x.bytes.data(), y.bytes.data());
    Point k{};
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(k.data(), xy), 0);
    auto sha = [](std::string_view s) {
        std::string h(32, '\0');
        crypto_hash_sha256(reinterpret_cast<unsigned char*>(h.data()), reinterpret_cast<const unsigned char*>(s.data()), s.size());
        return h;
    };
    // Code and identities enter as 32-byte hashes, so each field has a fixed width and no text can
    // shift into its neighbour. The two elements follow without their side bytes, A's before B's
    // on both sides, and K comes last.
    const std::string want = sha(sha(kCode) + sha(kIdA) + sha(kIdB) + a.message().substr(1) + b.message().substr(1) +
                                 std::string(reinterpret_cast<char*>(k.data()), 32));

    const std::string a_msg = a.message(), b_msg = b.message();
    auto ka = a.finish(b_msg);
    auto kb = b.finish(a_msg);
    ASSERT_TRUE(ka.ok()) << ka.error();
    ASSERT_TRUE(kb.ok()) << kb.error();
    EXPECT_EQ(hex(ka.value().bytes), hex(want));
    EXPECT_EQ(hex(kb.value().bytes), hex(want));
    EXPECT_EQ(hex(ka.value().bytes), "c0c566903b22968b9881ea137f4f161df05a2994f21e2acd11e61a5397ed6089");
}

TEST(SpakeAgreement, BothSidesAgreeOnTheKeyOnlyWithTheSameCode) {
    // The fixed seed makes the codes repeat from run to run, so a code named in a failure trace
    // can be tried again.
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> digit(0, 9);
    for (int i = 0; i < 200; ++i) {
        std::string code(6, '0');
        for (auto& c : code) c = static_cast<char>('0' + digit(rng));
        std::string other = code;
        // Raises one digit by 1, with 9 going to 0, at a position that cycles through all six: at
        // i = 5 the code 482919 becomes 482910.
        other[static_cast<size_t>(i % 6)] = static_cast<char>('0' + (other[static_cast<size_t>(i % 6)] - '0' + 1) % 10);
        SCOPED_TRACE(code + " vs " + other);

        auto a = Spake2::start(Side::A, code, kIdA, kIdB);
        auto b = Spake2::start(Side::B, code, kIdA, kIdB);
        auto wrong = Spake2::start(Side::B, other, kIdA, kIdB);
        const std::string am = a.message();
        // A second side A is needed for the wrong code, because a finish uses up the scalar.
        auto a2 = Spake2::start(Side::A, code, kIdA, kIdB);
        const std::string am2 = a2.message();
        auto ka = a.finish(b.message());
        auto kb = b.finish(am);
        ASSERT_TRUE(ka.ok() && kb.ok());
        EXPECT_EQ(ka.value(), kb.value()) << "the same code must give the same key";
        auto ka2 = a2.finish(wrong.message());
        auto kw = wrong.finish(am2);
        // With different codes both finishes still succeed, as each message is a proper group
        // element. The mismatch shows only when the keys are compared.
        ASSERT_TRUE(ka2.ok() && kw.ok());
        EXPECT_NE(ka2.value(), kw.value()) << "codes differing in one character must not agree";
    }
}

TEST(SpakeAgreement, DifferentIdentitiesGiveDifferentKeys) {
    auto a = Spake2::start(Side::A, kCode, kIdA, kIdB);
    // Side B differs only in its idea of B's identity. Neither finish can notice that, but the
    // identity is part of the hashed transcript, so the keys come apart.
    auto b = Spake2::start(Side::B, kCode, kIdA, "another id");
    const std::string am = a.message();
    auto ka = a.finish(b.message());
    auto kb = b.finish(am);
    ASSERT_TRUE(ka.ok() && kb.ok());
    EXPECT_NE(ka.value(), kb.value());
}

// A point of the curve outside the prime-order group: a prime-order point plus the point
// of order 2.
std::string mixed_order_element() {
    // t2 encodes y = -1, the point of order 2. The sum lies on the curve, so only a check of the
    // subgroup can refuse it.
    Point p{}, t2 = point("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), out{};
    crypto_core_ed25519_random(p.data());
    if (crypto_core_ed25519_add(out.data(), p.data(), t2.data()) != 0) ADD_FAILURE() << "add failed";
    return as_msg('B', out);
}

// 32 bytes that decode to no point of the curve.
std::string off_curve_element() {
    // Tries small y values until the addition reports that the input is no curve point. About half
    // of all y values fail to decode, so this ends after a few rounds.
    for (uint8_t v = 2;; ++v) {
        Point p{v}, out{};
        if (crypto_core_ed25519_add(out.data(), p.data(), p.data()) != 0) return as_msg('B', p);
    }
}

TEST(SpakeRefusal, APeerMessageThatIsNoPrimeOrderElementIsRefused) {
    const Secret32 w = spake::password_scalar(kCode);
    Point wn{};
    // If side B sent w·N itself, side A would unblind it to the identity, and the shared point
    // would not depend on A's scalar. The element is of prime order and passes the earlier checks,
    // so the last row needs the separate test of the derived point.
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(wn.data(), w.bytes.data(), kN.data()), 0);
    auto b = Spake2::start(Side::B, kCode, kIdA, kIdB);
    const std::string good = b.message();
    const std::string corrupt = "corrupt message: not an element of the prime-order group";
    struct Row {
        const char* name;
        std::string msg;
        std::string text;
    };
    // The 32-byte row has no valid side byte either, so it also pins that the length is checked
    // first. In the point rows the field prime p is ed ff ... 7f in little-endian form: y = p is a
    // second spelling of 0 and p + 1 one of 1, and both must be refused as non-canonical.
    const Row rows[] = {
        {"empty", "", "wrong length: expected 33 bytes, got 0"},
        {"32_bytes", good.substr(1), "wrong length: expected 33 bytes, got 32"},
        {"34_bytes", good + "x", "wrong length: expected 33 bytes, got 34"},
        {"own_side_byte", "A" + good.substr(1), "bad side byte 0x41"},
        {"symmetric_side_byte", "S" + good.substr(1), "bad side byte 0x53"},
        {"identity", as_msg('B', point("0100000000000000000000000000000000000000000000000000000000000000")), corrupt},
        {"identity_with_sign_bit", as_msg('B', point("0100000000000000000000000000000000000000000000000000000000000080")), corrupt},
        {"order_2", as_msg('B', point("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")), corrupt},
        {"order_4", as_msg('B', point("0000000000000000000000000000000000000000000000000000000000000000")), corrupt},
        {"order_8", as_msg('B', point("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")), corrupt},
        {"non_canonical_y_is_p", as_msg('B', point("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")), corrupt},
        {"non_canonical_y_is_p_plus_1", as_msg('B', point("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")), corrupt},
        {"mixed_order", mixed_order_element(), corrupt},
        {"off_curve", off_curve_element(), corrupt},
        {"unblinds_to_the_identity", as_msg('B', wn), "degenerate key: the derived point is the identity"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh side A for each row, so that no result depends on what an earlier finish left
        // behind.
        auto a = Spake2::start(Side::A, kCode, kIdA, kIdB);
        auto got = a.finish(row.msg);
        ASSERT_FALSE(got.ok()) << "a bad element must never yield a key";
        EXPECT_EQ(got.error(), row.text);
    }
    auto a = Spake2::start(Side::A, kCode, kIdA, kIdB);
    // The message that the bad rows were derived from is accepted, so their refusals come from the
    // changes made to it.
    ASSERT_TRUE(a.finish(good).ok());
    auto again = a.finish(good);
    ASSERT_FALSE(again.ok()) << "the scalar is gone after the first finish";
    EXPECT_EQ(again.error(), "already finished");
}

TEST(SpakeConstants, MAndNArePrimeOrderPoints) {
    // libsodium returns 1 only for a canonical encoding of a point on the curve that lies in the
    // prime-order group and is not of small order.
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(kM.data()), 1);
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(kN.data()), 1);
}

}  // namespace
