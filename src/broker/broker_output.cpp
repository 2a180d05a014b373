// Session output: numbering, the replay ring, fan-out to the controller and the viewers,
// attachment, resizing.
#include <limits>

#include <fmt/format.h>

#include "broker/broker_internal.hpp"
#include "common/errline.hpp"
#include "common/threads.hpp"
#include "store/info.hpp"

namespace broker {

namespace {
// While output streams, a sleeping forwarder is woken once this many frames wait for it (or
// when the output pauses): it then writes them together, and its brain wakes once for them.
constexpr size_t kWakeAt = 32;
// The most lanes the reader keeps owing a wake before it wakes them all.
constexpr size_t kMaxOwed = 64;
// Buffers kept for the next chunks: the ring lets go of one chunk for every chunk it takes,
// while frames come back from the forwarders a few batches at a time. At most 128 frame
// buffers of 11 KiB (about 1.4 MiB) wait in a session that streamed full chunks, beside a ring
// of up to 32 MiB.
constexpr size_t kChunkBuffersKept = 4;
constexpr size_t kFrameBuffersKept = 4 * kWakeAt;
}  // namespace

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
      chunk_buffers_(BufferPool::make(kChunkBuffersKept, reader::kChunkSize)),
      frame_buffers_(BufferPool::make(kFrameBuffersKept, codec::output_frame_room(reader::kChunkSize))) {}

// ---- InfoPublisher ----

PublisherPtr InfoPublisher::make(std::optional<std::filesystem::path> folder) {
    if (!folder) return nullptr;
    return std::make_shared<InfoPublisher>(std::move(*folder));
}

void InfoPublisher::driven_by(std::optional<std::string> by) {
    std::unique_lock l(mu_);
    driven_by_ = std::move(by);
    wake(l);
}

void InfoPublisher::viewer_count(uint32_t count) {
    std::unique_lock l(mu_);
    viewer_count_ = count;
    wake(l);
}

void InfoPublisher::input_backpressure(bool on) {
    std::unique_lock l(mu_);
    backpressure_ = on;
    wake(l);
}

void InfoPublisher::wake(std::unique_lock<ranked::Mutex<LockRank::Publisher>>&) {
    if (running_) return;  // the running writer takes the new value before it ends
    // Without a thread the values stay pending for the next change to write.
    running_ = threads::start_detached("info publisher", [self = shared_from_this()] { self->run(); }).ok();
}

void InfoPublisher::run() {
    for (;;) {
        std::optional<std::optional<std::string>> by;
        std::optional<uint32_t> viewers;
        std::optional<bool> backpressure;
        {
            std::lock_guard l(mu_);
            by.swap(driven_by_);
            viewers.swap(viewer_count_);
            backpressure.swap(backpressure_);
            if (!by && !viewers && !backpressure) {
                running_ = false;
                return;
            }
        }
        if (by) (void)info::set_driven_by(folder_, std::move(*by));
        if (viewers) (void)info::set_viewer_count(folder_, *viewers);
        if (backpressure) (void)info::set_input_backpressure(folder_, *backpressure);
    }
}

// ---- SessionOutput ----

void SessionOutput::publish_driven_by() const {
    if (publisher_) publisher_->driven_by(controller_by());
}

void SessionOutput::publish_viewer_count() const {
    if (publisher_) publisher_->viewer_count(static_cast<uint32_t>(viewers_.size()));
}

std::vector<RingEntry> SessionOutput::ring_from(uint64_t from_seq) const {
    std::vector<RingEntry> out;
    for (const auto& e : ring_)
        if (e.seq >= from_seq) out.push_back(e);
    return out;
}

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
        it->second.evicted->store(true, std::memory_order_release);
        viewers_.erase(it);  // closes its queue: the forwarder drains it, then says "viewer_evicted"
    }
    publish_viewer_count();
}

SessionOutput::Published SessionOutput::publish(std::string_view bytes, DirectWrites& direct) {
    if (next_seq_ == std::numeric_limits<uint64_t>::max()) fatal("session output seq overflow");
    const uint64_t seq = next_seq_++;
    // The ring's own copy, in the buffer of a chunk the ring has let go when nothing else holds
    // it any more (a backlog being written may).
    auto kept = chunk_buffers_->copy_of(bytes);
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
            result.drop_wanted = true;
        } else {
            auto idle = now_t > controller_->last_ok ? now_t - controller_->last_ok : Clock::duration::zero();
            result.drop_wanted = idle >= config_.controller_grace;
        }
    }
    if (!viewers_.empty()) offer_to_viewers(frame, &direct);
    return result;
}

bool DirectWrites::took(Lane::Offer offered, const std::shared_ptr<Lane>& lane, const ConnWriterPtr& writer,
                        const std::shared_ptr<std::atomic<uint64_t>>& resume, LaneItem item) {
    switch (offered) {
        case Lane::Offer::Claimed:
            add(lane, writer, resume, std::move(item));
            return true;
        case Lane::Offer::Deferred:
            owe_wake(lane);
            return true;
        case Lane::Offer::Queued:
            return true;
        case Lane::Offer::Full:
        case Lane::Offer::Closed:
            break;
    }
    return false;
}

