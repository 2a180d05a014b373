// A subscriber's lane on its own: who may write when, the order the forwarder takes things in
// after the producer claimed, began or left frames, the queue bound, closing, and a producer
// and a forwarder racing over many frames.
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/outbox.hpp"

namespace {

using namespace std::chrono_literals;

// Stands in for a connection writer's hold: counts the holds let go.
struct CountedHold {
    std::shared_ptr<std::atomic<int>> released;
    CountedHold() = default;
    explicit CountedHold(std::shared_ptr<std::atomic<int>> r) : released(std::move(r)) {}
    CountedHold(CountedHold&& o) noexcept : released(std::move(o.released)) {}
    CountedHold& operator=(CountedHold&& o) noexcept {
        if (this != &o) {
            let_go();
            released = std::move(o.released);
        }
        return *this;
    }
    ~CountedHold() { let_go(); }
    void let_go() {
        if (released) ++*released;
        released.reset();
    }
};

using Box = outbox::Outbox<int, CountedHold>;
using Offer = Box::Offer;

std::vector<int> take_all(Box& box) {
    Box::Batch b;
    EXPECT_TRUE(box.take(100, b));
    std::vector<int> got;
    if (b.carry) got.push_back(b.carry->item);
    got.insert(got.end(), b.items.begin(), b.items.end());
    return got;
}

TEST(Outbox, TheForwarderTakesWhatTheProducerLeftBeforeAnythingQueuedAfterIt) {
    Box box(8);
    // Until the forwarder first lets go, everything queues: what it writes first comes first.
    EXPECT_EQ(box.offer(1, true), Offer::Queued);
    box.release();
    EXPECT_EQ(take_all(box), (std::vector<int>{1}));
    box.release();

    // A free, empty lane is claimed, and the producer keeps its claim for the next frames.
    EXPECT_EQ(box.offer(2, true), Offer::Claimed);
    EXPECT_EQ(box.offer(3, true), Offer::Claimed);
    // A notice from another thread queues behind the claimed frames; later frames queue
    // behind the notice.
    EXPECT_EQ(box.offer(100, false), Offer::Queued);
    EXPECT_EQ(box.offer(4, true), Offer::Queued);
    // The producer began frame 2 and could not write 3: both go ahead of what is queued.
    auto released = std::make_shared<std::atomic<int>>(0);
    std::optional<outbox::Carry<int, CountedHold>> carry;
    carry.emplace(outbox::Carry<int, CountedHold>{2, 5, CountedHold(released)});
    box.hand_over(std::move(carry), {3});
    Box::Batch b;
    ASSERT_TRUE(box.take(100, b));
    ASSERT_TRUE(b.carry);
    EXPECT_EQ(b.carry->item, 2);
    EXPECT_EQ(b.carry->offset, 5u);
    EXPECT_EQ(b.items, (std::vector<int>{3, 100, 4}));
    EXPECT_EQ(released->load(), 0) << "the hold travels with the carry";
    b.carry.reset();
    EXPECT_EQ(released->load(), 1);

    // While the forwarder writes, frames queue even on an empty queue.
    EXPECT_EQ(box.offer(5, true), Offer::Queued);
    box.release();
    // Something queued: the producer may not pass it by.
    EXPECT_EQ(box.offer(6, true), Offer::Queued);
    EXPECT_EQ(take_all(box), (std::vector<int>{5, 6}));
    box.release();

    // Frames the producer wrote whole leave nothing behind.
    EXPECT_EQ(box.offer(7, true), Offer::Claimed);
    box.direct_done();
    EXPECT_EQ(box.offer(8, true), Offer::Claimed);
    box.hand_over(std::nullopt, {8});
    EXPECT_EQ(take_all(box), (std::vector<int>{8}));
}

TEST(Outbox, TheBoundCountsQueuedFramesOnly) {
    Box box(2);
    box.release();
    EXPECT_EQ(box.offer(1, true), Offer::Claimed);  // the producer's, not the queue's
    EXPECT_EQ(box.offer(2, false), Offer::Queued);
    EXPECT_EQ(box.offer(3, false), Offer::Queued);
    EXPECT_EQ(box.offer(4, false), Offer::Full);
    box.direct_done();
    EXPECT_EQ(take_all(box), (std::vector<int>{2, 3}));
}

TEST(Outbox, AClosedLaneEndsOnlyOnceTheProducersClaimIsDone) {
    Box box(4);
    box.release();
    ASSERT_EQ(box.offer(1, true), Offer::Claimed);
    ASSERT_EQ(box.offer(2, false), Offer::Queued);
    box.close();
    EXPECT_EQ(box.offer(3, true), Offer::Closed);
    auto forwarder = std::async(std::launch::async, [&] {
        std::vector<int> got;
        Box::Batch b;
        while (box.take(100, b)) {
            if (b.carry) got.push_back(b.carry->item);
            got.insert(got.end(), b.items.begin(), b.items.end());
            box.release();
        }
        return got;
    });
    // The producer still writes frame 1: the forwarder must neither end nor write frame 2.
    EXPECT_EQ(forwarder.wait_for(100ms), std::future_status::timeout) << "the lane ended under a claim";
    box.hand_over(std::nullopt, {1});
    ASSERT_EQ(forwarder.wait_for(10s), std::future_status::ready) << "the forwarder did not end";
    EXPECT_EQ(forwarder.get(), (std::vector<int>{1, 2}));
}

TEST(Outbox, AGoneForwarderRefusesOffersAndLetsGoOfALeftHold) {
    auto released = std::make_shared<std::atomic<int>>(0);
    {
        auto [tx, rx] = outbox::make<int, CountedHold>(4);
        rx->release();
        ASSERT_EQ(tx->offer(1, true), Offer::Claimed);
        std::optional<outbox::Carry<int, CountedHold>> carry;
        carry.emplace(outbox::Carry<int, CountedHold>{1, 3, CountedHold(released)});
        tx->hand_over(std::move(carry), {});
        { auto gone = std::move(rx); }
        EXPECT_EQ(released->load(), 1) << "a hold left in the lane was never let go";
        EXPECT_EQ(tx->offer(2, true), Offer::Closed);
    }
    EXPECT_EQ(released->load(), 1);
}

// A producer that claims, writes, leaves frames half-written or unwritten, and a forwarder
// that takes them, racing: what comes out is every frame once, in order.
TEST(Outbox, AProducerAndAForwarderRacingKeepEveryFrameInOrder) {
    constexpr int kFrames = 20000;
    auto ends = outbox::make<int, CountedHold>(64);
    auto tx = std::move(ends.first);
    auto rx = std::move(ends.second);
    std::mutex out_mu;
    std::vector<int> out;
    std::atomic<bool> writing{false};
    auto write = [&](int v) {
        // Two writers at once would be a fault of the lane itself.
        EXPECT_FALSE(writing.exchange(true)) << "two writers at once";
        {
            std::lock_guard l(out_mu);
            out.push_back(v);
        }
        writing.store(false);
    };
    std::thread forwarder([&, rx = std::move(rx)]() mutable {
        Box::Batch b;
        rx->release();
        while (rx->take(16, b)) {
            if (b.carry) write(b.carry->item);
            for (int v : b.items) write(v);
            b.carry.reset();
            b.items.clear();
            rx->release();
        }
    });
    std::mt19937 rng(7);
    std::vector<int> claimed;
    auto settle = [&](int how) {
        if (claimed.empty()) return;
        if (how == 0) {  // all written here
            for (int v : claimed) write(v);
            tx->direct_done();
        } else if (how == 1) {  // the first begun, the rest left
            std::optional<outbox::Carry<int, CountedHold>> carry;
            carry.emplace(outbox::Carry<int, CountedHold>{claimed.front(), 1, CountedHold()});
            tx->hand_over(std::move(carry), std::vector<int>(claimed.begin() + 1, claimed.end()));
        } else {  // none written
            tx->hand_over(std::nullopt, claimed);
        }
        claimed.clear();
    };
    for (int i = 0; i < kFrames;) {
        auto r = tx->offer(i, true);
        if (r == Offer::Full) {
            settle(static_cast<int>(rng() % 3));
            std::this_thread::yield();
            continue;
        }
        ASSERT_NE(r, Offer::Closed);
        if (r == Offer::Claimed) claimed.push_back(i);
        ++i;
        if (rng() % 3 == 0) settle(static_cast<int>(rng() % 3));
    }
    settle(0);
    { auto closing = std::move(tx); }
    forwarder.join();
    ASSERT_EQ(out.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], i);
}

}  // namespace
