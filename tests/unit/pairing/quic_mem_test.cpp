// The allocator the QUIC library is given: it decrypts every packet of a ceremony (the seed
// holder's Seed included) into blocks of its own, so a block it frees, or moves by a realloc,
// keeps nothing of what it held.
#include <ngtcp2/ngtcp2.h>
#include <sodium.h>

#include <cstring>

#include <gtest/gtest.h>

#include "endpoint/quic_mem.hpp"
#include "pairing/memscan.hpp"

namespace {

struct Planted {
    memscan::Masked needle;
    // 48 random bytes at offset 32 of the block: past the allocator's own links a free writes.
    explicit Planted(void* block) {
        uint8_t bytes[48];
        randombytes_buf(bytes, sizeof bytes);
        std::memcpy(static_cast<uint8_t*>(block) + 32, bytes, sizeof bytes);
        needle.append(bytes, sizeof bytes);
        sodium_memzero(bytes, sizeof bytes);
    }
};

TEST(WipingQuicMemory, ABlockFreedOrMovedByAReallocKeepsNothingOfWhatItHeld) {
    const ngtcp2_mem* mem = quic::wiping_mem();
    // A small block, a packet's worth, and one larger than the largest datagram.
    for (size_t size : {96u, 1500u, 70000u}) {
        SCOPED_TRACE(size);
        {
            void* p = mem->malloc(size, mem->user_data);
            ASSERT_NE(p, nullptr);
            Planted what(p);
            mem->free(p, mem->user_data);
            EXPECT_TRUE(memscan::find(what.needle).empty()) << "a freed block kept its bytes";
        }
        {
            void* p = mem->calloc(1, size, mem->user_data);
            ASSERT_NE(p, nullptr);
            Planted what(p);
            auto* q = static_cast<uint8_t*>(mem->realloc(p, size * 4, mem->user_data));
            ASSERT_NE(q, nullptr);
            memscan::Masked moved;
            moved.bytes = what.needle.bytes;
            EXPECT_EQ(memscan::find(moved).size(), 1u) << "the block's bytes move with it, once";
            sodium_memzero(q + 32, 48);
            EXPECT_TRUE(memscan::find(what.needle).empty()) << "the block a realloc left kept its bytes";
            mem->free(q, mem->user_data);
        }
    }
}

}  // namespace
