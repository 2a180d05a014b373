// A connection id as the key of the endpoint's table of connections (`CidKey`, `CidHash`).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <ngtcp2/ngtcp2.h>

namespace quic {

// A connection id as a table key: fixed size, so a lookup per packet allocates nothing.
struct CidKey {
    std::array<uint8_t, NGTCP2_MAX_CIDLEN> b{};
    uint8_t len = 0;
    CidKey(const uint8_t* data, size_t n) : len(static_cast<uint8_t>(std::min<size_t>(n, NGTCP2_MAX_CIDLEN))) {
        std::memcpy(b.data(), data, len);
    }
    bool operator==(const CidKey& o) const { return len == o.len && std::memcmp(b.data(), o.b.data(), len) == 0; }
};

struct CidHash {
    size_t operator()(const CidKey& k) const {
        // The ids are random bytes of our own choosing (or the client's first, also random):
        // their first bytes spread well enough.
        uint64_t h = 0;
        std::memcpy(&h, k.b.data(), std::min<size_t>(k.len, sizeof h));
        return static_cast<size_t>(h ^ (static_cast<uint64_t>(k.len) << 56));
    }
};

}  // namespace quic
