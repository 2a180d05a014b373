// Thread starts that fail report why and release their work; reserved threads run the work
// handed to them, or end without it.
#include "common/threads.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(Threads, AStartThatFailsSaysWhyAndReleasesItsWork) {
    threads::fail_next_starts("worker", 2);
    for (int i = 0; i < 2; ++i) {
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> seen = held;
        bool ran = false;
        auto other = threads::start("other", [] {});  // other names are not touched
        ASSERT_TRUE(other.ok());
        other->join();
        auto t = threads::start("worker", [&ran, held = std::move(held)] { ran = true; });
        ASSERT_FALSE(t.ok());
        EXPECT_EQ(t.error().message, "cannot start the worker thread: Resource temporarily unavailable (os error 11)");
        EXPECT_EQ(t.error().kind, ioerr::Kind::WouldBlock);
        EXPECT_EQ(t.error().os_code, EAGAIN);
        EXPECT_TRUE(seen.expired()) << "the work of a thread that did not start is still held";
        EXPECT_FALSE(ran);
    }
    std::promise<void> ran;
    ASSERT_TRUE(threads::start_detached("worker", [&ran] { ran.set_value(); }).ok()) << "only two starts were to fail";
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Threads, AStandbyRunsItsWorkOrEndsWithoutIt) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> seen = held;
    std::promise<std::thread::id> ran_on;
    {
        auto s = threads::Standby::start("standby");
        ASSERT_TRUE(s.ok());
        std::move(*s).run([&ran_on, held = std::move(held)]() mutable { ran_on.set_value(std::this_thread::get_id()); });
    }
    auto f = ran_on.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_NE(f.get(), std::this_thread::get_id());
    // The work is let go on its thread once it has run.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!seen.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(seen.expired()) << "the work was kept after it ran";

    // Dropped unused, it ends; a standby that cannot start says why.
    { ASSERT_TRUE(threads::Standby::start("standby").ok()); }
    threads::fail_next_starts("standby", 1);
    auto refused = threads::Standby::start("standby");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "cannot start the standby thread: Resource temporarily unavailable (os error 11)");
}

}  // namespace
