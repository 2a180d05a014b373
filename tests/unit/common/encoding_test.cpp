#include <sodium.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/base64_wide.hpp"
#include "common/encoding.hpp"
#include "common/result.hpp"

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Shows every byte of a text, so a failing row of high bytes or control characters is legible.
std::string shown(std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += (c >= 0x21 && c < 0x7f) ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
    return out;
}

std::string sodium_encode(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// Decodes `text` both ways, into a fresh string and within a copy of the text, and checks that
// they agree on the bytes or on the refusal; the first way's result.
Result<std::string, std::string> decode(std::string_view text) {
    auto fresh = encoding::base64_decode_checked(text);
    auto in_place = encoding::base64_decode_in_place(std::string(text));
    EXPECT_EQ(fresh.ok(), in_place.ok());
    if (fresh.ok() && in_place.ok()) {
        EXPECT_TRUE(*fresh == *in_place) << "in place: " << shown(*in_place);
    } else if (!fresh.ok() && !in_place.ok()) {
        EXPECT_EQ(fresh.error(), in_place.error());
    }
    return fresh;
}

// Every base64 case runs twice: with the vector code doing the bulk of long texts (where the
// processor has it), and with the group code doing all, so both give the same bytes and the
// same refusals.
class Base64 : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { before_ = encoding::wide::use_vectors(GetParam()); }
    void TearDown() override { encoding::wide::use_vectors(before_); }

private:
    bool before_ = false;
};

INSTANTIATE_TEST_SUITE_P(Ways, Base64, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Vectors" : "Groups"; });

TEST_P(Base64, DecodesWhatEncodingProduces) {
    struct Row {
        std::string text, bytes;
    } rows[] = {
        {"", ""}, {"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"}, {"aGkK", "hi\n"}, {"aGk=", "hi"},
        {"/wA=", std::string("\xff\x00", 2)}, {"+/+/", "\xfb\xff\xbf"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(encoding::base64_encode(r.bytes), r.text);
        auto got = decode(r.text);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, r.bytes);
        EXPECT_EQ(encoding::base64_decode(r.text), r.bytes);
    }
}

// Each refusal names the first thing wrong in text order: a character outside the alphabet,
// or data after a pad character; then the length; then too many pad characters; then unused
// bits that are not zero.
TEST_P(Base64, RefusesWithTheReason) {
    const std::string long_valid(4000, 'A');
    struct Row {
        std::string text, error;
    } rows[] = {
        // Bytes above 0x7f are no alphabet characters, whatever a lenient decoder makes of them.
        {"\xc3\xa9\xc3\xa9", "invalid base64 character 0xc3 at offset 0"},
        {"QUJD\xc3\xa9\xc3\xa9", "invalid base64 character 0xc3 at offset 4"},
        {"QUJDRE\x80=", "invalid base64 character 0x80 at offset 6"},
        {"QUJDREVG\xff", "invalid base64 character 0xff at offset 8"},
        {long_valid + "A\xfe" "AA", "invalid base64 character 0xfe at offset 4001"},
        // White space, line breaks, the URL-safe characters, NUL.
        {"aG k", "invalid base64 character 0x20 at offset 2"},
        {"aGk=\n", "invalid base64 character 0x0a at offset 4"},
        {"QUJD\r\nQUJD", "invalid base64 character 0x0d at offset 4"},
        {"a-k=", "invalid base64 character 0x2d at offset 1"},
        {"a_k=", "invalid base64 character 0x5f at offset 1"},
        {std::string("QU\0D", 4), "invalid base64 character 0x00 at offset 2"},
        {"@@@@", "invalid base64 character 0x40 at offset 0"},
        // A bad character comes before a bad length, and anywhere after a pad character.
        {"a-k", "invalid base64 character 0x2d at offset 1"},
        {"QQ=\xff", "invalid base64 character 0xff at offset 3"},
        // Data after padding.
        {"QQ==QQ==", "invalid base64 padding at offset 2"},
        {"QQ=A", "invalid base64 padding at offset 2"},
        {"QQ=A-", "invalid base64 padding at offset 2"},
        {"QUJD=QUJ", "invalid base64 padding at offset 4"},
        // Lengths.
        {"a", "invalid base64 length 1 (not a multiple of 4)"},
        {"aGk", "invalid base64 length 3 (not a multiple of 4)"},
        {"QQ=", "invalid base64 length 3 (not a multiple of 4)"},
        {"QUJDR", "invalid base64 length 5 (not a multiple of 4)"},
        {"QUJDRA===", "invalid base64 length 9 (not a multiple of 4)"},
        {long_valid + "AA", "invalid base64 length 4002 (not a multiple of 4)"},
        // More pad characters than encoding writes.
        {"a===", "invalid base64 padding at offset 1"},
        {"====", "invalid base64 padding at offset 0"},
        {"QUJD====", "invalid base64 padding at offset 4"},
        // Unused bits set: the text is not the one encoding writes for these bytes.
        {"aGl=", "invalid base64: trailing bits are not zero"},
        {"QR==", "invalid base64: trailing bits are not zero"},
        {"QUJ=", "invalid base64: trailing bits are not zero"},
        {long_valid + "QR==", "invalid base64: trailing bits are not zero"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(shown(r.text));
        auto got = decode(r.text);
        ASSERT_FALSE(got.ok()) << "decoded to " << got->size() << " bytes";
        EXPECT_EQ(got.error(), r.error);
        EXPECT_FALSE(encoding::base64_decode(r.text).has_value());
    }
}

// Every byte that is neither an alphabet character nor "=", at every offset of a valid text
// of two blocks of the vector code and two groups, is refused by name; the same text without
// it decodes.
TEST_P(Base64, RefusesEveryByteOutsideTheAlphabetAtEveryOffset) {
    const std::string valid = std::string(kAlphabet) + "QUJDREVG";
    ASSERT_TRUE(encoding::base64_decode_checked(valid).ok());
    for (int c = 0; c < 256; ++c) {
        if (c == '=' || kAlphabet.find(static_cast<char>(c)) != std::string_view::npos) continue;
        for (size_t at = 0; at < valid.size(); ++at) {
            std::string text = valid;
            text[at] = static_cast<char>(c);
            SCOPED_TRACE(shown(text));
            auto got = decode(text);
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), fmt::format("invalid base64 character {:#04x} at offset {}", c, at));
        }
    }
}

