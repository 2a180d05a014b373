// Text rules shared by every module: the debug renderings that messages quote, Unicode
// white space, strict unsigned parsing and UTF-8 handling.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// A string in double quotes with `"`, `\`, tab, CR, LF and NUL escaped as `\"`, `\\`, `\t`,
// `\r`, `\n`, `\0`, and other non-printable code points as `\u{hex}`. Ill-formed UTF-8 is
// decoded lossily first. This is the `{:?}` rendering messages quote.
std::string debug_quote(std::string_view s);

// A duration as "5s", "1.5s", "250ms", "12µs" or "0ns": the largest unit below which the
// value is not, with exactly the fraction digits needed.
std::string debug_duration(std::chrono::nanoseconds d);

// "Some(3)" or "None".
template <class T>
std::string debug_option(const std::optional<T>& v);

// True for the code points of Unicode's White_Space property.
bool is_unicode_space(char32_t c);

// `s` without leading and trailing Unicode white space (UTF-8 aware).
std::string_view trim(std::string_view s);

// Splits on runs of Unicode white space, dropping empty pieces.
std::string_view next_word(std::string_view& rest);

// An unsigned decimal of at most 64 bits: one optional "+", then one or more ASCII digits.
std::optional<uint64_t> parse_u64(std::string_view s);

// Whether `s` is well-formed UTF-8.
bool is_utf8(std::string_view s);

// The length of the well-formed UTF-8 sequence at `s[i]` (i < s.size()), 0 when it is
// ill-formed: no overlong form, no surrogate, nothing above U+10FFFF.
size_t utf8_length(std::string_view s, size_t i);

// `s` with each maximal ill-formed subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view s);

// The number of code points of well-formed UTF-8 `s`.
size_t count_chars(std::string_view s);

// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

// Decodes one code point at `s[i]` of well-formed UTF-8, advancing `i`.
char32_t decode_utf8(std::string_view s, size_t& i);

// Control characters (C0, DEL, C1) written as `\u{hex}` so a line of outside text stays one
// line and cannot steer a terminal; other text is unchanged.
std::string escape_controls(std::string_view s);

// Whether `s` holds a NUL byte (which a C interface would silently cut).
inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

template <class T>
std::string debug_option(const std::optional<T>& v) {
    if (!v) return "None";
    if constexpr (std::is_convertible_v<T, std::string_view>) {
        return "Some(" + debug_quote(*v) + ")";
    } else {
        return "Some(" + std::to_string(*v) + ")";
    }
}

}  // namespace text
