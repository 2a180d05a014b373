// The broker's lock order: every lock the broker declares, ranked. A thread takes a lock only
// while every broker lock it holds has a lower rank (nothing of the same rank either), and
// builds with checks make a wrong order fatal (common/ranked.hpp). The locks are declared with
// these ranks (`ranked::Mutex<LockRank::Sessions>`), so a lock's place is read where it is
// declared, and this table is the whole of the order.
//
// Each nesting there is, outer first, and where it is taken:
//
//   LiveConns > Sessions > Connection   the connection bound, looking for an idle connection
//                                       that may give way (`holds_anything`)
//   Sessions > Connection               pruning a connection's remembered sessions, and
//                                       `holds_anything`
//   Sessions > Output                   a connection's clean-up, and the undoing of a
//                                       subscription made while it was being cleaned up
//   Sessions > Capture                  raw input held back while a text is typed, by the
//                                       input handler under the table lock
//   Output > Lane                       offering a frame to a subscriber; closing a lane by
//                                       dropping its subscriber
//   Output > Farewell                   handing every subscriber its "exit"
//   Output > Publisher                  recording `driven_by` and `viewer_count`
//   Writer > Lane                       a frame the output reader began, handed with its hold
//                                       to the lane's forwarder (the hold is the writer's lock)
//   InputLane > Publisher               the direct input path clearing back-pressure
//   Capture > Publisher                 input held back while a text is typed, counted
//                                       against the queue (back-pressure raised or cleared)
//   Output > FrameBuffers               a frame buffer taken as a chunk is published
//   Output > SlabSpare, SlabPool        the ring's slab filled, or its oldest chunk let go
//   any other > FrameBuffers,           a frame or a chunk let go by its last holder, which
//     SlabSpare or SlabPool             may hold any lock of its own then (the output lock,
//                                       or none: a forwarder, a detached reader)
//
// Locks of lower layers, taken last and taking no broker lock: under the session table, a
// session's kill lock (`handle_kill`); under the input lane's write lock, the terminal writer
// (pty::LockedWriter) and the input queue (common/channel); under the translation intake, the
// text queue; under a writer, its socket. The frame budget's room (codec::FrameBudget) is
// waited for by a connection thread that holds no broker lock, and then held while its
// request is handled: holding room never waits for more, and the budget calls back with no
// lock of its own held.
#pragma once

#include "common/ranked.hpp"

namespace broker {

enum class LockRank : int {
    // A connection's writer (ConnWriter), held for one write of whole frames, within the write
    // time-out, or by a frame begun without waiting until it is finished, maybe by another
    // thread. Taken with no broker lock held: no table, output or connection state waits for
    // a brain that reads slowly. The network host's forwarder threads take it too, holding
    // no lock of the host.
    Writer = 1,
    // The live connections of the connection bound (Broker).
    LiveConns = 2,
    // The session table: its rows, the ending outputs and the places counted (SessionTable).
    Sessions = 3,
    // What one connection remembers for its clean-up (ConnState). A leaf.
    Connection = 4,
    // One session's output state: sequence, ring, subscribers (SessionOutput).
    Output = 5,
    // One subscriber's lane (outbox::Outbox). A leaf.
    Lane = 6,
    // A subscriber's last frame (Farewell). A leaf.
    Farewell = 7,
    // A session's input lane: held by whoever writes to its terminal (InputLane).
    InputLane = 8,
    // A session's held-back raw input (translation::InputCapture).
    Capture = 9,
    // The newest values of a session's info keys (InfoPublisher). A leaf, never held during
    // file work.
    Publisher = 10,
    // The brain-restart slot (Broker). A leaf.
    Restart = 11,
    // A translation's intake of texts (translation::Translation). A leaf.
    Intake = 12,
    // A translation program's input, held for one line, waiting at most the commit deadline
    // for the program to read it (translation::TranslationChild). A leaf.
    TranslationInput = 13,
    // A translation program's process, held while it is ended (translation::TranslationChild).
    // A leaf.
    TranslationChild = 14,
    // The effects journal, held while a record is written, never while an effect runs
    // (effect::EffectJournal). A leaf.
    Journal = 15,
    // Frame buffers waiting for reuse (BufferPool), held to move one buffer in or out. A leaf,
    // taken under any other broker lock (see `may_nest`).
    FrameBuffers = 16,
    // A ring store's spare slab (OutputSlabs::Spare), held to put or take the one mapping it
    // keeps; never held while the process's pool is taken. A leaf, as FrameBuffers.
    SlabSpare = 17,
    // The process's pool of slabs (OutputSlabs::Pool), held to put or take one mapping, never
    // while one is unmapped. A leaf, as FrameBuffers.
    SlabPool = 18,
};

// The locks of output's memory pools: taken wherever a share of a frame or a chunk is let go,
// so under any other broker lock, and nothing under them (not one another either).
constexpr bool is_pool_leaf(LockRank r) {
    return r == LockRank::FrameBuffers || r == LockRank::SlabSpare || r == LockRank::SlabPool;
}

// The nestings above, and only those: `inner` taken while `outer` is the highest broker lock
// held. Builds with checks refuse every other one (common/ranked.hpp), so a leaf takes
// nothing under it but the locks of output's memory pools.
constexpr bool may_nest(LockRank outer, LockRank inner) {
    using R = LockRank;
    if (is_pool_leaf(inner)) return !is_pool_leaf(outer);
    switch (outer) {
        case R::LiveConns: return inner == R::Sessions;
        case R::Sessions: return inner == R::Connection || inner == R::Output || inner == R::Capture;
        case R::Output: return inner == R::Lane || inner == R::Farewell || inner == R::Publisher;
        case R::Writer: return inner == R::Lane;
        case R::InputLane: return inner == R::Publisher;
        case R::Capture: return inner == R::Publisher;
        default: return false;
    }
}

}  // namespace broker
