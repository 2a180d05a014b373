/*
 * Reads a JSON text in one forward pass by recursive descent. An empty result does not prove the
 * text is bad JSON: fractions, exponents, "-0", integers beyond 64 bits, repeated keys and excess
 * nesting or keys are refused too. The methods share one cursor, p_, bounded by end_; value()
 * picks a method by the first byte, and array() and object() call back into it. A refusal leaves
 * the cursor where it stopped, so a reader serves one document() call.
 */
#include "wire/plain_reader.hpp"

#include <charconv>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace codec {

namespace {

using Json = frame::Json;

}  // namespace

// Bytes left after the value refuse the whole text. This is also how `12.5` fails: number() takes
// 12 and leaves the cursor on the dot.
std::optional<Json> PlainReader::document() {
    skip_space();
    auto v = value(0);
    skip_space();
    if (!v || p_ != end_) return std::nullopt;
    return v;
}

void PlainReader::skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

// The end of input gives '\0', as a real NUL byte would; callers compare only with punctuation, so
// both end in refusal.
char PlainReader::peek() {
    skip_space();
    return p_ == end_ ? '\0' : *p_;
}

// Space must already be skipped. The document is at depth 0 and each container adds one; a value
// at kDepth is still read, one deeper is refused, which bounds the recursion.
std::optional<Json> PlainReader::value(size_t depth) {
    if (p_ == end_ || depth > kDepth) return std::nullopt;
    switch (*p_) {
        case '{': return object(depth);
        case '[': return array(depth);
        case '"': {
            Json s(Json::value_t::string);
            if (!string(s.get_ref<std::string&>())) return std::nullopt;
            return s;
        }
        case 't': return literal("true", Json(true));
        case 'f': return literal("false", Json(false));
        case 'n': return literal("null", Json(nullptr));
        default: return number();
    }
}

// Text that is plain up to its closing quote is copied in one go. Otherwise the loop takes one
// special byte or escape at a time, then the plain run after it. On failure `out` may hold partial
// text, which callers must drop.
bool PlainReader::string(std::string& out) {
    ++p_;  // the opening quote
    const char* start = p_;
    p_ += plain_run(p_, end_);
    if (p_ != end_ && *p_ == '"') {
        out.assign(start, p_);
        ++p_;
        return true;
    }
    const char* close = closing_quote(p_);
    if (close == nullptr) return false;
    out.reserve(static_cast<size_t>(close - start));  // a decoded text is never longer
    out.assign(start, p_);
    for (;;) {
        if (p_ == end_) return false;
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c == '\\') {
            if (!escape(out)) return false;
        } else if (c >= 0x80) {
            if (!utf8(out)) return false;
        } else if (c == 0x7f) {
            out.push_back(static_cast<char>(c));
            ++p_;
        } else {
            return false;  // a control character
        }
        const char* run = p_;
        p_ += plain_run(p_, end_);
        out.append(run, p_);
    }
}

