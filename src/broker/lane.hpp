// What a session's output hands its subscribers: the ring's entries, and the items of a
// subscriber's lane (an outbox::Outbox whose claims hold the connection's writer).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker/conn_writer.hpp"
#include "broker/outbox.hpp"

namespace broker {

// One chunk of output as the ring keeps it: a view of bytes that live as long as the share.
using BytesPtr = std::shared_ptr<const std::string_view>;

struct RingEntry {
    uint64_t seq = 0;
    BytesPtr bytes;
};

// What a subscriber's lane carries: a frame, with its seq when it is the controller's output
// (the resume mark follows those), none for notices ("displaced") and viewers' frames.
struct LaneItem {
    FramePtr frame;
    std::optional<uint64_t> seq;
};
using Lane = outbox::Outbox<LaneItem, ConnWriter::Hold>;
using LaneSender = outbox::Sender<LaneItem, ConnWriter::Hold>;
using LaneReceiver = outbox::Receiver<LaneItem, ConnWriter::Hold>;

}  // namespace broker
