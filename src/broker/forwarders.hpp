// The forwarder threads of a session's subscribers: the controller's and a viewer's, each
// writing its lane to its brain.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "broker/conn_writer.hpp"
#include "broker/farewell.hpp"
#include "broker/lane.hpp"

namespace broker {

// The controller generation a forwarder serves, and the session's count of them: it writes
// only while the two agree.
struct ForwarderGeneration {
    uint64_t serves = 0;
    std::shared_ptr<std::atomic<uint64_t>> counter;
};
// The session's resume mark, which a controller's forwarder advances as its frames go out.
struct ResumeMark {
    std::shared_ptr<std::atomic<uint64_t>> seq;
};

// Thread bodies of the two forwarders.
void controller_forwarder(uint64_t session_id, ConnWriterPtr writer, std::vector<RingEntry> backlog,
                          LaneReceiver queue, ForwarderGeneration generation, ResumeMark resume,
                          FarewellPtr farewell);
void viewer_forwarder(uint64_t session_id, ConnWriterPtr writer, FramePtr size_frame,
                      std::vector<RingEntry> snapshot, LaneReceiver queue, std::shared_ptr<std::atomic<bool>> evicted,
                      FarewellPtr farewell);

void advance_resume_seq_max(std::atomic<uint64_t>& mark, uint64_t seq);
void advance_resume_seq(std::atomic<uint64_t>& mark, uint64_t seq);

}  // namespace broker
