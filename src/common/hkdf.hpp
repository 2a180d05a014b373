// HKDF with HMAC-SHA-256 (RFC 5869): the one key derivation of this system, shared by the
// pairing ceremony and the network host.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hkdf {

// Extract, then expand to `len` bytes. An empty salt is the hash's length (32) of zero
// bytes. `len` above 255 · 32 = 8160 is a broken invariant (fatal), not an input error.
// The intermediate key and blocks are wiped; the caller wipes the result if it is secret.
std::string sha256(std::string_view salt, std::string_view ikm, std::string_view info, size_t len);

}  // namespace hkdf
