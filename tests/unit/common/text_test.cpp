/*
 * Pins the exact results of the text helpers for quoting, durations, trimming, number parsing and
 * UTF-8 repair. Many inputs sit on an edge, such as a NUL inside a string, one past the largest
 * 64-bit number, or bytes that break UTF-8. The tests share no state.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Text, DebugQuoteEscapesLikeTheMessagesQuoteIt) {
    struct Row {
        // These are std::string and not C strings, so the row with a NUL in the middle keeps its
        // three bytes.
        std::string in, out;
    } rows[] = {
        {"abc", "\"abc\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\t\r\n", "\"\\t\\r\\n\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        {"\x1b[6n", "\"\\u{1b}[6n\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"\xFF", "\"\xEF\xBF\xBD\""},
        {"it's", "\"it's\""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(text::debug_quote(r.in), r.out);
    }
}

TEST(Text, DebugDurationUsesTheLargestUnitAndNeededDigits) {
    EXPECT_EQ(text::debug_duration(5s), "5s");
    EXPECT_EQ(text::debug_duration(1500ms), "1.5s");
    EXPECT_EQ(text::debug_duration(250ms), "250ms");
    EXPECT_EQ(text::debug_duration(12us), "12\xC2\xB5s");
    EXPECT_EQ(text::debug_duration(0ns), "0ns");
    // Trailing zeros are dropped (1500ms gives 1.5s), but a single nanosecond needs nine decimals.
    EXPECT_EQ(text::debug_duration(1s + 1ns), "1.000000001s");
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
    // U+00A0 takes two bytes and U+3000 three, so a trim that looks at single bytes would leave
    // them.
    EXPECT_EQ(text::trim(" \t\xC2\xA0host\xE3\x80\x80\n"), "host");
    EXPECT_EQ(text::trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
    EXPECT_EQ(text::trim("   "), "");
}

TEST(Text, ParseUnsignedAcceptsOnePlusAndDigitsOnly) {
    struct Row {
        const char* in;
        // No value means refused; one above UINT64_MAX is refused too, not wrapped to 0.
        std::optional<uint64_t> out;
    } rows[] = {{"42", 42},     {"+42", 42},          {"", std::nullopt},  {"+", std::nullopt},
                {"-1", std::nullopt}, {" 1", std::nullopt}, {"++1", std::nullopt},
                {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(text::parse_u64(r.in), r.out);
    }
}

TEST(Text, LossyUtf8ReplacesEachMaximalIllFormedSubpart) {
    // The literal is split because b is a hex digit and would be read into the escape before it.
    EXPECT_EQ(text::lossy_utf8("a\xF0\x9F\x98" "b"), "a\xEF\xBF\xBD" "b");  // truncated 4-byte: one U+FFFD
    EXPECT_EQ(text::lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");   // overlong: two
    EXPECT_EQ(text::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_TRUE(text::is_utf8("\xF0\x9F\x98\x80"));
    // These bytes would decode to U+110000, one past the last code point, U+10FFFF.
    EXPECT_FALSE(text::is_utf8("\xF4\x90\x80\x80"));
}

}  // namespace
