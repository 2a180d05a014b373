// What one connection remembers for its clean-up stays bounded however many ids a brain
// makes it remember, and the bound never costs a live subscription.
#include <gtest/gtest.h>

#include "daemon/support/broker_brain.hpp"
#include "daemon/wire_test_support.hpp"

namespace {

using namespace brokertest;

TEST(ConnIdBound, RememberedIdsStayBoundedAndKeepWhatIsLive) {
    Running r;
    ASSERT_TRUE(r.broker);
    Brain b(r.name);
    const uint64_t live = b.spawn(sh("exec cat"));
    ASSERT_NE(live, 0u);

    auto writer = std::make_shared<broker::ConnWriter>(std::make_unique<wire_test::MemWriter>(), 5000ms);
    broker::ConnState state;
    broker::Conn conn{r.broker, writer, state};

    // Sessions: ids of sessions that are gone are forgotten once there are too many; the
    // session that still runs stays remembered, or the clean-up would leave it attached.
    conn.remember_session(live);
    const uint64_t gone = 3 * broker::kPruneSessionIds;
    for (uint64_t id = live + 1; id <= live + gone; ++id) conn.remember_session(id);
    {
        std::lock_guard l(state.mu);
        EXPECT_LE(state.session_ids.size(), broker::kPruneSessionIds + 1);
        EXPECT_EQ(state.session_ids.count(live), 1u) << "the live session was forgotten";
    }

    // Streams: a new id past the limit is refused, one already held is not.
    for (uint64_t id = 1; id <= broker::kMaxStreamSubscriptions; ++id) {
        ASSERT_TRUE(conn.can_remember_stream(id)) << id;
        conn.remember_stream(id);
    }
    EXPECT_FALSE(conn.can_remember_stream(broker::kMaxStreamSubscriptions + 1));
    EXPECT_TRUE(conn.can_remember_stream(1));
    {
        std::lock_guard l(state.mu);
        EXPECT_EQ(state.stream_ids.size(), broker::kMaxStreamSubscriptions);
    }

    b.send_rec(msg::KillReq{live});
    EXPECT_TRUE(b.wait_kind("exit"));
}

}  // namespace
