// A session's output: numbering, the replay ring, fan-out to the controller and the
// viewers, attachment, resizing.
#include "broker/session_output.hpp"

#include <limits>
#include <utility>

#include "broker/forwarders.hpp"
#include "common/result.hpp"
#include "term/reader.hpp"
#include "wire/codec.hpp"

namespace broker {

namespace {
// Frame buffers kept for the next chunks: frames come back from the forwarders a few batches
// at a time. At most 128 frame buffers of 11 KiB (about 1.4 MiB) wait in a session that
// streamed full chunks, beside a ring of up to 32 MiB.
constexpr size_t kFrameBuffersKept = 4 * kWakeAt;
}  // namespace

// Members are initialised in declaration order, so `endpoint_` and `config_` are ready when
// `publisher_` is made from them; the parameters have been moved from by then. `generation_`
// starts at 0, before any controller: the first one installed gets 1.
SessionOutput::SessionOutput(uint64_t session_id, std::string endpoint, uint16_t rows, uint16_t cols,
                             OutputConfig config)
    : session_id_(session_id),
      endpoint_(std::move(endpoint)),
      rows_(rows),
      cols_(cols),
      config_(std::move(config)),
      generation_(std::make_shared<std::atomic<uint64_t>>(0)),
      resume_(std::make_shared<std::atomic<uint64_t>>(0)),
      publisher_(config_.publisher ? config_.publisher
                                   : InfoPublisher::make(session_folder(config_.owlery, endpoint_))),
      frame_buffers_(BufferPool::make(kFrameBuffersKept, codec::output_frame_room(reader::kChunkSize))) {}

void SessionOutput::publish_driven_by() const {
    if (publisher_) publisher_->driven_by(controller_by());
}

void SessionOutput::publish_viewer_count() const {
    if (publisher_) publisher_->viewer_count(static_cast<uint32_t>(viewers_.size()));
}

// Chunks already pushed out of the ring are left out without a mark: with 8 to 10 kept, asking
// from 5 yields 8, 9 and 10, and asking from 11 yields nothing.
std::vector<RingEntry> SessionOutput::ring_from(uint64_t from_seq) const {
    std::vector<RingEntry> out;
    for (const auto& e : ring_)
        if (e.seq >= from_seq) out.push_back(e);
    return out;
}

// A viewer gets no grace period: one refusal evicts it. Refusing viewers are gathered first and
// erased after the loop, since erasing inside it would invalidate the iterator the loop stands on.
void SessionOutput::offer_to_viewers(const FramePtr& frame, DirectWrites* direct) {
    std::vector<uint64_t> refused;
    for (auto& [vid, v] : viewers_) {
        LaneItem item{frame, std::nullopt};
        // Without `direct` nothing is claimed or left asleep: the frame is queued or refused.
        auto offered = v.queue->offer(item, direct != nullptr, direct ? kWakeAt : 1);
        bool took = direct ? direct->took(offered, v.queue.shared(), v.writer, nullptr, std::move(item))
                           : offered == Lane::Offer::Queued;
        if (!took) refused.push_back(vid);
    }
    if (refused.empty()) return;
    for (uint64_t vid : refused) {
        auto it = viewers_.find(vid);
        // Set before the erase closes the queue, so that a forwarder that meets the closed queue
        // already finds the flag.
        it->second.evicted->store(true, std::memory_order_release);
        viewers_.erase(it);  // closes its queue: the forwarder drains it, then says "viewer_evicted"
    }
    publish_viewer_count();
}

// The chunk is numbered and kept before subscribers are looked at, so output that nobody reads now
// can still be replayed. The controller is not dropped here: the result carries the wish to drop
// it and the generation that wish is about, as `drop_controller_if_generation` needs them.
SessionOutput::Published SessionOutput::publish(std::string_view bytes, DirectWrites& direct) {
    if (next_seq_ == std::numeric_limits<uint64_t>::max()) fatal("session output seq overflow");
    const uint64_t seq = next_seq_++;
    // The ring's own copy, in the slab being filled (slabs come back once neither the ring nor
    // a backlog being written holds a chunk in them).
    auto kept = ring_store_.copy_of(bytes);
    // With a capacity of 3, keeping chunk 4 pushes out chunk 1 and leaves 2, 3 and 4.
    ring_.push_back(RingEntry{seq, kept});
    while (ring_.size() > config_.ring_capacity) ring_.pop_front();

    Published result;
    if (viewers_.empty() && !controller_) {
        result.generation = generation_->load(std::memory_order_acquire);
        return result;
    }
    // Encoded once: the controller and every viewer get the same bytes. The buffer is one no
    // lane, write or delivery holds any more.
    auto buf = frame_buffers_->take(codec::output_frame_room(bytes.size()));
    codec::output_frame_into(*buf, session_id_, seq, bytes);
    FramePtr frame = frame_buffers_->share(std::move(buf));

    const auto now_t = now();
    result.generation = generation_->load(std::memory_order_acquire);
    if (controller_) {
        LaneItem item{frame, seq};
        auto offered = controller_->queue->offer(item, true, kWakeAt);
        if (direct.took(offered, controller_->queue.shared(), controller_->writer, resume_, std::move(item))) {
            controller_->last_ok = now_t;
        } else if (offered == Lane::Offer::Closed) {
            // A closed lane gets no grace: the drop is asked for at once.
            result.drop_wanted = true;
        } else {
            // Grace counts from the last frame the lane took, not from the first refusal: with
            // 5000 ms and a last success at 10 s, a refusal at 12 s keeps the controller and one
            // at 15 s asks for the drop. A clock reading before `last_ok` counts as no idle time.
            auto idle = now_t > controller_->last_ok ? now_t - controller_->last_ok : Clock::duration::zero();
            result.drop_wanted = idle >= config_.controller_grace;
        }
    }
    if (!viewers_.empty()) offer_to_viewers(frame, &direct);
    return result;
}

// Keeps a late verdict from hitting a successor: if the verdict was for generation 3 and another
// controller has been installed since, the counter stands at 4 and nothing happens.
void SessionOutput::drop_controller_if_generation(uint64_t generation) {
    if (generation_->load(std::memory_order_acquire) == generation) drop_controller();
}

// `generation_` stays as it is, since only `install_controller` moves it; a second drop for the
// same generation finds no controller and publishes nothing.
void SessionOutput::drop_controller() {
    if (!controller_) return;
    controller_.reset();
    publish_driven_by();
}

// The size is stored even without viewers, because `attach_viewer` builds a new viewer's size
// frame from it.
void SessionOutput::set_size(uint16_t rows, uint16_t cols) {
    rows_ = rows;
    cols_ = cols;
    if (viewers_.empty()) return;
    offer_to_viewers(std::make_shared<const std::string>(codec::size_frame(session_id_, rows, cols)), nullptr);
}

void SessionOutput::finish(const FramePtr& exit) {
    finished_ = true;
    if (controller_) {
        // The exit is set before the queue closes; the other way round, the forwarder could drain
        // the queue and find no exit to write. The viewers below follow the same order.
        controller_->farewell->set(exit);
        controller_.reset();  // closes its queue: the forwarder drains it, then writes the exit
    }
    for (auto& [vid, v] : viewers_) v.farewell->set(exit);
    viewers_.clear();
}

// A connection with several subscriptions appears once for each of them.
std::vector<ConnWriterPtr> SessionOutput::subscriber_writers() const {
    std::vector<ConnWriterPtr> out;
    if (controller_) out.push_back(controller_->writer);
    for (const auto& [vid, v] : viewers_) out.push_back(v.writer);
    return out;
}

// Empty both without a controller and with one that gave no name, so it cannot tell whether the
// session is controlled.
std::optional<std::string> SessionOutput::controller_by() const {
    if (!controller_) return std::nullopt;
    return controller_->by;
}

bool SessionOutput::is_controller(const ConnWriter* writer) const {
    return controller_ && controller_->writer.get() == writer;
}

// The order of the cases matters, as each relies on those before it. With "a" in control, a caller
// named "a" replaces it, an unnamed one becomes a viewer, and "b" takes over only with `Take`,
// otherwise it is told that "a" is in control.
Result<SubscribeOutcome, IoError> SessionOutput::attach(const ConnWriterPtr& writer, uint64_t from_seq,
                                                       AttachIntent intent, const std::optional<std::string>& by) {
    auto cap_reached = [] { return SubscribeOutcome::busy_controlled("viewer cap reached"); };
    if (intent == AttachIntent::Viewer) {
        if (viewers_.size() >= config_.viewer_cap) return cap_reached();
        ORVO_TRY(attach_viewer(writer, from_seq));
        publish_viewer_count();
        return SubscribeOutcome::viewer();
    }
    // Two empty names compare equal, so an unnamed caller replaces an unnamed controller here.
    // Past this point a controller exists and its name differs from the caller's.
    if (!controller_ || by == controller_->by) {
        ORVO_TRY(become_controller(writer, by, from_seq));
        return SubscribeOutcome::controller();
    }
    if (!by) {
        // Past the viewer cap on purpose, but never past the hard bound.
        if (viewers_.size() >= config_.max_viewers) return cap_reached();
        ORVO_TRY(attach_viewer(writer, from_seq));
        publish_viewer_count();
        return SubscribeOutcome::viewer();
    }
    if (!controller_->by) {
        ORVO_TRY(become_controller(writer, by, from_seq));
        return SubscribeOutcome::controller();
    }
    if (intent == AttachIntent::Take) {
        // The thread first: a controller told it was displaced must be replaced.
        auto forwarder = reserve_controller_forwarder();
        if (!forwarder.ok()) return err(std::move(forwarder).error());
        (void)controller_->queue->offer(LaneItem{encode_shared(msg::displaced_envelope(session_id_, *by)), {}}, false);
        // Comes after the displaced notice is offered, because installing closes the old
        // controller's queue.
        install_controller(std::move(*forwarder), writer, by, from_seq);
        return SubscribeOutcome::took_control();
    }
    // Both names are set by now: the cases above returned for an unnamed caller and for an unnamed
    // controller.
    return SubscribeOutcome::busy_controlled(*controller_->by);
}

Result<threads::Standby, IoError> SessionOutput::reserve_controller_forwarder() {
    return threads::Standby::start("controller forwarder");
}

// A controller replaced this way gets no displaced notice; `attach` offers that itself when
// control is taken.
Status<IoError> SessionOutput::become_controller(const ConnWriterPtr& writer, std::optional<std::string> by,
                                                 uint64_t from_seq) {
    auto forwarder = reserve_controller_forwarder();
    if (!forwarder.ok()) return err(std::move(forwarder).error());
    install_controller(std::move(*forwarder), writer, std::move(by), from_seq);
    return Unit{};
}

void SessionOutput::install_controller(threads::Standby forwarder, const ConnWriterPtr& writer,
                                       std::optional<std::string> by, uint64_t from_seq) {
    controller_.reset();  // its queue closes; driven_by is republished below
    uint64_t prev = generation_->fetch_add(1, std::memory_order_acq_rel);
    if (prev == std::numeric_limits<uint64_t>::max()) fatal("controller generation overflow");
    const uint64_t g = prev + 1;
    // The backlog is copied and the new queue put in place under one hold of `mu`, so no chunk is
    // missed or sent twice: with 2 to 6 in the ring and `from_seq` 4, the backlog is 4, 5, 6 and
    // chunk 7 comes through the queue.
    auto backlog = ring_from(from_seq);
    auto [tx, rx] = outbox::make<LaneItem, ConnWriter::Hold>(config_.controller_queue);
    auto farewell = std::make_shared<Farewell>(writer->owe());
    std::move(forwarder).run([id = session_id_, writer, backlog = std::move(backlog), rx = std::move(rx), g,
                              resume = resume_, generation = generation_, farewell]() mutable {
        controller_forwarder(id, std::move(writer), std::move(backlog), std::move(rx),
                             ForwarderGeneration{g, std::move(generation)}, ResumeMark{std::move(resume)},
                             std::move(farewell));
    });
    // `last_ok` starts at the time of installation, so a new controller has the full grace period
    // before its first accepted frame.
    controller_.emplace(ControllerEntry{std::move(tx), writer, std::move(by), now(), std::move(farewell)});
    publish_driven_by();
}

Status<IoError> SessionOutput::attach_viewer(const ConnWriterPtr& writer, uint64_t from_seq) {
    if (next_viewer_id_ == std::numeric_limits<uint64_t>::max()) fatal("viewer id overflow");
    auto size_frame = std::make_shared<const std::string>(codec::size_frame(session_id_, rows_, cols_));
    auto [tx, rx] = outbox::make<LaneItem, ConnWriter::Hold>(config_.viewer_queue);
    auto evicted = std::make_shared<std::atomic<bool>>(false);
    auto farewell = std::make_shared<Farewell>(writer->owe());
    // The thread starts before the viewer is entered, so a failed start returns with no id used
    // and no entry to undo.
    ORVO_TRY(threads::start_detached("viewer forwarder", [writer, id = session_id_, size_frame = std::move(size_frame),
                                                          snapshot = ring_from(from_seq), rx = std::move(rx), evicted,
                                                          farewell]() mutable {
        viewer_forwarder(id, std::move(writer), std::move(size_frame), std::move(snapshot), std::move(rx),
                         std::move(evicted), std::move(farewell));
    }));
    const uint64_t vid = next_viewer_id_++;
    viewers_.emplace(vid, ViewerEntry{std::move(tx), writer, evicted, std::move(farewell)});
    return Unit{};
}

// Matches by connection, not by name, and removes both roles, including several viewers on one
// connection. No farewell is set here, unlike in `finish`.
void SessionOutput::detach(const ConnWriter* writer) {
    if (controller_ && controller_->writer.get() == writer) drop_controller();
    size_t before = viewers_.size();
    std::erase_if(viewers_, [&](const auto& kv) { return kv.second.writer.get() == writer; });
    if (viewers_.size() != before) publish_viewer_count();
}

}  // namespace broker
