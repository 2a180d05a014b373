/*
 * Checks which broker locks may be taken while others are held, by nesting checked lock types and
 * watching whether the rank checker stops the program. Each rank gets its own type, and nest takes
 * those types as template arguments, outermost lock first. One table lists nestings that must be
 * fatal, with the message expected for each, and the other lists nestings that must pass. A change
 * to the allowed order in lockrank.hpp has to be matched in these tables.
 */
#include <gtest/gtest.h>

#include "broker/lockrank.hpp"
#include "common/gate.hpp"
#include "common/ranked.hpp"
#include "support/lock_nesting.hpp"

namespace {

using broker::LockRank;
using lock_nesting::nest;
template <LockRank R>
using Checked = ranked::Checked<R>;
using Writer = ranked::CheckedHandoff<LockRank::Writer, gate::Gate>;

using LiveConns = Checked<LockRank::LiveConns>;
using Sessions = Checked<LockRank::Sessions>;
using Connection = Checked<LockRank::Connection>;
using Output = Checked<LockRank::Output>;
using Lane = Checked<LockRank::Lane>;
using Farewell = Checked<LockRank::Farewell>;
using Publisher = Checked<LockRank::Publisher>;
using InputLane = Checked<LockRank::InputLane>;
using Capture = Checked<LockRank::Capture>;
using Journal = Checked<LockRank::Journal>;
using FrameBuffers = Checked<LockRank::FrameBuffers>;
using SlabSpare = Checked<LockRank::SlabSpare>;
using SlabPool = Checked<LockRank::SlabPool>;

// The nestings the broker's order forbids, though each is in rank order, die in every build
// that checks: a leaf takes nothing under it, and a nesting the order does not list is refused.
TEST(BrokerLockOrderDeathTest, NestingsTheOrderDoesNotListAreFatal) {
    // Two messages tell two rules apart. "Taken while holding" means the rank does not rise, as
    // with 1 under 1 or 15 under 16. "Taken under" means the rank does rise, as with 5 under 4,
    // but the pair is not allowed. The numbers in the texts are the ranks themselves, so
    // renumbering a rank changes the expected messages.
    const lock_nesting::Fatal rows[] = {
        {"Output under Connection, a leaf", nest<Connection, Output>,
         "a lock of rank 5 taken under one of rank 4, a nesting the order does not allow"},
        {"InputLane under Sessions", nest<Sessions, InputLane>,
         "a lock of rank 8 taken under one of rank 3, a nesting the order does not allow"},
        {"Capture under InputLane", nest<InputLane, Capture>,
         "a lock of rank 9 taken under one of rank 8, a nesting the order does not allow"},
        {"Sessions under a writer", nest<Writer, Sessions>,
         "a lock of rank 3 taken under one of rank 1, a nesting the order does not allow"},
        {"a writer under another", nest<Writer, Writer>, "a lock of rank 1 taken while holding one of rank 1"},
        {"Journal under Output", nest<Output, Journal>,
         "a lock of rank 15 taken under one of rank 5, a nesting the order does not allow"},
        {"a broker lock under the frame buffers", nest<FrameBuffers, Journal>,
         "a lock of rank 15 taken while holding one of rank 16"},
        {"the slab pool under a spare slab", nest<SlabSpare, SlabPool>,
         "a lock of rank 18 taken under one of rank 17, a nesting the order does not allow"},
        {"a spare slab under the frame buffers", nest<FrameBuffers, SlabSpare>,
         "a lock of rank 17 taken under one of rank 16, a nesting the order does not allow"},
    };
    lock_nesting::expect_each_fatal(rows);
}

// Every nesting the order lists passes, the three-deep ones included.
TEST(BrokerLockOrderDeathTest, TheListedNestingsPass) {
    // Rising rank is not enough, so each row stands for a nesting permitted by name. SlabPool may
    // be taken under Output or Journal, for example, yet the table above has it refused under
    // SlabSpare, though 18 is above 17 there too.
    const lock_nesting::Allowed rows[] = {
        {"the connection bound", nest<LiveConns, Sessions, Connection>},
        {"a connection's clean-up", nest<Sessions, Output>},
        {"offering a frame", nest<Sessions, Output, Lane>},
        {"a subscriber's exit", nest<Sessions, Output, Farewell>},
        {"recording the driver", nest<Sessions, Output, Publisher>},
        {"a begun frame handed to a lane", nest<Writer, Lane>},
        {"the direct input path", nest<InputLane, Publisher>},
        {"raw input held back under the table", nest<Sessions, Capture, Publisher>},
        {"a frame buffer taken as a chunk is published", nest<Output, FrameBuffers>},
        {"the ring's oldest chunk let go to the spare slab", nest<Output, SlabSpare>},
        {"a slab taken from the pool for the ring", nest<Output, SlabPool>},
        {"a share let go by a holder of other broker locks", nest<Writer, Lane, FrameBuffers>},
        {"a slab let go to the pool under a leaf", nest<Journal, SlabPool>},
    };
    lock_nesting::expect_each_passes(rows);
}

}  // namespace
