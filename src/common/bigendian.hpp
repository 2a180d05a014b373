// Unsigned integers as big-endian bytes, the order every length prefix and counter of the
// network and pairing messages is written in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bigendian {

// Appends the low 32 bits of `v`, most significant byte first.
inline void put_u32(std::string& out, uint64_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

inline void put_u64(std::string& out, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

// The value of up to eight bytes, the first the most significant.
inline uint64_t read(std::string_view b) {
    uint64_t v = 0;
    for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
    return v;
}

}  // namespace bigendian
