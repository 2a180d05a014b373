// The direct reader of frame bodies (`PlainReader`): plain JSON, the documents brains send,
// read without the general reader's cost, and taken only as the general reader would take it.
//
// It reads white space between tokens, strings with escapes (surrogate pairs too) and UTF-8,
// integers of either sign. It gives up (none) at anything else and leaves that to the general
// reader, which then decides what the text means and words any refusal: invalid JSON of any
// kind, numbers that are fractional, exponential, "-0" or beyond 64 bits, repeated keys, deep
// nesting or objects with many keys. What it takes it reads to the same values of the same
// types, keys in the same order. Only the cost differs.
//
// Plain strings hold printable ASCII other than '"' and '\\': the general writer copies them
// unchanged and the general reader takes them as they are. `plain_run` finds them, for this
// reader and for the codec's direct writer alike.
//
// For the codec's own sources: this header holds processor intrinsics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "wire/frame.hpp"

namespace codec {

inline constexpr uint64_t kOnes = ~uint64_t{0} / 255;
inline constexpr uint64_t kHighs = kOnes * 0x80;

inline constexpr bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// Whether any of the 8 bytes of `w` is not plain (exact: the tests are for any byte at all).
inline constexpr bool word_has_special(uint64_t w) {
    auto zero_in = [](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
    const bool below_space = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
    const bool above_tilde = (((w + kOnes * (127 - 0x7e)) | w) & kHighs) != 0;
    return below_space || above_tilde || zero_in(w ^ (kOnes * '"')) || zero_in(w ^ (kOnes * '\\'));
}

// The length of the plain run at the start of [p, end): 16 bytes a step where the processor
// has SSE2 (every x86-64 one), 8 a step otherwise.
inline size_t plain_run(const char* p, const char* end) {
    const char* q = p;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i del = _mm_set1_epi8(0x7f);
    while (end - q >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        // Signed: bytes from 0x80 up compare below the space too.
        __m128i bad = _mm_cmplt_epi8(v, space);
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, quote));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, backslash));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, del));
        if (_mm_movemask_epi8(bad) != 0) break;
        q += 16;
    }
#endif
    while (end - q >= 8) {
        uint64_t w;
        std::memcpy(&w, q, 8);
        if (word_has_special(w)) break;
        q += 8;
    }
    while (q < end && plain_byte(static_cast<unsigned char>(*q))) ++q;
    return static_cast<size_t>(q - p);
}

class PlainReader {
public:
    using Json = frame::Json;

    explicit PlainReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // The one JSON value the whole text holds, white space around it allowed; none where the
    // direct reader gives up.
    std::optional<Json> document();

private:
    static constexpr size_t kDepth = 32;
    static constexpr size_t kKeys = 16;

    // JSON's four white-space characters.
    void skip_space();
    // The first character of the next token, white space skipped; NUL at the end.
    char peek();
    // At the first character of a value.
    std::optional<Json> value(size_t depth);
    // The string at the opening quote, decoded into `out` (empty). A string without escapes
    // is copied once into a buffer of its size; one with them gets room for its text at once.
    bool string(std::string& out);
    // The quote that ends the string `from` is inside: the first one after an even number of
    // backslashes. Null when there is none.
    const char* closing_quote(const char* from) const;
    // The escape at the backslash, appended to `out`.
    bool escape(std::string& out);
    std::optional<uint32_t> hex4();
    // One well-formed UTF-8 sequence at a byte from 0x80 up, appended to `out`, checked as
    // the general reader checks it.
    bool utf8(std::string& out);
    std::optional<Json> literal(std::string_view word, Json v);
    std::optional<Json> number();
    std::optional<Json> array(size_t depth);
    std::optional<Json> object(size_t depth);

    const char* p_;
    const char* end_;
};

}  // namespace codec
