/*
 * Pins down how a channel tells its outcomes apart: full against closed when sending, and a value,
 * the end or a timeout when receiving.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/channel.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Channel, TrySendTellsFullFromClosed) {
    auto [tx, rx] = channel::bounded<int>(2);
    EXPECT_TRUE(tx.try_send(1).ok());
    EXPECT_TRUE(tx.try_send(2).ok());
    auto full = tx.try_send(3);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), channel::SendError::Full);
    // Taking 1 leaves one of the two slots free, so the refusal of 4 below comes from the close
    // and not from a full queue.
    EXPECT_EQ(rx.recv(), 1);
    rx.close();
    auto closed = tx.try_send(4);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), channel::SendError::Closed);
}

TEST(Channel, ReceiverSeesTheEndOnceTheLastSenderIsGoneAndTheQueueDrained) {
    auto [tx, rx] = channel::unbounded<int>();
    {
        auto tx2 = tx;
        EXPECT_TRUE(tx2.try_send(7).ok());
    }
    // The move leaves the thread holding the last sender; with a copy, this scope's tx would keep
    // the channel open and the third recv would not see the end.
    std::thread t([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(10ms);
        (void)tx.try_send(8);
    });
    EXPECT_EQ(rx.recv(), 7);
    EXPECT_EQ(rx.recv(), 8);
    EXPECT_EQ(rx.recv(), std::nullopt);
    t.join();
}

TEST(Channel, RecvTimeoutReportsTimeout) {
    auto [tx, rx] = channel::bounded<int>(1);
    auto r = rx.recv_timeout(5ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), channel::RecvError::Timeout);
    (void)tx;
}

}  // namespace
