/*
 * Checks the order in which the network host's locks may be nested, among themselves and with the
 * broker's. Each table row pairs a description with an instance of nest, whose template arguments
 * name the locks from the outermost to the innermost. The first test hands its rows to a helper
 * along with the fatal message expected of each, and the second lists nestings that must pass.
 */
#include <gtest/gtest.h>

#include "broker/lockrank.hpp"
#include "common/gate.hpp"
#include "common/ranked.hpp"
#include "nethost/lockrank.hpp"
#include "support/lock_nesting.hpp"

namespace {

using lock_nesting::nest;
using nethost::LockRank;
// Takes host ranks only; the broker aliases below name ranked::Checked and ranked::CheckedHandoff
// directly because their ranks belong to another enum.
template <LockRank R>
using Checked = ranked::Checked<R>;

using Loopback = Checked<LockRank::Loopback>;
using Feeds = Checked<LockRank::Feeds>;
using Presence = Checked<LockRank::Presence>;
using Conns = Checked<LockRank::Conns>;
using Streams = Checked<LockRank::Streams>;
using Buffer = Checked<LockRank::Buffer>;
using Notices = Checked<LockRank::Notices>;
using Budget = Checked<LockRank::Budget>;
using Ops = Checked<LockRank::Ops>;
using Send = ranked::CheckedHandoff<LockRank::Send, gate::Gate>;
using Store = Checked<LockRank::Store>;
using BrokerSessions = ranked::Checked<broker::LockRank::Sessions>;
using BrokerWriter = ranked::CheckedHandoff<broker::LockRank::Writer, gate::Gate>;

// The host's order refuses every nesting it does not list, though each below is in rank
// order, and a broker lock under a host lock.
TEST(NetHostLockOrderDeathTest, NestingsTheOrderDoesNotListAreFatal) {
    // Two messages are expected. A lower rank under a higher one, such as Feeds (102) under
    // Presence (103), reads "taken while holding"; a rising pair that is not listed, such as Conns
    // (104) then Buffer (106), reads "a nesting the order does not allow". The texts spell out
    // rank numbers, so renumbering a lock means editing its rows.
    const lock_nesting::Fatal rows[] = {
        {"a stream's ring under the connection table, a leaf", nest<Conns, Buffer>,
         "a lock of rank 106 taken under one of rank 104, a nesting the order does not allow"},
        {"the budget under the stream table", nest<Streams, Budget>,
         "a lock of rank 108 taken under one of rank 105, a nesting the order does not allow"},
        {"the budget under a stream's ring", nest<Buffer, Budget>,
         "a lock of rank 108 taken under one of rank 106, a nesting the order does not allow"},
        {"notices under the stream table", nest<Streams, Notices>,
         "a lock of rank 107 taken under one of rank 105, a nesting the order does not allow"},
        {"a forwarder under the presence log", nest<Presence, Feeds>,
         "a lock of rank 102 taken while holding one of rank 103"},
        {"a send's gate under the stream table", nest<Streams, Send>,
         "a lock of rank 110 taken under one of rank 105, a nesting the order does not allow"},
        {"a host lock under a send's gate", nest<Send, Ops>, "a lock of rank 109 taken while holding one of rank 110"},
        {"the store under the op map", nest<Ops, Store>,
         "a lock of rank 111 taken under one of rank 109, a nesting the order does not allow"},
        {"a brain's writer under the stream table", nest<Streams, BrokerWriter>,
         "a lock of rank 1 taken while holding one of rank 105"},
    };
    lock_nesting::expect_each_fatal(rows);
}

// Every nesting the order lists passes, and a host lock under a broker lock.
TEST(NetHostLockOrderDeathTest, TheListedNestingsPass) {
    // Streams, Buffer, Notices (105, 106, 107) must pass although Notices directly under Streams
    // is fatal above: the ring's lock in between makes the difference.
    const lock_nesting::Allowed rows[] = {
        {"a loopback connection's registration", nest<Loopback, Conns>},
        {"a stream's end told to its subscriber, under the listing", nest<Streams, Buffer, Notices>},
        {"a presence subscriber's eviction", nest<Presence, Notices>},
        {"a broker handler calling into the host", nest<BrokerSessions, Streams, Buffer>},
    };
    lock_nesting::expect_each_passes(rows);
}

}  // namespace
