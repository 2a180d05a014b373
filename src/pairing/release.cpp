/*
 * Computes SHA-256 digests with libsodium and renders bytes as hex; a digest goes through the same
 * hex routine, so its 32 bytes become 64 characters.
 */
#include "pairing/release.hpp"

#include <array>

#include <sodium.h>

#include "common/encoding.hpp"

namespace release {

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> h{};
    crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex_encode(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
}

std::string hex_encode(std::string_view bytes) { return encoding::hex_encode(bytes); }

}  // namespace release