// Random bytes of every length up to a few groups past the tail cases, and of lengths about
// the decoder's block of 3 KiB: the encoding is the reference encoder's, and decoding gives
// the bytes back.
TEST_P(Base64, RoundTripsEveryLengthAgainstTheReferenceEncoder) {
    std::mt19937 rng(20261216);
    std::vector<size_t> lengths;
    for (size_t len = 0; len <= 100; ++len) lengths.push_back(len);
    for (size_t len : {3070, 3071, 3072, 3073, 3074, 6143, 6144, 6146, 100000}) lengths.push_back(len);
    for (size_t len : lengths) {
        for (int round = 0; round < (len <= 100 ? 20 : 2); ++round) {
            std::string bytes(len, '\0');
            for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
            SCOPED_TRACE(fmt::format("length {} round {}", len, round));
            const std::string text = encoding::base64_encode(bytes);
            ASSERT_EQ(text, sodium_encode(bytes));
            auto back = decode(text);
            ASSERT_TRUE(back.ok()) << back.error();
            ASSERT_EQ(*back, bytes);
        }
    }
}

TEST(Encoding, HexIsLowercaseTwoPerByte) {
    EXPECT_EQ(encoding::hex_encode(std::string("\x00\xab\xff", 3)), "00abff");
    EXPECT_EQ(encoding::hex_decode("00ABff"), std::string("\x00\xab\xff", 3));
    EXPECT_FALSE(encoding::hex_decode("abc").has_value());
    EXPECT_FALSE(encoding::hex_decode("zz").has_value());
}

}  // namespace
