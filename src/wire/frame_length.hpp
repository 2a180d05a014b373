// The length field in front of every frame body: 4 bytes, an unsigned 32-bit count of the body's
// bytes, most significant byte first, and the largest count written or accepted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/frame.hpp"

namespace codec {

// Largest body length written or accepted, inclusive; the 4 length bytes are not counted.
inline constexpr uint32_t MAX_FRAME_LEN = 16'777'216;

// Bytes of the length field.
inline constexpr size_t kLenBytes = 4;

// The length field of a body of `n` bytes.
inline std::array<uint8_t, kLenBytes> length_bytes(uint32_t n) {
    return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}

// The count in the length field at `p` (4 bytes).
inline uint32_t decode_length(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The refusal of a body of `n` bytes, above MAX_FRAME_LEN: InvalidData "frame too large: {} bytes".
frame::IoError too_large(uint64_t n);

}  // namespace codec
