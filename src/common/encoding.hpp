// Byte encodings of the wire and the store: strict standard base64 and lowercase hex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace encoding {

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);

// Strict: standard alphabet, correct padding, no white space or other ignored characters.
std::optional<std::string> base64_decode(std::string_view text);

// Two lowercase characters per byte, high nibble first.
std::string hex_encode(std::string_view bytes);

// Two hex digits (either case) per byte; odd length or other characters give none.
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace encoding
