// Byte encodings of the wire and the store: strict standard base64 and lowercase hex.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace encoding {

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);

// Characters the encoding of `n` bytes takes: four for every three bytes begun.
constexpr size_t base64_encoded_size(size_t n) { return (n + 2) / 3 * 4; }

// The same encoding written to `out`, which has room for base64_encoded_size(bytes.size())
// characters: for callers that encode into a buffer of their own, kept from use to use.
void base64_encode_to(std::string_view bytes, char* out);

// Strict standard base64: every character in the alphabet (no white space, no "-" or "_",
// no byte above 0x7f), exactly the padding encoding produces, a length that is a multiple of
// four, and zero in the unused low bits of the last character. The empty text is no bytes.
// A refusal says why, naming the first offending character and its offset in the text:
// "invalid base64 character 0xc3 at offset 0", "invalid base64 padding at offset 2",
// "invalid base64 length 3 (not a multiple of 4)", "invalid base64: trailing bits are not zero".
// Not constant-time: no base64 text of this system carries a secret.
Result<std::string, std::string> base64_decode_checked(std::string_view text);

// The same decoding within the text's own buffer, for a text that is no longer needed: the
// bytes come back in it, and nothing else is allocated. The same refusals.
Result<std::string, std::string> base64_decode_in_place(std::string text);

// The same decoding, for callers that only need to know whether it worked.
std::optional<std::string> base64_decode(std::string_view text);

// Two lowercase characters per byte, high nibble first.
std::string hex_encode(std::string_view bytes);

// Two hex digits (either case) per byte; odd length or other characters give none.
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace encoding
