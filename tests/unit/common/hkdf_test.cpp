// HKDF-SHA-256 against the published test vectors: with salt and info, and with neither (the
// empty salt standing for 32 zero bytes).
#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"
#include "common/hkdf.hpp"

namespace {

std::string unhex(std::string_view h) { return encoding::hex_decode(h).value_or(""); }

TEST(Hkdf, MatchesTheReferenceVectors) {
    // Test vectors A.1 and A.3 of the HKDF definition.
    EXPECT_EQ(encoding::hex_encode(hkdf::sha256(unhex("000102030405060708090a0b0c"), std::string(22, '\x0b'),
                                                unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_EQ(encoding::hex_encode(hkdf::sha256("", std::string(22, '\x0b'), "", 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

}  // namespace
