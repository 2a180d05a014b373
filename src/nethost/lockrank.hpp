// The network host's lock order, ranked after every broker lock (broker/lockrank.hpp): a
// broker handler may call into the host holding a broker lock, and the host takes no broker
// lock under its own (its forwarder threads write to a brain holding none of them). The ranks
// follow the order of declaration below. Each nesting there is, outer first, and where it is
// taken:
//
//   Loopback > Conns      a loopback connection's registration
//   Streams > Buffer      reading a stream's ring while its row is looked up
//   Buffer > Notices      a stream's end or eviction told to its subscriber
//   Presence > Notices    a presence subscriber's eviction told to it
//
// The rest are taken alone, and builds with checks refuse any other nesting (`may_nest`).
// A send's writer gate is taken by the broker thread that sends, holding no lock of the host,
// and held while the network thread writes for it; the network thread never takes it.
#pragma once

#include "common/ranked.hpp"

namespace nethost {

enum class LockRank : int {
    // The loopback connection's slot (Host).
    Loopback = 101,
    // Each subscribing brain's forwarder (NetHostShared::feeds). A leaf.
    Feeds,
    // The presence log (NetHostShared::presence).
    Presence,
    // The connection table (NetHostShared::conns). A leaf.
    Conns,
    // The stream table (NetHostShared::streams).
    Streams,
    // One stream's received ring (StreamBuffer).
    Buffer,
    // A forwarder's notices (FeedNotices). A leaf.
    Notices,
    // The bytes held for unread streams (HoldBudget). A leaf.
    Budget,
    // A table of operation results (OpMap). A leaf.
    Ops,
    // One send at a time on a stream (StreamEntry::writer_mu), held for the whole send within
    // its bound. A leaf.
    Send,
    // The subnet and roster files, one load-change-save at a time (seedproofx::store_hooks).
    // A leaf.
    Store,
};

// The nestings above, and only those: `inner` taken while `outer` is the highest host lock
// held.
constexpr bool may_nest(LockRank outer, LockRank inner) {
    using R = LockRank;
    switch (outer) {
        case R::Loopback: return inner == R::Conns;
        case R::Streams: return inner == R::Buffer;
        case R::Buffer: return inner == R::Notices;
        case R::Presence: return inner == R::Notices;
        default: return false;
    }
}

}  // namespace nethost
