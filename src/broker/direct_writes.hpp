// The frames the output reader writes itself (`DirectWrites`), when a subscriber's lane is
// free and its connection takes them without waiting.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "broker/conn_writer.hpp"
#include "broker/lane.hpp"

namespace broker {

// While output streams, a sleeping forwarder is woken once this many frames wait for it (or
// when the output pauses): it then writes them together, and its brain wakes once for them.
inline constexpr size_t kWakeAt = 32;

// Frames the output reader claimed on subscribers' lanes (each lane was free and empty, or
// already the reader's), kept lane by lane until the reader knows whether more output
// follows at once: then they are passed on to the forwarders, and otherwise the reader writes
// them itself. Used by the reader thread alone. A claim holds its lane's forwarder off, so
// every claim must end (deliver, next_chunk or idle) before the reader thread blocks: the
// reader is handed one only inside an OutputFeed, whose idle hook the reader must call.
class DirectWrites {
public:
    // Notes what the reader's offer of `item` to `lane` came to (a claimed frame, a wake owed)
    // and says whether the lane took the frame. `resume`: the controller's resume mark, moved
    // for each claimed frame with a seq that goes out whole; null for a viewer.
    bool took(Lane::Offer offered, const std::shared_ptr<Lane>& lane, const ConnWriterPtr& writer,
              const std::shared_ptr<std::atomic<uint64_t>>& resume, LaneItem item);
    // Keeps a frame claimed on `lane` for the next delivery.
    void add(const std::shared_ptr<Lane>& lane, const ConnWriterPtr& writer,
             const std::shared_ptr<std::atomic<uint64_t>>& resume, LaneItem item);
    // Writes each lane's frames if its connection takes them without waiting; what it does
    // not take goes to the lane's forwarder, ahead of anything queued. Takes no broker lock
    // other than a connection's writer, and never waits for one.
    void deliver();
    // A chunk is about to be published while frames of the one before are still claimed.
    void next_chunk();
    // A lane whose forwarder was left asleep with frames queued: woken at the next pause.
    void owe_wake(const std::shared_ptr<Lane>& lane);
    // No more output is ready: delivers what is claimed and wakes every forwarder owed.
    void idle();
    bool empty() const { return lanes_.empty(); }
    // How many lanes are owed a wake at the next pause.
    size_t owed_wakes() const { return sleepers_.size(); }

private:
    struct Claimed {
        std::shared_ptr<Lane> lane;
        ConnWriterPtr writer;
        std::shared_ptr<std::atomic<uint64_t>> resume;
        std::vector<LaneItem> items;
    };
    std::vector<Claimed> lanes_;
    std::vector<std::shared_ptr<Lane>> sleepers_;
    size_t chunks_ = 0;  // chunks published since output last paused
    std::vector<std::string_view> frames_;  // kept from one delivery to the next
};

}  // namespace broker
