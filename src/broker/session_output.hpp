// A session's output state (`SessionOutput`): sequence numbers, the replay ring, the
// controller and the viewers with their lanes, attachment and resizing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/broker.hpp"
#include "broker/bufpool.hpp"
#include "broker/conn_writer.hpp"
#include "broker/direct_writes.hpp"
#include "broker/farewell.hpp"
#include "broker/info_publisher.hpp"
#include "broker/lane.hpp"
#include "broker/lockrank.hpp"
#include "broker/output_slabs.hpp"
#include "common/ranked.hpp"
#include "common/threads.hpp"
#include "common/tsa.hpp"
#include "wire/attach.hpp"
#include "wire/msg.hpp"

namespace broker {

using attach::AttachIntent;
using msg::SubscribeOutcome;

// The fixed settings of a session's output, taken from the broker's options.
struct OutputConfig {
    size_t ring_capacity = kRingCapacity;
    size_t controller_queue = kControllerQueue;
    size_t viewer_queue = kViewerQueue;
    size_t viewer_cap = kViewerCap;
    size_t max_viewers = 256;
    std::chrono::milliseconds controller_grace{5000};
    NowFn now;  // empty: Clock::now
    // Where info records are published; empty: no data home, nothing is published.
    std::optional<std::filesystem::path> owlery;
    // The session's publisher, shared with its input path; null: made from `owlery` and the
    // endpoint.
    PublisherPtr publisher;
};

struct ControllerEntry {
    LaneSender queue;
    ConnWriterPtr writer;
    std::optional<std::string> by;
    Clock::time_point last_ok;
    FarewellPtr farewell;
};

struct ViewerEntry {
    LaneSender queue;
    ConnWriterPtr writer;
    std::shared_ptr<std::atomic<bool>> evicted;
    FarewellPtr farewell;
};

// A session's output state. Every member function but `session_id` and `resume_seq` runs
// with `mu` held by the caller; the forwarders it starts never take `mu`.
class SessionOutput {
public:
    SessionOutput(uint64_t session_id, std::string endpoint, uint16_t rows, uint16_t cols, OutputConfig config);

    ranked::Mutex<LockRank::Output> mu;

    struct Published {
        bool drop_wanted = false;
        uint64_t generation = 0;
    };
    // Numbers the chunk, keeps it in the ring and offers its frame (encoded once) to every
    // subscriber without blocking; refusing viewers are evicted. Frames claimed on free lanes
    // are added to `direct`, for the caller to deliver once `mu` is let go.
    Published publish(std::string_view bytes, DirectWrites& direct) REQUIRES(mu);
    void drop_controller_if_generation(uint64_t generation) REQUIRES(mu);
    void drop_controller() REQUIRES(mu);
    // Stores the size and offers "size" to every viewer (refusing viewers are evicted).
    void set_size(uint16_t rows, uint16_t cols) REQUIRES(mu);

    // Errors (attach too): the start error of the subscriber's forwarder thread, an IoError
    // of the system's kind ("cannot start the ... thread: ..."); nothing changed then.
    Result<SubscribeOutcome, IoError> attach(const ConnWriterPtr& writer, uint64_t from_seq, AttachIntent intent,
                                             const std::optional<std::string>& by) REQUIRES(mu);
    Status<IoError> become_controller(const ConnWriterPtr& writer, std::optional<std::string> by, uint64_t from_seq)
        REQUIRES(mu);
    Status<IoError> attach_viewer(const ConnWriterPtr& writer, uint64_t from_seq) REQUIRES(mu);
    void detach(const ConnWriter* writer) REQUIRES(mu);

    // The controller's writer first, then every viewer's.
    std::vector<ConnWriterPtr> subscriber_writers() const REQUIRES(mu);

    // The end of the session's output, once the program has ended and its output has been
    // read to the end: every current subscriber is removed, and its forwarder writes `exit`
    // after everything already queued for it. Nothing is published into the info record.
    // From then on the state is finished and takes no subscribers.
    void finish(const FramePtr& exit) REQUIRES(mu);
    bool finished() const REQUIRES(mu) { return finished_; }
    std::optional<std::string> controller_by() const REQUIRES(mu);
    bool is_controller(const ConnWriter* writer) const REQUIRES(mu);
    // Moved by the controller's forwarder, which holds no lock.
    uint64_t resume_seq() const { return resume_->load(std::memory_order_acquire); }

    uint64_t next_seq() const REQUIRES(mu) { return next_seq_; }
    size_t viewer_count() const REQUIRES(mu) { return viewers_.size(); }
    const std::deque<RingEntry>& ring() const REQUIRES(mu) { return ring_; }
    uint16_t rows() const REQUIRES(mu) { return rows_; }
    uint16_t cols() const REQUIRES(mu) { return cols_; }
    uint64_t session_id() const { return session_id_; }

    // Hand the controller's `by` or the viewer count to the session's info publisher, which
    // writes it after the caller's locks are let go; they never wait for the store.
    void publish_driven_by() const REQUIRES(mu);
    void publish_viewer_count() const REQUIRES(mu);

private:
    // Error: the thread's start error.
    static Result<threads::Standby, IoError> reserve_controller_forwarder();
    // Replaces the controller; its forwarder runs on `forwarder`. Cannot fail.
    void install_controller(threads::Standby forwarder, const ConnWriterPtr& writer, std::optional<std::string> by,
                            uint64_t from_seq) REQUIRES(mu);
    Clock::time_point now() const { return config_.now ? config_.now() : Clock::now(); }
    std::vector<RingEntry> ring_from(uint64_t from_seq) const REQUIRES(mu);
    void offer_to_viewers(const FramePtr& frame, DirectWrites* direct) REQUIRES(mu);

    const uint64_t session_id_;
    const std::string endpoint_;
    uint16_t rows_ GUARDED_BY(mu);
    uint16_t cols_ GUARDED_BY(mu);
    const OutputConfig config_;
    uint64_t next_seq_ GUARDED_BY(mu) = 0;
    std::deque<RingEntry> ring_ GUARDED_BY(mu);
    std::map<uint64_t, ViewerEntry> viewers_ GUARDED_BY(mu);
    uint64_t next_viewer_id_ GUARDED_BY(mu) = 0;
    std::optional<ControllerEntry> controller_ GUARDED_BY(mu);
    // Shared with the forwarders, which read and move them without the lock.
    const std::shared_ptr<std::atomic<uint64_t>> generation_;
    const std::shared_ptr<std::atomic<uint64_t>> resume_;
    const PublisherPtr publisher_;
    bool finished_ GUARDED_BY(mu) = false;
    // The ring's chunks, one after another in slabs filled again once let go.
    OutputSlabs ring_store_ GUARDED_BY(mu);
    // Buffers of output frames, filled again once let go.
    const BufferPoolPtr frame_buffers_;
};
using OutputPtr = std::shared_ptr<SessionOutput>;

}  // namespace broker
