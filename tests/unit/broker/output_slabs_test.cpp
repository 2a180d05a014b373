// The ring's chunk store: every chunk keeps its bytes while it is shared, whatever came after
// it, and the slabs mapped stay bounded by what is still shared, the way a ring uses them.
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/output_slabs.hpp"

namespace {

using broker::BytesPtr;
using broker::OutputSlabs;

std::string chunk_bytes(size_t n, size_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + seed * 7 + 1);
    return s;
}

// Sizes at the edges: empty, one byte, odd sizes that leave the next chunk unaligned, a full
// terminal read, a chunk that just fills what is left of a slab, and one larger than a slab.
TEST(OutputSlabs, EveryChunkKeepsItsBytesWhileShared) {
    constexpr size_t kSlab = 64 * 1024;
    OutputSlabs slabs(kSlab);
    const size_t sizes[] = {0, 1, 7, 8192, 3, 8191, 4096, kSlab - 100, 1, kSlab * 3 + 5, 0, 8192, 9};
    std::vector<std::pair<std::string, BytesPtr>> held;
    for (size_t round = 0; round < 20; ++round)
        for (size_t i = 0; i < std::size(sizes); ++i) {
            auto want = chunk_bytes(sizes[i], round * 100 + i);
            held.emplace_back(want, slabs.copy_of(want));
        }
    for (size_t i = 0; i < held.size(); ++i) {
        ASSERT_EQ(held[i].second->size(), held[i].first.size()) << "chunk " << i;
        ASSERT_EQ(*held[i].second, held[i].first) << "chunk " << i << " changed after later chunks";
    }
}

// A ring of `keep` chunks over a long stream, one of its chunks also held by a slow reader for
// a while (a backlog being written): slabs go as their chunks go, and one let go is filled
// again, so the count stays at what the held chunks span plus the slab being filled and the
// spare.
TEST(OutputSlabs, SlabsGoWithTheirChunksAndOneIsFilledAgain) {
    constexpr size_t kSlab = 64 * 1024, kChunk = 4000, kKeep = 100;
    OutputSlabs slabs(kSlab);
    std::deque<BytesPtr> ring;
    BytesPtr straggler;
    const size_t bound = (kKeep * (kChunk + 16) + kSlab - 1) / kSlab + 1 /* straggler */ + 2;
    for (size_t i = 0; i < 20000; ++i) {
        ring.push_back(slabs.copy_of(chunk_bytes(kChunk, i)));
        if (ring.size() > kKeep) ring.pop_front();
        if (i % 3000 == 0) straggler = ring.front();
        if (i % 3000 == 1500) straggler.reset();
        ASSERT_LE(slabs.slabs_mapped(), bound) << "after chunk " << i;
    }
    EXPECT_TRUE(slabs.has_spare());
    EXPECT_EQ(*ring.back(), chunk_bytes(kChunk, 19999));
    // Let go on other threads (forwarders writing a backlog): every slab but the spare and the
    // one being filled is gone.
    std::thread([r = std::move(ring)]() mutable { r.clear(); }).join();
    EXPECT_LE(slabs.slabs_mapped(), 2u);
}

// A session that ends leaves its slabs, resident, to the next session's output, as far as the
// process's pool holds: a slab in the pool is counted by no store, and one taken from it is
// counted by its new store. The first store's chunks are let go on another thread, as
// forwarders let go of a backlog.
TEST(OutputSlabs, SlabsOfAStoreThatWentFillTheNextUpToThePoolsBound) {
    constexpr size_t kChunk = 8192;
    const size_t made = OutputSlabs::kPoolSlabs + 4;
    {
        OutputSlabs first;
        std::vector<BytesPtr> held;
        while (first.slabs_mapped() < made) held.push_back(first.copy_of(chunk_bytes(kChunk, held.size())));
        std::thread([h = std::move(held)]() mutable { h.clear(); }).join();
        EXPECT_LE(first.slabs_mapped(), 2u) << "let-go slabs still counted by their store";
    }
    ASSERT_EQ(OutputSlabs::pooled(), OutputSlabs::kPoolSlabs) << "the pool did not stop at its bound";
    OutputSlabs next;
    std::vector<BytesPtr> kept;
    for (size_t i = 0; i < 2 * OutputSlabs::kSlabBytes / kChunk; ++i)
        kept.push_back(next.copy_of(chunk_bytes(kChunk, i)));
    EXPECT_EQ(next.slabs_mapped(), 3u);
    EXPECT_EQ(OutputSlabs::pooled(), OutputSlabs::kPoolSlabs - 3)
        << "the next store mapped fresh slabs while the pool held some";
    for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(*kept[i], chunk_bytes(kChunk, i)) << "chunk " << i;
}

// The store may go before the chunks it made; they keep their bytes and their slabs go last.
TEST(OutputSlabs, ChunksOutliveTheirStore) {
    BytesPtr kept;
    {
        OutputSlabs slabs(4096);
        for (size_t i = 0; i < 10; ++i) kept = slabs.copy_of(chunk_bytes(1000, i));
    }
    EXPECT_EQ(*kept, chunk_bytes(1000, 9));
}

}  // namespace
