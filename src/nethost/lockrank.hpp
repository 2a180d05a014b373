// The network host's lock order, ranked after every broker lock (broker/lockrank.hpp): a
// broker handler may call into the host holding a broker lock, and the host takes no broker
// lock under its own (its forwarder threads write to a brain holding none of them). Each
// nesting there is, outer first:
//
//   Loopback > Conns      a loopback connection's registration
//   Streams > Buffer      reading a stream's ring while its row is looked up
//   Buffer > Notices      a stream's end or eviction told to its subscriber
//
// The rest are taken alone. The gate of a stream's writer is not ranked: it is held across a
// send's suspensions on the network thread, whose other tasks run meanwhile, so it is never
// one thread's in the way this order counts (the proof of membership's locks likewise).
#pragma once

#include "common/ranked.hpp"

namespace nethost {

enum class LockRank : int {
    // The loopback connection's slot (Host).
    Loopback = 101,
    // Each subscribing brain's forwarder (NetHostShared::feeds).
    Feeds = 102,
    // The presence log (NetHostShared::presence).
    Presence = 103,
    // The connection table (NetHostShared::conns).
    Conns = 104,
    // The stream table (NetHostShared::streams).
    Streams = 105,
    // One stream's received ring (StreamBuffer).
    Buffer = 106,
    // A forwarder's notices (FeedNotices). A leaf.
    Notices = 107,
    // The bytes held for unread streams (HoldBudget). A leaf.
    Budget = 108,
    // A table of operation results (OpMap). A leaf.
    Ops = 109,
};

}  // namespace nethost
