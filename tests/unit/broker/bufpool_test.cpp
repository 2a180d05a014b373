// Buffers that come back for reuse: a buffer still shared is never handed out, one let go
// comes back only to a taker it fits, and the pool keeps no more than it was told to.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/bufpool.hpp"

namespace {

using broker::BufferPool;

TEST(BufferPool, ABufferComesBackOnlyOnceItsLastShareIsGone) {
    auto pool = BufferPool::make(4, 16384);
    auto buf = pool->take(8192);
    const char* mem = buf->data();
    buf->assign(8192, 'a');
    auto first = pool->share(std::move(buf));
    auto second = first;  // a lane and the ring, say
    first.reset();
    // Still held: a new buffer, and the held bytes stay as they were.
    auto other = pool->take(8192);
    EXPECT_NE(other->data(), mem);
    other->assign(8192, 'b');
    EXPECT_EQ(*second, std::string(8192, 'a'));
    EXPECT_EQ(pool->waiting(), 0u);
    // Let go on another thread (a forwarder): back for the next taker.
    std::thread([s = std::move(second)]() mutable { s.reset(); }).join();
    EXPECT_EQ(pool->waiting(), 1u);
    auto again = pool->take(8192);
    EXPECT_EQ(again->data(), mem);
    EXPECT_TRUE(again->empty());
}

TEST(BufferPool, ABufferIsHandedOnlyToATakerItFits) {
    struct Case {
        size_t kept, want;
        bool reused;
    };
    const Case cases[] = {
        {8192, 8192, true},
        {8192, 7000, true},    // a little more room than asked for
        {8192, 6000, false},   // more than a quarter left unused
        {8192, 8193, false},   // too small: it would have to grow
        {4096, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kept << " for " << c.want);
        auto pool = BufferPool::make(4, 16384);
        auto b = pool->take(c.kept);
        const char* mem = b->data();
        pool->share(std::move(b)).reset();
        ASSERT_EQ(pool->waiting(), 1u);
        auto t = pool->take(c.want);
        EXPECT_EQ(t->data() == mem, c.reused);
        EXPECT_GE(t->capacity(), c.want);
    }
}

TEST(BufferPool, KeepsNoMoreThanItsBound) {
    auto pool = BufferPool::make(2, 16384);
    std::vector<std::shared_ptr<const std::string>> held;
    for (size_t want : {4096, 4096, 4096, 32768, 100}) held.push_back(pool->share(pool->take(want)));
    held.clear();
    // Two of the three that fit; neither the oversized one nor the small one.
    EXPECT_EQ(pool->waiting(), 2u);
    // A share outlives its pool's owner: it still comes back to it, and goes with it.
    std::weak_ptr<BufferPool> weak = pool;
    auto last = pool->share(pool->take(4096));
    pool.reset();
    EXPECT_FALSE(weak.expired());
    last.reset();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
