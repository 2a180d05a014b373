// A subscriber's last frame (`Farewell`).
#pragma once

#include <memory>
#include <utility>

#include "broker/conn_writer.hpp"
#include "broker/lockrank.hpp"
#include "common/ranked.hpp"
#include "common/tsa.hpp"

namespace broker {

// The last frame a forwarder writes once its queue has run dry: the session's "exit", for a
// subscriber still attached when the program's output ended. Set before the queue is closed,
// so a forwarder that finds its queue closed and empty also finds it. Shared by the
// subscriber's entry and its forwarder, so it lives until the subscriber is gone from the
// session and its forwarder has written its last frame: its share in what the connection is
// owed lasts as long.
struct Farewell {
    Farewell() = default;
    explicit Farewell(std::unique_ptr<ConnWriter::Owed> o) : owed(std::move(o)) {}

    ranked::Mutex<LockRank::Farewell> mu;
    FramePtr frame GUARDED_BY(mu);
    const std::unique_ptr<ConnWriter::Owed> owed;

    void set(FramePtr f) {
        ranked::Lock l(mu);
        frame = std::move(f);
    }
    FramePtr get() {
        ranked::Lock l(mu);
        return frame;
    }
};
using FarewellPtr = std::shared_ptr<Farewell>;

}  // namespace broker
