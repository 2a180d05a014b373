#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "broker/lockrank.hpp"
#include "common/gate.hpp"
#include "common/ranked.hpp"

namespace {

using broker::LockRank;
template <LockRank R>
using Checked = ranked::Checked<R>;
using Writer = ranked::CheckedHandoff<LockRank::Writer, gate::Gate>;

// The nestings the broker's order forbids, though each is in rank order, die in every build
// that checks: a leaf takes nothing under it, and a nesting the order does not list is refused.
TEST(BrokerLockOrderDeathTest, NestingsTheOrderDoesNotListAreFatal) {
    const struct {
        const char* what;
        void (*nest)();
        std::string message;
    } cases[] = {
        {"Output under Connection, a leaf",
         [] {
             Checked<LockRank::Connection> conn;
             Checked<LockRank::Output> out;
             std::lock_guard c(conn);
             std::lock_guard o(out);
         },
         "a lock of rank 5 taken under one of rank 4, a nesting the order does not allow"},
        {"InputLane under Sessions",
         [] {
             Checked<LockRank::Sessions> sessions;
             Checked<LockRank::InputLane> lane;
             std::lock_guard s(sessions);
             std::lock_guard l(lane);
         },
         "a lock of rank 8 taken under one of rank 3, a nesting the order does not allow"},
        {"Capture under InputLane",
         [] {
             Checked<LockRank::InputLane> lane;
             Checked<LockRank::Capture> capture;
             std::lock_guard l(lane);
             std::lock_guard c(capture);
         },
         "a lock of rank 9 taken under one of rank 8, a nesting the order does not allow"},
        {"Sessions under a writer",
         [] {
             Writer writer;
             Checked<LockRank::Sessions> sessions;
             std::lock_guard w(writer);
             std::lock_guard s(sessions);
         },
         "a lock of rank 3 taken under one of rank 1, a nesting the order does not allow"},
        {"a writer under another",
         [] {
             Writer first;
             Writer second;
             std::lock_guard a(first);
             std::lock_guard b(second);
         },
         "a lock of rank 1 taken while holding one of rank 1"},
        {"Journal under Output",
         [] {
             Checked<LockRank::Output> out;
             Checked<LockRank::Journal> journal;
             std::lock_guard o(out);
             std::lock_guard j(journal);
         },
         "a lock of rank 15 taken under one of rank 5, a nesting the order does not allow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.nest(), c.message);
    }
}

// Every nesting the order lists passes, the three-deep one included.
TEST(BrokerLockOrderDeathTest, TheListedNestingsPass) {
    Checked<LockRank::LiveConns> live;
    Checked<LockRank::Sessions> sessions;
    Checked<LockRank::Connection> conn;
    Checked<LockRank::Output> out;
    Checked<LockRank::Lane> lane;
    Checked<LockRank::Farewell> farewell;
    Checked<LockRank::Publisher> publisher;
    Checked<LockRank::InputLane> input;
    Checked<LockRank::Capture> capture;
    Writer writer;
    {
        std::lock_guard a(live);
        std::lock_guard b(sessions);
        std::lock_guard c(conn);
    }
    {
        std::lock_guard a(sessions);
        std::lock_guard b(out);
        { std::lock_guard c(lane); }
        { std::lock_guard c(farewell); }
        { std::lock_guard c(publisher); }
    }
    {
        std::lock_guard a(writer);
        std::lock_guard b(lane);
    }
    {
        std::lock_guard a(input);
        std::lock_guard b(publisher);
    }
    {
        std::lock_guard a(sessions);
        std::lock_guard b(capture);
        std::lock_guard c(publisher);
    }
}

}  // namespace
