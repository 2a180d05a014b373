/*
 * Checks, decodes and renders UTF-8 text, and also formats durations and parses unsigned numbers.
 * Validation rests on utf8_seq, which tells how long a sequence is or how many bytes to skip, and
 * the scanning loops advance by its answer. decode_utf8 checks nothing, so its callers here first
 * make sure of well-formed input, by testing the one sequence or by passing the whole text through
 * lossy_utf8. No state is kept between calls; trim and next_word return views into the caller's
 * buffer, which must outlive them.
 */
#include "common/text.hpp"

#include <fmt/format.h>

namespace text {

namespace {

// Length of the well-formed sequence starting at s[i], or 0 with `bad` set to the length of
// the maximal ill-formed subpart to replace.
size_t utf8_seq(std::string_view s, size_t i, size_t& bad) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    size_t need;
    // These bounds apply to the second byte only, and some lead bytes narrow them; later bytes may
    // span 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // A smaller second byte would encode a value below U+0800, which is an overlong form.
        if (c == 0xE0) lo = 0xA0;
        // ED A0 to ED BF would encode the surrogates U+D800 to U+DFFF.
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        // F4 90 would already be U+110000, past the last code point.
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned char d = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) {
            // The offending byte is left out of the count because it may start a sequence of its
            // own: E2 82 41 gives 2, so the caller resumes at 41.
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

bool printable(char32_t c) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return false;
    if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
        (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB))
        return false;
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
    // The mask ignores the plane and the lowest bit, so this catches the last two code points of
    // each plane, such as U+FFFE and U+1FFFF.
    if ((c & 0xFFFE) == 0xFFFE) return false;
    return true;
}

}  // namespace

size_t utf8_length(std::string_view s, size_t i) {
    size_t bad;
    return utf8_seq(s, i, bad);
}

bool is_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t bad;
        size_t n = utf8_seq(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t bad;
        size_t n = utf8_seq(s, i, bad);
        if (n == 0) {
            // U+FFFD takes three bytes, so the result can outgrow the reserved size.
            out.append("\xEF\xBF\xBD");
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Takes the length from the lead byte alone and reads on without a bounds check. E2 82 AC gives
// 0x2000 | 0x80 | 0x2C = U+20AC and moves i by 3.
char32_t decode_utf8(std::string_view s, size_t& i) {
    auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    char32_t c = b(i);
    if (c < 0x80) {
        i += 1;
        return c;
    }
    if (c < 0xE0) {
        char32_t r = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
        i += 2;
        return r;
    }
    if (c < 0xF0) {
        char32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        i += 3;
        return r;
    }
    char32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                 (b(i + 3) & 0x3F);
    i += 4;
    return r;
}

// Does not check c, which must be a valid code point: a surrogate would come out as three
// ill-formed bytes.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Counts the bytes that are not continuation bytes (10xxxxxx), since each well-formed sequence has
// just one: C3 A9 counts as 1.
size_t count_chars(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string debug_quote(std::string_view raw) {
    std::string s = is_utf8(raw) ? std::string(raw) : lossy_utf8(raw);
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        size_t start = i;
        char32_t c = decode_utf8(s, i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (printable(c)) {
                    // Copies the bytes just decoded, from start up to the advanced i, so nothing
                    // is re-encoded.
                    out.append(s, start, i - start);
                } else {
                    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
                }
        }
    }
    out += "\"";
    return out;
}

std::string escape_controls(std::string_view raw) {
    std::string s = is_utf8(raw) ? std::string(raw) : lossy_utf8(raw);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t start = i;
        char32_t c = decode_utf8(s, i);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
            out.append(s, start, i - start);
        }
    }
    return out;
}

std::string debug_duration(std::chrono::nanoseconds d) {
    // A negative duration is shown as "0ns".
    uint64_t total = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
    uint64_t secs = total / 1000000000ULL, nanos = total % 1000000000ULL;
    uint64_t integer, frac, divisor;
    const char* unit;
    if (secs > 0) {
        // The divisor is the place value of the first fraction digit, a tenth of the unit.
        integer = secs, frac = nanos, divisor = 100000000ULL, unit = "s";
    } else if (nanos >= 1000000ULL) {
        integer = nanos / 1000000ULL, frac = nanos % 1000000ULL, divisor = 100000ULL, unit = "ms";
    } else if (nanos >= 1000ULL) {
        integer = nanos / 1000ULL, frac = nanos % 1000ULL, divisor = 100ULL, unit = "\xC2\xB5s";
    } else {
        integer = nanos, frac = 0, divisor = 1, unit = "ns";
    }
    std::string out = std::to_string(integer);
    if (frac > 0) {
        out.push_back('.');
        // Stops once the remainder is zero, so no trailing zeros appear, while inner zeros stay:
        // 1050 ms leaves frac 50000000, which gives 0, then 5, hence "1.05s".
        while (frac > 0 && divisor > 0) {
            out.push_back(static_cast<char>('0' + frac / divisor));
            frac %= divisor;
            divisor /= 10;
        }
    }
    return out + unit;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

namespace {

// Byte length of the white-space code point at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
    size_t bad;
    size_t n = utf8_seq(s, i, bad);
    if (n == 0) return 0;
    // Decodes through a copy, because decode_utf8 advances its index.
    size_t j = i;
    return is_unicode_space(decode_utf8(s, j)) ? n : 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t n = space_at(s, b);
        if (n == 0) break;
        b += n;
    }
    size_t e = s.size();
    while (e > b) {
        // Step back to the start of the last code point.
        size_t k = e - 1;
        while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        size_t n = space_at(s, k);
        // The space must end exactly at e. With a stray continuation byte after a space, k lands
        // on the space but k + 1 is not e, so trimming stops there.
        if (n == 0 || k + n != e) break;
        e = k;
    }
    return s.substr(b, e - b);
}

// An empty result means that only white space was left, and rest is then empty too. From " ab cd"
// it returns "ab" and leaves " cd".
std::string_view next_word(std::string_view& rest) {
    size_t i = 0;
    while (i < rest.size()) {
        size_t n = space_at(rest, i);
        if (n == 0) break;
        i += n;
    }
    size_t start = i;
    while (i < rest.size()) {
        if (space_at(rest, i) != 0) break;
        size_t bad;
        size_t n = utf8_seq(rest, i, bad);
        // Ill-formed bytes count as part of the word; stepping by bad keeps the loop moving.
        i += n == 0 ? bad : n;
    }
    std::string_view word = rest.substr(start, i - start);
    rest = rest.substr(i);
    return word;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
    // A lone "+" becomes empty here and is refused by the next test.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so v cannot wrap. With v = 1844674407370955161, a last digit
        // of 5 gives exactly UINT64_MAX and passes, while 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace text