void DirectWrites::add(const std::shared_ptr<Lane>& lane, const ConnWriterPtr& writer,
                       const std::shared_ptr<std::atomic<uint64_t>>& resume, LaneItem item) {
    for (auto& c : lanes_) {
        if (c.lane == lane) {
            c.items.push_back(std::move(item));
            return;
        }
    }
    lanes_.push_back(Claimed{lane, writer, resume, {}});
    lanes_.back().items.push_back(std::move(item));
}

void DirectWrites::deliver() {
    for (auto& c : lanes_) {
        frames_.clear();
        for (const auto& item : c.items) frames_.push_back(*item.frame);
        auto now = c.writer->send_encoded_now(frames_);
        if (now.failed) {
            // The connection is closed; the lane's forwarder finds that on its next write.
            c.lane->direct_done();
            continue;
        }
        if (c.resume)
            for (size_t i = 0; i < now.whole; ++i)
                if (c.items[i].seq) advance_resume_seq(*c.resume, *c.items[i].seq);
        if (now.whole == c.items.size()) {
            c.lane->direct_done();
            continue;
        }
        std::optional<outbox::Carry<LaneItem, ConnWriter::Hold>> carry;
        carry.emplace(outbox::Carry<LaneItem, ConnWriter::Hold>{std::move(c.items[now.whole]), now.begun, std::move(now.hold)});
        std::vector<LaneItem> rest(std::make_move_iterator(c.items.begin() + static_cast<ptrdiff_t>(now.whole) + 1),
                                   std::make_move_iterator(c.items.end()));
        c.lane->hand_over(std::move(carry), std::move(rest));
    }
    lanes_.clear();
}

void on_pty_output(const OutputPtr& output, std::string_view bytes) {
    DirectWrites direct;
    on_pty_output(output, bytes, direct);
    direct.idle();
}

void DirectWrites::next_chunk() {
    // More output came at once. The first chunk after a pause is written from here all the
    // same: a program's answer to input often comes as two chunks (the terminal's echo, then
    // the program's own), and the brain waiting for it gets both a thread switch sooner. In a
    // stream, what was claimed goes to the forwarders, whose threads keep it flowing while
    // this one reads on.
    if (++chunks_ <= 2) {
        deliver();
        return;
    }
    for (auto& c : lanes_) {
        c.lane->hand_over(std::nullopt, std::move(c.items), false);
        owe_wake(c.lane);
    }
    lanes_.clear();
}

void DirectWrites::owe_wake(const std::shared_ptr<Lane>& lane) {
    // Once per lane: output that never pauses owes the same lanes a wake again and again.
    for (const auto& s : sleepers_)
        if (s == lane) return;
    // Lanes of subscribers that came and went while output never paused: an early wake costs
    // nothing but a wake-up, and keeps the list (and the lanes it holds) bounded.
    if (sleepers_.size() >= kMaxOwed) {
        for (auto& s : sleepers_) s->wake();
        sleepers_.clear();
    }
    sleepers_.push_back(lane);
}

void DirectWrites::idle() {
    deliver();
    for (auto& lane : sleepers_) lane->wake();
    sleepers_.clear();
    chunks_ = 0;
}

void on_pty_output(const OutputPtr& output, std::string_view bytes, DirectWrites& direct) {
    direct.next_chunk();
    SessionOutput::Published p;
    {
        std::lock_guard l(output->mu);
        p = output->publish(bytes, direct);
    }
    if (p.drop_wanted) {
        std::lock_guard l(output->mu);
        output->drop_controller_if_generation(p.generation);
    }
}

void SessionOutput::drop_controller_if_generation(uint64_t generation) {
    if (generation_->load(std::memory_order_acquire) == generation) drop_controller();
}

void SessionOutput::drop_controller() {
    if (!controller_) return;
    controller_.reset();
    publish_driven_by();
}

void SessionOutput::set_size(uint16_t rows, uint16_t cols) {
    rows_ = rows;
    cols_ = cols;
    if (viewers_.empty()) return;
    offer_to_viewers(std::make_shared<const std::string>(codec::size_frame(session_id_, rows, cols)), nullptr);
}

void SessionOutput::finish(const FramePtr& exit) {
    finished_ = true;
    if (controller_) {
        controller_->farewell->set(exit);
        controller_.reset();  // closes its queue: the forwarder drains it, then writes the exit
    }
    for (auto& [vid, v] : viewers_) v.farewell->set(exit);
    viewers_.clear();
}

std::vector<ConnWriterPtr> SessionOutput::subscriber_writers() const {
    std::vector<ConnWriterPtr> out;
    if (controller_) out.push_back(controller_->writer);
    for (const auto& [vid, v] : viewers_) out.push_back(v.writer);
    return out;
}

