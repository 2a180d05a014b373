// The forwarder threads of a session's subscribers.
#include "broker/forwarders.hpp"

#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "wire/codec.hpp"

namespace broker {

void advance_resume_seq_max(std::atomic<uint64_t>& mark, uint64_t seq) {
    if (seq == std::numeric_limits<uint64_t>::max()) fatal("resume seq overflow");
    uint64_t cur = mark.load(std::memory_order_acquire);
    while (cur < seq + 1 &&
           !mark.compare_exchange_weak(cur, seq + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
}

void advance_resume_seq(std::atomic<uint64_t>& mark, uint64_t seq) {
    if (seq == std::numeric_limits<uint64_t>::max()) fatal("resume seq overflow");
    uint64_t expected = seq;
    mark.compare_exchange_strong(expected, seq + 1, std::memory_order_acq_rel, std::memory_order_acquire);
}

namespace {

// Most frames a forwarder takes from its lane for one write: a forwarder that wakes to find
// several queued writes them together, and holds at most this many beyond its queue's bound.
constexpr size_t kForwardBatch = 32;

// Writes what comes through `lane` in order until it is closed and drained: first a frame the
// reader began or could not start, then up to kForwardBatch queued frames in one write.
// Between batches the lane is let go, so the reader may write the next frame itself when
// nothing is queued. `written` is told of every item that went out whole, in order. False when
// a write failed.
template <class Written>
bool forward_lane(LaneReceiver& lane, ConnWriter& writer, Written written) {
    std::vector<std::string_view> frames;
    Lane::Batch batch;
    lane->release();  // what the forwarder wrote before its live phase is out
    while (lane->take(kForwardBatch, batch)) {
        if (auto& carry = batch.carry) {
            const auto rest = std::string_view(*carry->item.frame).substr(carry->offset);
            auto sent = carry->hold ? writer.finish_encoded(std::move(carry->hold), rest) : writer.send_encoded(rest);
            if (!sent.ok()) return false;
            written(carry->item);
        }
        if (!batch.items.empty()) {
            frames.clear();
            for (const auto& item : batch.items) frames.push_back(*item.frame);
            size_t whole = 0;
            auto sent = writer.send_encoded_all(frames, &whole);
            for (size_t i = 0; i < whole; ++i) written(batch.items[i]);
            if (!sent.ok()) return false;
        }
        // Nothing written stays held while the lane is waited on.
        batch.carry.reset();
        batch.items.clear();
        lane->release();
    }
    return true;
}

// A controller replaced before its backlog was out writes none of its live output, which
// would follow the last replayed frame with a gap, but the notices in its lane still go out
// after what of the backlog it got: a brain whose control was taken is told so. Its lane is
// closed by then (a new controller closes the old one's first), so nothing is waited for.
void forward_notices(LaneReceiver& lane, ConnWriter& writer) {
    Lane::Batch batch;
    lane->release();
    while (lane->take(kForwardBatch, batch)) {
        for (const auto& item : batch.items)
            if (!item.seq && !writer.send_encoded(*item.frame).ok()) return;
        lane->release();
    }
}

}  // namespace

void controller_forwarder(uint64_t session_id, ConnWriterPtr writer, std::vector<RingEntry> backlog,
                          LaneReceiver queue, ForwarderGeneration generation, ResumeMark resume, FarewellPtr farewell) {
    auto current = [&] { return generation.counter->load(std::memory_order_acquire) == generation.serves; };
    std::string frame;  // one buffer for the whole backlog
    for (auto& e : backlog) {
        codec::output_frame_into(frame, session_id, e.seq, *e.bytes);
        e.bytes.reset();
        auto r = writer->send_encoded_if(frame, current);
        if (!r.ok()) return;
        if (!*r) {  // replaced: no live phase
            forward_notices(queue, *writer);
            return;
        }
        advance_resume_seq_max(*resume.seq, e.seq);
    }
    backlog.clear();
    frame = std::string();
    bool ok = forward_lane(queue, *writer, [&](const LaneItem& item) {
        if (item.seq) advance_resume_seq(*resume.seq, *item.seq);
    });
    if (!ok) return;
    if (auto exit = farewell->get()) (void)writer->send_encoded(*exit);
}

void viewer_forwarder(uint64_t session_id, ConnWriterPtr writer, FramePtr size_frame, std::vector<RingEntry> snapshot,
                      LaneReceiver queue, std::shared_ptr<std::atomic<bool>> evicted, FarewellPtr farewell) {
    if (!writer->send_encoded(*size_frame).ok()) return;
    size_frame.reset();
    {
        std::string frame;  // one buffer for the whole snapshot
        for (auto& e : snapshot) {
            codec::output_frame_into(frame, session_id, e.seq, *e.bytes);
            e.bytes.reset();
            if (!writer->send_encoded(frame).ok()) return;
        }
    }
    snapshot.clear();
    if (!forward_lane(queue, *writer, [](const LaneItem&) {})) return;
    if (evicted->load(std::memory_order_acquire))
        (void)writer->send_encoded(codec::viewer_evicted_frame(session_id));
    else if (auto exit = farewell->get())
        (void)writer->send_encoded(*exit);
}

}  // namespace broker
