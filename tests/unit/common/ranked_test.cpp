#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "common/gate.hpp"
#include "common/ranked.hpp"
#include "support/lock_nesting.hpp"

namespace {

using namespace std::chrono_literals;
using lock_nesting::nest;

enum class Rank { Outer = 1, Inner = 2 };

using Outer = ranked::Checked<Rank::Outer>;
using Inner = ranked::Checked<Rank::Inner>;
using OuterHandoff = ranked::CheckedHandoff<Rank::Outer, gate::Gate>;
using InnerHandoff = ranked::CheckedHandoff<Rank::Inner, gate::Gate>;

// A set of ranks that says which nestings it allows: Top over Middle, and Middle over Leaf;
// Top over Leaf directly is in rank order but not allowed.
enum class Tier { Top = 1, Middle = 2, Leaf = 3 };
constexpr bool may_nest(Tier outer, Tier inner) {
    return (outer == Tier::Top && inner == Tier::Middle) || (outer == Tier::Middle && inner == Tier::Leaf);
}

// A hold handed from thread to thread is beyond the compile-time analysis.
void take_up_then_nest() NO_THREAD_SAFETY_ANALYSIS {
    InnerHandoff writer;
    Outer outer;
    writer.lock();
    ranked::hand_off(writer);
    ranked::take_up(writer);
    std::lock_guard o(outer);
}

// `M` taken by a try lock, then a lock of the outer rank under it.
template <class M>
void try_lock_then_nest() {
    M mu;
    Outer outer;
    std::unique_lock l(mu, std::try_to_lock);
    if (l.owns_lock()) std::lock_guard o(outer);
}

void let_go(OuterHandoff& writer, bool taken_up) NO_THREAD_SAFETY_ANALYSIS {
    if (taken_up) ranked::take_up(writer);
    writer.unlock();
}

void hand_off_to_another_thread(OuterHandoff& writer, bool taken_up) NO_THREAD_SAFETY_ANALYSIS {
    writer.lock();
    ranked::hand_off(writer);
    std::thread(let_go, std::ref(writer), taken_up).join();
}

// Each wrong nesting dies with the ranks named: lower under higher, two of one rank, a
// condition variable's wait taking its lock back, a hand-off lock (checked when taken, and
// counted as held, by a try lock too and once taken up), a nesting its set does not allow.
TEST(RankedMutexDeathTest, ATakeOutOfRankOrderIsFatal) {
    const std::string lower = "fatal: lock order: a lock of rank 1 taken while holding one of rank 2";
    const lock_nesting::Fatal rows[] = {
        {"lower under higher", nest<Inner, Outer>, lower},
        {"two of one rank", nest<Inner, Inner>, "fatal: lock order: a lock of rank 2 taken while holding one of rank 2"},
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
        {"a hand-off lock", nest<Inner, OuterHandoff>, lower},
        {"a lock under a hand-off lock", nest<InnerHandoff, Outer>, lower},
        {"one hand-off lock under another", nest<OuterHandoff, OuterHandoff>,
         "fatal: lock order: a lock of rank 1 taken while holding one of rank 1"},
        {"a lock under a hand-off lock's try lock", try_lock_then_nest<InnerHandoff>, lower},
        {"a lock under a hand-off lock taken up from another thread", take_up_then_nest, lower},
        {"a lock under a try lock", try_lock_then_nest<Inner>, lower},
        {"a nesting in rank order that its set does not allow", nest<ranked::Checked<Tier::Top>, ranked::Checked<Tier::Leaf>>,
         "fatal: lock order: a lock of rank 3 taken under one of rank 1, a nesting the order does not allow"},
        {"under a leaf of its set",
         nest<ranked::Checked<Tier::Top>, ranked::Checked<Tier::Middle>, ranked::Checked<Tier::Leaf>,
              ranked::Checked<Tier::Leaf>>,
         "fatal: lock order: a lock of rank 3 taken while holding one of rank 3"},
    };
    lock_nesting::expect_each_fatal(rows);
}

// The right order passes, and what a thread holds is kept right however the locks are let go:
// out of order, by a try lock, across a wait, by another thread for a hand-off lock handed
// to it.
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

    // The nestings a set allows pass, each under the highest of its set held.
    nest<ranked::Checked<Tier::Top>, ranked::Checked<Tier::Middle>, ranked::Checked<Tier::Leaf>>();

    // A hand-off lock handed to another thread is no longer this thread's: it is let go there,
    // and this thread takes any rank again.
    OuterHandoff writer;
    hand_off_to_another_thread(writer, true);
    { std::lock_guard w(writer); }
    hand_off_to_another_thread(writer, false);  // let go without being taken up
    std::lock_guard again(writer);
    std::lock_guard i(inner);
}

// The unique lock counts what it holds through a timed take, a wait, and letting go and
// taking again within its scope.
TEST(RankedMutexDeathTest, AUniqueLockCountsWhatItHolds) {
    const std::string lower = "fatal: lock order: a lock of rank 1 taken while holding one of rank 2";
    Outer outer;
    InnerHandoff gate;
    {
        ranked::UniqueLock g(gate, std::defer_lock);
        ASSERT_TRUE(g.try_lock_until(std::chrono::steady_clock::now() + 1s));
        EXPECT_DEATH(std::lock_guard o(outer), lower);
    }
    {
        Inner inner;
        std::condition_variable_any cv;
        bool ready = false;
        ranked::UniqueLock i(inner);
        EXPECT_FALSE(i.wait_for(cv, 1ms, [&] { return ready; }));
        EXPECT_TRUE(i.owns_lock());
        EXPECT_DEATH(std::lock_guard o(outer), lower);
        i.unlock();
        { std::lock_guard o(outer); }
        i.lock();
    }
    // Nothing is left held.
    nest<Outer, Inner>();
}

// Builds with checks use the checked mutex; the others a plain one, which costs nothing more.
TEST(RankedMutex, OnlyBuildsWithChecksPayForThem) {
#ifndef ORVO_LOCK_CHECK
    EXPECT_TRUE((std::is_same_v<ranked::Mutex<Rank::Outer>, std::mutex>));
    EXPECT_TRUE((std::is_same_v<ranked::CondVar, std::condition_variable>));
    EXPECT_TRUE((std::is_same_v<ranked::Handoff<Rank::Outer, gate::Gate>, gate::Gate>));
#else
    EXPECT_TRUE((std::is_same_v<ranked::Mutex<Rank::Outer>, Outer>));
    EXPECT_TRUE((std::is_same_v<ranked::CondVar, std::condition_variable_any>));
#endif
}

}  // namespace