std::optional<std::string> SessionOutput::controller_by() const {
    if (!controller_) return std::nullopt;
    return controller_->by;
}

bool SessionOutput::is_controller(const ConnWriter* writer) const {
    return controller_ && controller_->writer.get() == writer;
}

Result<SubscribeOutcome, IoError> SessionOutput::attach(const ConnWriterPtr& writer, uint64_t from_seq,
                                                       AttachIntent intent, const std::optional<std::string>& by) {
    auto cap_reached = [] { return SubscribeOutcome::busy_controlled("viewer cap reached"); };
    if (intent == AttachIntent::Viewer) {
        if (viewers_.size() >= config_.viewer_cap) return cap_reached();
        ORVO_TRY(attach_viewer(writer, from_seq));
        publish_viewer_count();
        return SubscribeOutcome::viewer();
    }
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
        install_controller(std::move(*forwarder), writer, by, from_seq);
        return SubscribeOutcome::took_control();
    }
    return SubscribeOutcome::busy_controlled(*controller_->by);
}

Result<threads::Standby, IoError> SessionOutput::reserve_controller_forwarder() {
    return threads::Standby::start("controller forwarder");
}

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
    auto backlog = ring_from(from_seq);
    auto [tx, rx] = outbox::make<LaneItem, ConnWriter::Hold>(config_.controller_queue);
    auto farewell = std::make_shared<Farewell>(writer->owe());
    std::move(forwarder).run([id = session_id_, writer, backlog = std::move(backlog), rx = std::move(rx), g,
                              resume = resume_, generation = generation_, farewell]() mutable {
        controller_forwarder(id, std::move(writer), std::move(backlog), std::move(rx),
                             ForwarderGeneration{g, std::move(generation)}, ResumeMark{std::move(resume)},
                             std::move(farewell));
    });
    controller_.emplace(ControllerEntry{std::move(tx), writer, std::move(by), now(), std::move(farewell)});
    publish_driven_by();
}

Status<IoError> SessionOutput::attach_viewer(const ConnWriterPtr& writer, uint64_t from_seq) {
    if (next_viewer_id_ == std::numeric_limits<uint64_t>::max()) fatal("viewer id overflow");
    auto size_frame = std::make_shared<const std::string>(codec::size_frame(session_id_, rows_, cols_));
    auto [tx, rx] = outbox::make<LaneItem, ConnWriter::Hold>(config_.viewer_queue);
    auto evicted = std::make_shared<std::atomic<bool>>(false);
    auto farewell = std::make_shared<Farewell>(writer->owe());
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

void SessionOutput::detach(const ConnWriter* writer) {
    if (controller_ && controller_->writer.get() == writer) drop_controller();
    size_t before = viewers_.size();
    std::erase_if(viewers_, [&](const auto& kv) { return kv.second.writer.get() == writer; });
    if (viewers_.size() != before) publish_viewer_count();
}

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

HandlerResult handle_resize(Conn& conn, msg::ResizeReq req, const HostedSession& row) {
    const auto& pty = row.pty;
    const auto& out = row.output;
    {
        std::lock_guard l(out->mu);
        if (!out->is_controller(conn.writer.get()))
            return err(std::string("resize is controller-exclusive: only the interactive controller may resize"));
    }
    auto r = pty->resize(pty::pty_size(req.rows, req.cols));
    if (!r.ok()) return err(fmt::format("resize failed: {}", r.error().to_string()));
    std::lock_guard l(out->mu);
    out->set_size(req.rows, req.cols);
    return Unit{};
}

HandlerResult handle_subscribe(Conn& conn, msg::SubscribeReq req, const HostedSession& row) {
    const auto& out = row.output;
    SubscribeOutcome outcome;
    {
        std::lock_guard l(out->mu);
        // The program ended after the lookup, and its subscribers have had their "exit": the
        // session is over, as it is for a subscription that comes a moment later.
        if (out->finished()) return err(fmt::format("no such session {}", req.session_id));
        auto attached = out->attach(conn.writer, req.from_seq, req.intent, req.by);
        if (!attached.ok()) return err(fmt::format("subscribe failed: {}", attached.error().message));
        outcome = std::move(attached).value();
    }
    send_envelope(*conn.writer, msg::subscribed_envelope(req.session_id, outcome));
    conn.remember_session(req.session_id);
    return Unit{};
}

HandlerResult handle_unsubscribe(Conn& conn, msg::UnsubscribeReq req) {
    OutputPtr out;
    {
        auto& table = conn.broker->sessions();
        std::lock_guard l(table.mu);
        out = table.subscribed_output(req.session_id);
        if (!out) {
            errline::write_line(fmt::format("DBG unsubscribe: no session {}", req.session_id));
            return Unit{};
        }
    }
    std::lock_guard l(out->mu);
    out->detach(conn.writer.get());
    return Unit{};
}

}  // namespace broker
