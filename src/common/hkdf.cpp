/*
 * Derives key bytes in two steps over one HMAC helper: the salt keys a hash of the input material
 * into `prk`, then `prk` keys a chain of 32-byte blocks that is cut to the asked length.
 */
#include "common/hkdf.hpp"

#include <sodium.h>

#include <cstdint>

#include "common/result.hpp"

namespace hkdf {

namespace {

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void hmac(const unsigned char* key, size_t key_len, std::string_view msg, unsigned char out[32]) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key, key_len);
    crypto_auth_hmacsha256_update(&st, u8(msg), msg.size());
    crypto_auth_hmacsha256_final(&st, out);
    sodium_memzero(&st, sizeof st);
}

}  // namespace

std::string sha256(std::string_view salt, std::string_view ikm, std::string_view info, size_t len) {
    if (len > 255 * 32) fatal("hkdf::sha256: output too long");
    unsigned char zeros[32] = {};
    unsigned char prk[32];
    if (salt.empty()) {
        hmac(zeros, sizeof zeros, ikm, prk);
    } else {
        hmac(u8(salt), salt.size(), ikm, prk);
    }
    std::string out;
    // Room for a whole last block, so appending never reallocates and leaves an unwiped copy of
    // key bytes behind: 40 bytes take two blocks, 64 in all, within the 72 reserved.
    out.reserve(len + 32);
    std::string block;  // T(i-1) ‖ info ‖ i
    unsigned char t[32];
    // The length cap allows at most 255 blocks, so `i` cannot wrap while output is still owed.
    for (uint8_t i = 1; out.size() < len; ++i) {
        block.append(info);
        block.push_back(static_cast<char>(i));
        hmac(prk, sizeof prk, block, t);
        block.assign(reinterpret_cast<const char*>(t), sizeof t);
        out.append(block);
    }
    sodium_memzero(prk, sizeof prk);
    sodium_memzero(t, sizeof t);
    if (!block.empty()) sodium_memzero(block.data(), block.size());
    if (out.size() > len) {
        sodium_memzero(out.data() + len, out.size() - len);
        out.resize(len);
    }
    return out;
}

}  // namespace hkdf
