// Hex forms of bytes and of their SHA-256 digest, as published identifiers use them.
#pragma once

#include <string>
#include <string_view>

namespace release {

// 64 lowercase hex characters of the SHA-256 digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

// Lowercase hex, two characters per byte, high nibble first.
std::string hex_encode(std::string_view bytes);

}  // namespace release
