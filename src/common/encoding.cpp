#include "common/encoding.hpp"

#include "common/base64_wide.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace encoding {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Any character outside the alphabet ("=" included) sets this bit in every decoding table,
// so one test of four characters' combined value tells whether all four are data.
constexpr uint32_t kBad = 1u << 24;

// The value of a character shifted to its place in a group of four: table `k` holds the
// k-th character's 6 bits already at bit 18 - 6k.
struct DecodeTables {
    std::array<std::array<uint32_t, 256>, 4> at{};
};

constexpr DecodeTables make_decode_tables() {
    DecodeTables t;
    for (auto& table : t.at) table.fill(kBad);
    for (uint32_t v = 0; v < 64; ++v) {
        auto c = static_cast<unsigned char>(kAlphabet[v]);
        for (int k = 0; k < 4; ++k) t.at[k][c] = v << (18 - 6 * k);
    }
    return t;
}

constexpr DecodeTables kDecode = make_decode_tables();

// Two output characters per 12 bits of input: half the lookups of one per 6 bits.
constexpr std::array<char, 2 * 4096> make_pairs() {
    std::array<char, 2 * 4096> p{};
    for (int i = 0; i < 4096; ++i) {
        p[2 * i] = kAlphabet[i >> 6];
        p[2 * i + 1] = kAlphabet[i & 63];
    }
    return p;
}

constexpr std::array<char, 2 * 4096> kPairs = make_pairs();

inline uint32_t byte_at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out(base64_encoded_size(bytes.size()), '\0');
    base64_encode_to(bytes, out.data());
    return out;
}

void base64_encode_to(std::string_view bytes, char* o) {
    const size_t n = bytes.size();
    size_t i = wide::encode_blocks(reinterpret_cast<const unsigned char*>(bytes.data()), n, o);
    o += i / 3 * 4;
    for (; i + 3 <= n; i += 3, o += 4) {
        uint32_t v = byte_at(bytes, i) << 16 | byte_at(bytes, i + 1) << 8 | byte_at(bytes, i + 2);
        const char* hi = &kPairs[2 * (v >> 12)];
        const char* lo = &kPairs[2 * (v & 0xFFF)];
        o[0] = hi[0];
        o[1] = hi[1];
        o[2] = lo[0];
        o[3] = lo[1];
    }
    if (n - i == 1) {
        uint32_t v = byte_at(bytes, i) << 16;
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = '=';
        o[3] = '=';
    } else if (n - i == 2) {
        uint32_t v = byte_at(bytes, i) << 16 | byte_at(bytes, i + 1) << 8;
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = '=';
    }
}

namespace {

// Where decoded bytes go: straight into the text's own buffer, each group of characters read
// before its bytes overwrite anything (they take 3 places for every 4 read, so they never
// overtake the reading); or through a small block on the stack onto the end of a string with
// room for all of them, so no byte of the result is written twice (no zero-filling first).
class InPlace {
public:
    static constexpr size_t kGroups = SIZE_MAX / 4;
    explicit InPlace(char* at) : base_(reinterpret_cast<unsigned char*>(at)) {}
    unsigned char* room() { return base_ + used_; }
    void commit(size_t n) { used_ += n; }
    size_t used() const { return used_; }

private:
    unsigned char* base_;
    size_t used_ = 0;
};

class Appended {
public:
    static constexpr size_t kGroups = 1024;  // a block's worth
    explicit Appended(std::string& out) : out_(out) {}
    unsigned char* room() { return block_.data(); }
    void commit(size_t n) { out_.append(reinterpret_cast<const char*>(block_.data()), n); }

private:
    std::string& out_;
    // With the scratch bytes the vector code writes past its last block.
    std::array<unsigned char, 3 * kGroups + 4> block_;
};

template <class Sink>
Status<std::string> decode_into(std::string_view text, Sink& sink) {
    const size_t n = text.size();
    const auto& t = kDecode.at;

    // Groups of four data characters, the whole text but its last group in a valid text. The
    // first group that holds anything else (padding, a character outside the alphabet, a
    // short end) leaves the rest to the character-by-character loop below.
    size_t i = 0;
    for (bool stopped = false; !stopped && i + 4 <= n;) {
        const size_t groups = std::min((n - i) / 4, Sink::kGroups);
        unsigned char* o = sink.room();
        // Whole blocks of alphabet characters first, many at a time; the group loop takes the
        // rest, and the block a bad character is in.
        const size_t wide_chars = wide::decode_blocks(text.data() + i, 4 * groups, o);
        size_t g = wide_chars / 4;
        i += wide_chars;
        o += 3 * g;
        for (; g < groups; ++g, i += 4, o += 3) {
            uint32_t v = t[0][byte_at(text, i)] | t[1][byte_at(text, i + 1)] | t[2][byte_at(text, i + 2)] |
                         t[3][byte_at(text, i + 3)];
            if (v & kBad) {
                stopped = true;
                break;
            }
            o[0] = static_cast<unsigned char>(v >> 16);
            o[1] = static_cast<unsigned char>(v >> 8);
            o[2] = static_cast<unsigned char>(v);
        }
        sink.commit(3 * g);
    }

    // The rest one character at a time, in text order, so the refusal names the first
    // character that is wrong: one outside the alphabet, or data after a pad character.
    size_t pad_at = std::string_view::npos;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t j = i; j < n; ++j) {
        const unsigned char c = static_cast<unsigned char>(text[j]);
        if (c == '=') {
            if (pad_at == std::string_view::npos) pad_at = j;
            continue;
        }
        const uint32_t v = t[3][c];
        if (v & kBad) return err(fmt::format("invalid base64 character {:#04x} at offset {}", c, j));
        if (pad_at != std::string_view::npos) return err(fmt::format("invalid base64 padding at offset {}", pad_at));
        acc = acc << 6 | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *sink.room() = static_cast<unsigned char>(acc >> bits);
            sink.commit(1);
        }
    }
    if (n % 4 != 0) return err(fmt::format("invalid base64 length {} (not a multiple of 4)", n));
    // Pad characters now form the end of the text; more than two means a group without
    // enough data for one byte.
    if (pad_at != std::string_view::npos && n - pad_at > 2)
        return err(fmt::format("invalid base64 padding at offset {}", pad_at));
    // Bits of the last character that carry no data must be zero: otherwise two texts would
    // decode to the same bytes.
    if ((acc & ((1u << bits) - 1)) != 0) return err(std::string("invalid base64: trailing bits are not zero"));
    return Unit{};
}

}  // namespace

Result<std::string, std::string> base64_decode_checked(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    Appended sink(out);
    auto r = decode_into(text, sink);
    if (!r.ok()) return err(std::move(r).error());
    return out;
}

Result<std::string, std::string> base64_decode_in_place(std::string text) {
    InPlace sink(text.data());
    auto r = decode_into(text, sink);
    if (!r.ok()) return err(std::move(r).error());
    text.resize(sink.used());
    return text;
}

std::optional<std::string> base64_decode(std::string_view text) {
    auto r = base64_decode_checked(text);
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
}

std::string hex_encode(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int h = nib(text[i]), l = nib(text[i + 1]);
        if (h < 0 || l < 0) return std::nullopt;
        out.push_back(static_cast<char>(h << 4 | l));
    }
    return out;
}

}  // namespace encoding
