#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "common/gate.hpp"
#include "common/ranked.hpp"

namespace {

using namespace std::chrono_literals;

enum class Rank { Outer = 1, Inner = 2 };

using Outer = ranked::Checked<Rank::Outer>;
using Inner = ranked::Checked<Rank::Inner>;
using OuterHandoff = ranked::CheckedHandoff<Rank::Outer, gate::Gate>;

// Each wrong nesting dies with the ranks named: lower under higher, two of one rank, a
// condition variable's wait taking its lock back, a hand-off lock (checked when taken,
// though not counted as held).
TEST(RankedMutexDeathTest, ATakeOutOfRankOrderIsFatal) {
    const std::string lower = "fatal: lock order: a lock of rank 1 taken while holding one of rank 2";
    const struct {
        const char* what;
        void (*nest)();
        std::string message;
    } cases[] = {
        {"lower under higher",
         [] {
             Inner inner;
             Outer outer;
             std::lock_guard a(inner);
             std::lock_guard b(outer);
         },
         lower},
        {"two of one rank",
         [] {
             Inner first;
             Inner second;
             std::lock_guard a(first);
             std::lock_guard b(second);
         },
         "fatal: lock order: a lock of rank 2 taken while holding one of rank 2"},
        {"a wait taking its lock back",
         [] {
             Outer outer;
             Inner inner;
             std::condition_variable_any cv;
             std::unique_lock o(outer);
             std::lock_guard i(inner);
             cv.wait_for(o, 1ms);
         },
         lower},
        {"a hand-off lock",
         [] {
             OuterHandoff writer;
             Inner inner;
             std::lock_guard i(inner);
             std::lock_guard w(writer);
         },
         lower},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.nest(), c.message);
    }
}

// The right order passes, and what a thread holds is kept right however the locks are let go:
// out of order, by a try lock, across a wait, by another thread for a hand-off lock.
TEST(RankedMutexDeathTest, LocksInRankOrderPassAndTheHeldSetFollowsEveryRelease) {
    Outer outer;
    Inner inner;
    {
        std::unique_lock o(outer);
        std::unique_lock i(inner);
        o.unlock();  // out of order: the inner lock is still held
        EXPECT_DEATH(std::lock_guard again(outer), "taken while holding one of rank 2");
    }
    {
        // A try lock cannot wait, so it may go against the order; what it takes counts as held.
        std::lock_guard i(inner);
        std::unique_lock o(outer, std::try_to_lock);
        ASSERT_TRUE(o.owns_lock());
    }
    {
        std::condition_variable_any cv;
        std::unique_lock o(outer);
        std::unique_lock i(inner);
        EXPECT_FALSE(cv.wait_for(i, 1ms, [] { return false; }));
        EXPECT_TRUE(i.owns_lock());
    }
    // Nothing is left held: the inner rank may be taken first, then the outer one alone.
    { std::lock_guard i(inner); }
    { std::lock_guard o(outer); }

    OuterHandoff writer;
    writer.lock();
    std::thread([&] { writer.unlock(); }).join();
    std::lock_guard i(inner);  // the hand-off lock never counted as held
}

// Builds with checks use the checked mutex; the others a plain one, which costs nothing more.
TEST(RankedMutex, OnlyBuildsWithChecksPayForThem) {
#ifdef NDEBUG
    EXPECT_TRUE((std::is_same_v<ranked::Mutex<Rank::Outer>, std::mutex>));
    EXPECT_TRUE((std::is_same_v<ranked::CondVar, std::condition_variable>));
    EXPECT_TRUE((std::is_same_v<ranked::Handoff<Rank::Outer, gate::Gate>, gate::Gate>));
#else
    EXPECT_TRUE((std::is_same_v<ranked::Mutex<Rank::Outer>, Outer>));
    EXPECT_TRUE((std::is_same_v<ranked::CondVar, std::condition_variable_any>));
#endif
}

}  // namespace
