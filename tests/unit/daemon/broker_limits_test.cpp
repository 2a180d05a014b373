// The session limit under spawns that run side by side: it is never passed, and the places of
// spawns that fail and of sessions that end are given back.
#include <memory>

#include <gtest/gtest.h>

#include "daemon/support/broker_brain.hpp"

namespace {

using namespace brokertest;

constexpr size_t kLimit = 4;
constexpr int kSpawners = 64;

struct Answers {
    std::vector<uint64_t> spawned;
    std::vector<std::string> errors;
};

// Every brain sends its spawn before any answer is read, so the broker's connection threads
// handle them all at once.
Answers spawn_all(std::vector<std::unique_ptr<Brain>>& brains, const msg::SpawnReq& req) {
    for (auto& b : brains) b->send_rec(req);
    Answers a;
    for (auto& b : brains) {
        auto e = b->wait_for([](const Envelope& e) { return e.kind == "spawned" || e.kind == "error"; }, 30000ms);
        if (!e) continue;
        if (e->kind == "spawned") a.spawned.push_back(e->payload["session_id"].get<uint64_t>());
        else a.errors.push_back(message_of(*e));
    }
    return a;
}

TEST(BrokerLimits, ConcurrentSpawnersNeverPassTheSessionLimit) {
    broker::BrokerOptions opt;
    opt.max_sessions = kLimit;
    Running r(opt);
    std::vector<std::unique_ptr<Brain>> brains;
    for (int i = 0; i < kSpawners; ++i) brains.push_back(std::make_unique<Brain>(r.name));
    const std::string limit_text = fmt::format("spawn failed: session limit of {} reached", kLimit);

    // Spawns that fail hold a place only while they run (so some of them may meet the limit),
    // and give it back: afterwards the whole limit is free.
    msg::SpawnReq bad;
    bad.program = "/nonexistent/orvo-broker-unit-prog";
    bad.rows = 24;
    bad.cols = 80;
    auto failed = spawn_all(brains, bad);
    EXPECT_TRUE(failed.spawned.empty());
    EXPECT_EQ(failed.errors.size(), static_cast<size_t>(kSpawners));
    EXPECT_EQ(r.broker->session_count(), 0u);

    auto ok = spawn_all(brains, sh("exec cat"));
    EXPECT_EQ(ok.spawned.size(), kLimit) << "sessions spawned side by side against a limit of " << kLimit;
    EXPECT_EQ(r.broker->session_count(), ok.spawned.size());
    for (const auto& m : ok.errors) EXPECT_EQ(m, limit_text);

    // A session that ends gives its place back.
    ASSERT_FALSE(ok.spawned.empty());
    brains[0]->send_rec(msg::KillReq{ok.spawned[0]});
    ASSERT_TRUE(eventually([&] { return r.broker->session_count() == ok.spawned.size() - 1; }));
    brains[0]->send_rec(sh("exec cat"));
    auto again = brains[0]->wait_for([](const Envelope& e) { return e.kind == "spawned" || e.kind == "error"; });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, "spawned") << message_of(*again);
}

}  // namespace
