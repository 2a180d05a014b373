// A block of received stream bytes (`RxBlock`), and the wiping of what a string held.
#pragma once

#include <cstddef>
#include <string>

#include <sodium.h>

#include "endpoint/endpoint.hpp"

namespace quic {

// Received stream bytes are kept in blocks of up to this size, strings taken from and given
// back to the endpoint's pool, so a STREAM frame costs a copy and no allocation. A block is as
// large as the most one read hands out: a chunk read takes a block that holds at least a
// quarter of that whole, moving the string to the reader instead of copying its bytes.
inline constexpr size_t kRxBlock = endpoint::kMaxReadChunk;

// Wipes what a string held, then empties it: a stream may carry secrets.
inline void wipe_bytes(std::string& b) {
    if (!b.empty()) sodium_memzero(b.data(), b.size());
    b.clear();
}

struct RxBlock {
    std::string data;  // received bytes; capacity kRxBlock, so appends never reallocate
    size_t start = 0;  // unread bytes are [start, data.size())
    size_t size() const { return data.size() - start; }
    bool full() const { return data.size() >= kRxBlock; }
};

}  // namespace quic