// A quote closes the string when an even number of backslashes stands right before it: in `\"` the
// single one escapes it, in `\\"` the two pair up. The count stops at `from`, which must not lie
// inside an escape.
const char* PlainReader::closing_quote(const char* from) const {
    for (const char* q = from; q != end_; ++q) {
        q = static_cast<const char*>(std::memchr(q, '"', static_cast<size_t>(end_ - q)));
        if (q == nullptr) return nullptr;
        size_t backslashes = 0;
        while (q - backslashes > from && q[-1 - static_cast<ptrdiff_t>(backslashes)] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return q;
    }
    return nullptr;
}

bool PlainReader::escape(std::string& out) {
    if (end_ - p_ < 2) return false;
    const char c = p_[1];
    p_ += 2;
    switch (c) {
        case '"': out.push_back('"'); return true;
        case '\\': out.push_back('\\'); return true;
        case '/': out.push_back('/'); return true;
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        case 'u': break;
        default: return false;
    }
    auto unit = hex4();
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;  // a low surrogate alone
    uint32_t code = *unit;
    if (code >= 0xD800 && code <= 0xDBFF) {
        // A high surrogate stands only before a low one.
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        auto low = hex4();
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
    }
    text::append_utf8(out, code);
    return true;
}

std::optional<uint32_t> PlainReader::hex4() {
    if (end_ - p_ < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = *p_++;
        uint32_t d;
        if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
        else return std::nullopt;
        v = v << 4 | d;
    }
    return v;
}

bool PlainReader::utf8(std::string& out) {
    const size_t n = text::utf8_length(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
    if (n == 0) return false;
    out.append(p_, n);
    p_ += n;
    return true;
}

// Only the word is matched: `truex` leaves the cursor on `x`, which the caller refuses.
std::optional<Json> PlainReader::literal(std::string_view word, Json v) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
        return std::nullopt;
    p_ += word.size();
    return v;
}

// Negative numbers become signed 64-bit values and the rest unsigned, so the range is -2^63 to
// 2^64-1; from_chars reports an error beyond it.
std::optional<Json> PlainReader::number() {
    const bool negative = *p_ == '-';
    const char* digits = p_ + (negative ? 1 : 0);
    if (digits == end_ || *digits < '0' || *digits > '9') return std::nullopt;
    // Leading zeros are no JSON; "-0" is a floating point value to the general reader.
    if (*digits == '0' && (negative || (end_ - digits > 1 && digits[1] >= '0' && digits[1] <= '9')))
        return std::nullopt;
    // A fraction or exponent after the digits leaves the reader at a byte no value ends with.
    if (negative) {
        int64_t v = 0;
        auto r = std::from_chars(p_, end_, v);
        if (r.ec != std::errc()) return std::nullopt;
        p_ = r.ptr;
        return Json(v);
    }
    uint64_t v = 0;
    auto r = std::from_chars(p_, end_, v);
    if (r.ec != std::errc()) return std::nullopt;
    p_ = r.ptr;
    return Json(v);
}

std::optional<Json> PlainReader::array(size_t depth) {
    ++p_;
    Json a = Json::array();
    if (peek() == ']') {
        ++p_;
        return a;
    }
    for (;;) {
        // `[1,]` fails here: value() hands the `]` to number(), which finds no digit.
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        a.push_back(std::move(*v));
        const char c = peek();
        if (c == ']') {
            ++p_;
            return a;
        }
        if (c != ',') return std::nullopt;
        ++p_;
        skip_space();
    }
}

std::optional<Json> PlainReader::object(size_t depth) {
    ++p_;
    // The members are gathered first and moved in at the end: the object's own growth
    // would copy every value it holds, long strings and all (its keys are const).
    std::vector<std::pair<std::string, Json>> members;
    if (peek() == '}') {
        ++p_;
        return Json::object();
    }
    for (;;) {
        // A comma must be followed by another key, so `{"a":1,}` is refused. The key limit also
        // bounds the linear search for repeats.
        if (peek() != '"' || members.size() >= kKeys) return std::nullopt;
        std::string k;
        if (!string(k)) return std::nullopt;
        for (const auto& m : members)
            if (m.first == k) return std::nullopt;  // the general reader keeps repeats apart
        if (peek() != ':') return std::nullopt;
        ++p_;
        skip_space();
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        members.emplace_back(std::move(k), std::move(*v));
        const char c = peek();
        if (c == '}') {
            ++p_;
            break;
        }
        if (c != ',') return std::nullopt;
        ++p_;
    }
    Json o = Json::object();
    // Appending directly to the entries keeps the text's order and relies on the loop above having
    // ruled out repeats.
    auto& entries = *o.get_ptr<Json::object_t*>();
    entries.reserve(members.size());
    for (auto& [k, v] : members) entries.emplace_back(std::move(k), std::move(v));
    return o;
}

}  // namespace codec
