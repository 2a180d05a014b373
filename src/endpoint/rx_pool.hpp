// The endpoint's pool of received-byte blocks (`RxPool`), which keeps a few for reuse and
// wipes each one given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "endpoint/rx_block.hpp"

namespace quic {

// Blocks the pool keeps for reuse; more are freed.
inline constexpr size_t kRxPoolKeep = 64;

// Endpoint thread only.
struct RxPool {
    std::vector<std::string> free;
    uint64_t buffered = 0;  // bytes unread in all streams' blocks
    std::string get() {
        if (free.empty()) {
            std::string b;
            b.reserve(kRxBlock);
            return b;
        }
        auto b = std::move(free.back());
        free.pop_back();
        return b;
    }
    void put(std::string b) {
        // A stream may carry secrets (a subnet's seed in a pairing ceremony): what a block
        // held is wiped before it waits for another stream or goes back to the heap.
        wipe_bytes(b);
        if (free.size() >= kRxPoolKeep || b.capacity() < kRxBlock) return;
        free.push_back(std::move(b));
    }
};

}  // namespace quic
