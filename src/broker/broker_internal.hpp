// The broker's inner parts, shared by its source files and its unit tests: a session's output
// state with its replay ring and subscribers, its input path, the session table, and the
// request handlers of the dispatch table.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "broker/broker.hpp"
#include "broker/bufpool.hpp"
#include "broker/outbox.hpp"
#include "common/channel.hpp"
#include "common/ioerr.hpp"
#include "common/jsonrec.hpp"
#include "common/threads.hpp"
#include "term/pty.hpp"
#include "term/reader.hpp"
#include "wire/attach.hpp"
#include "wire/msg.hpp"

namespace translation {
class Translation;
}

namespace broker {

using attach::AttachIntent;
using msg::SubscribeOutcome;

// One encoded frame, shared by every subscriber it goes to.
using FramePtr = std::shared_ptr<const std::string>;
// One chunk of output as the ring keeps it.
using BytesPtr = std::shared_ptr<const std::string>;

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

// Writes a session's three info keys (driven_by, viewer_count, input_backpressure) on a
// thread of its own, so that no broker lock is ever held while the store waits for the
// record's lock file, which any outside process may hold. Callers, locks held or not, only
// record the newest value of a key; the writer thread, started when there is something to
// write and none runs, writes whatever is newest when it gets to it, one update at a time,
// and ends when nothing is left. Values superseded before they were written are never
// written. Failed writes are ignored.
class InfoPublisher : public std::enable_shared_from_this<InfoPublisher> {
public:
    // Null when `folder` is none: a session without an info folder publishes nothing.
    static std::shared_ptr<InfoPublisher> make(std::optional<std::filesystem::path> folder);
    explicit InfoPublisher(std::filesystem::path folder) : folder_(std::move(folder)) {}

    void driven_by(std::optional<std::string> by);
    void viewer_count(uint32_t count);
    void input_backpressure(bool on);

private:
    void wake(std::unique_lock<ranked::Mutex<LockRank::Publisher>>& held);
    void run();

    const std::filesystem::path folder_;
    // A leaf lock: held only to record or take values, never during file work.
    ranked::Mutex<LockRank::Publisher> mu_;
    std::optional<std::optional<std::string>> driven_by_;
    std::optional<uint32_t> viewer_count_;
    std::optional<bool> backpressure_;
    bool running_ = false;
};
using PublisherPtr = std::shared_ptr<InfoPublisher>;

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
    FramePtr frame;
    std::unique_ptr<ConnWriter::Owed> owed;

    void set(FramePtr f) {
        std::lock_guard l(mu);
        frame = std::move(f);
    }
    FramePtr get() {
        std::lock_guard l(mu);
        return frame;
    }
};
using FarewellPtr = std::shared_ptr<Farewell>;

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

// A session's output state. Every member function runs with `mu` held by the caller; the
// forwarders it starts never take `mu`.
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
    Published publish(std::string_view bytes, DirectWrites& direct);
    void drop_controller_if_generation(uint64_t generation);
    void drop_controller();
    // Stores the size and offers "size" to every viewer (refusing viewers are evicted).
    void set_size(uint16_t rows, uint16_t cols);

    // Error, for attach too: the start error of the subscriber's forwarder thread; nothing
    // changed then.
    Result<SubscribeOutcome, IoError> attach(const ConnWriterPtr& writer, uint64_t from_seq, AttachIntent intent,
                                             const std::optional<std::string>& by);
    Status<IoError> become_controller(const ConnWriterPtr& writer, std::optional<std::string> by, uint64_t from_seq);
    Status<IoError> attach_viewer(const ConnWriterPtr& writer, uint64_t from_seq);
    void detach(const ConnWriter* writer);

    // The controller's writer first, then every viewer's.
    std::vector<ConnWriterPtr> subscriber_writers() const;

    // The end of the session's output, once the program has ended and its output has been
    // read to the end: every current subscriber is removed, and its forwarder writes `exit`
    // after everything already queued for it. Nothing is published into the info record.
    // From then on the state is finished and takes no subscribers.
    void finish(const FramePtr& exit);
    bool finished() const { return finished_; }
    std::optional<std::string> controller_by() const;
    bool is_controller(const ConnWriter* writer) const;
    uint64_t resume_seq() const { return resume_->load(std::memory_order_acquire); }

    uint64_t next_seq() const { return next_seq_; }
    size_t viewer_count() const { return viewers_.size(); }
    const std::deque<RingEntry>& ring() const { return ring_; }
    uint16_t rows() const { return rows_; }
    uint16_t cols() const { return cols_; }
    uint64_t session_id() const { return session_id_; }

    // Hand the controller's `by` or the viewer count to the session's info publisher, which
    // writes it after the caller's locks are let go; they never wait for the store.
    void publish_driven_by() const;
    void publish_viewer_count() const;

private:
    static Result<threads::Standby, IoError> reserve_controller_forwarder();
    // Replaces the controller; its forwarder runs on `forwarder`. Cannot fail.
    void install_controller(threads::Standby forwarder, const ConnWriterPtr& writer, std::optional<std::string> by,
                            uint64_t from_seq);
    Clock::time_point now() const { return config_.now ? config_.now() : Clock::now(); }
    std::vector<RingEntry> ring_from(uint64_t from_seq) const;
    void offer_to_viewers(const FramePtr& frame, DirectWrites* direct);

    const uint64_t session_id_;
    const std::string endpoint_;
    uint16_t rows_;
    uint16_t cols_;
    const OutputConfig config_;
    uint64_t next_seq_ = 0;
    std::deque<RingEntry> ring_;
    std::map<uint64_t, ViewerEntry> viewers_;
    uint64_t next_viewer_id_ = 0;
    std::optional<ControllerEntry> controller_;
    std::shared_ptr<std::atomic<uint64_t>> generation_;
    std::shared_ptr<std::atomic<uint64_t>> resume_;
    const PublisherPtr publisher_;
    bool finished_ = false;
    // Buffers of the ring's chunks and of output frames, filled again once let go.
    const BufferPoolPtr chunk_buffers_;
    const BufferPoolPtr frame_buffers_;
};
using OutputPtr = std::shared_ptr<SessionOutput>;

// The output sink of the reader thread: frames claimed for the chunk before are passed on to
// the forwarders, then publish, then the deferred controller drop. Frames claimed for this
// chunk are left in `direct`, which the reader delivers when no more output is ready (or as
// it ends).
void on_pty_output(const OutputPtr& output, std::string_view bytes, DirectWrites& direct);
// As above, delivering at once.
void on_pty_output(const OutputPtr& output, std::string_view bytes);

// A session's output as the reader thread's sink: each chunk is published, and the frames it
// claims are written at the reader's next pause (or with the chunks after it).
class OutputFeed final : public reader::HoldingSink {
public:
    explicit OutputFeed(OutputPtr output) : output_(std::move(output)) {}
    void chunk(std::string_view bytes) override { on_pty_output(output_, bytes, direct_); }
    void idle() override { direct_.idle(); }

private:
    const OutputPtr output_;
    DirectWrites direct_;
};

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

// The frame bytes of an envelope; fatal when it cannot be encoded (the broker's own events
// are far below the frame limit).
FramePtr encode_shared(const Envelope& env);

// The order of a session's terminal input, which two threads write: the input writer thread,
// with the items it takes from the queue, and a caller's thread, with input that finds nothing
// queued and nobody writing (the direct path). The lane owns what keeps them in order: the
// write lock, the count of items queued or being written (a direct write never passes input
// taken before it), and the rest of a direct write the terminal had no room for, written
// before anything queued after it. It also counts the items and bytes held against the
// queue's bounds. Every input byte reaches the terminal through `apply`.
// The bounds of a session's input queue, each of a type of its own so that the two cannot be
// swapped: items (places held for held-back input included), and their bytes.
struct InputDepth {
    size_t items = 0;
};
struct InputMaxBytes {
    size_t bytes = 0;
};

class InputLane {
public:
    InputLane(std::shared_ptr<pty::PtySession> pty, InputDepth depth, InputMaxBytes max_bytes)
        : pty_(std::move(pty)), depth_(depth.items), max_bytes_(max_bytes.bytes) {}

    enum class Room { Taken, FullDepth, FullBytes };

    // One item counted against the bounds and as unwritten, to be queued by `queue`, which
    // consumes it; dropped unqueued, it gives its count back. Only the lane makes one, so no
    // item reaches the queue uncounted or counted the wrong way.
    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept : lane_(std::exchange(other.lane_, nullptr)), bytes_(other.bytes_) {}
        Ticket& operator=(Ticket&&) = delete;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() {
            if (lane_) lane_->give_back(bytes_);
        }

    private:
        friend class InputLane;
        Ticket(InputLane* lane, size_t bytes) : lane_(lane), bytes_(bytes) {}
        InputLane* lane_;
        size_t bytes_;
    };
    // A ticket, or the bound that refused the item (nothing counted).
    struct Reserved {
        Room room;
        std::optional<Ticket> ticket;
    };

    // Counts an item of `n` bytes about to be queued: it counts as unwritten at once, so a
    // direct write that looks after this one waits its turn. A single item larger than the
    // byte bound is taken when nothing else waits.
    Reserved reserve_item(size_t n);
    // Counts `n` held-back bytes and, with `new_item`, the place of the item they start; as
    // reserve_item otherwise. Held-back bytes are not unwritten until `take_held` (a direct
    // write is not kept waiting by input that is still held).
    Room reserve_held(size_t n, bool new_item);
    // The ticket of held-back bytes about to be queued: `n`, all the bytes held in the place
    // that reserve_held counted. None when no held place is counted.
    std::optional<Ticket> take_held(size_t n);
    // Queues the item of `ticket` (its `bytes`). False once the writer thread has ended: the
    // ticket's count is given back.
    bool queue(Ticket ticket, channel::Sender<std::string>& queue, std::string bytes);

    // Who applies an item: the writer thread, with an item it took from the queue (it waits
    // for the lock and for the terminal), or a caller's thread, directly (it never waits).
    enum class By { Writer, Caller };
    enum class Applied {
        // Written, or lost to a failed write (that item only, some bytes may have gone out).
        Written,
        // By::Caller only: nothing written; someone writes, input taken before it still waits,
        // or the terminal had no room at all, so the queue must take it to keep the order.
        Queue,
        // By::Caller only: written in part; the rest is first in line, counted as one queued
        // item, and the writer thread must be woken for it (`queue` an empty item with `rest`).
        Rest,
    };
    // Writes one input item to the terminal under the write lock, after what is left of a
    // direct write before it. With Rest, `rest` receives the ticket of the wake-up item.
    Applied apply(By by, std::string_view bytes, std::optional<Ticket>& rest);

    // Items queued and not yet taken by the writer thread, and their bytes; what is held for
    // held-back input included.
    size_t queued_items() const { return queued_items_.load(std::memory_order_acquire); }
    size_t queued_bytes() const { return queued_bytes_.load(std::memory_order_acquire); }
    size_t depth() const { return depth_; }
    size_t max_bytes() const { return max_bytes_; }

private:
    // Counts `n` bytes and, with `new_item`, one place against the bounds; nothing is counted
    // unless Taken.
    Room count(size_t n, bool new_item);
    void give_back(size_t n);

    const std::shared_ptr<pty::PtySession> pty_;
    const size_t depth_;
    const size_t max_bytes_;
    // Whoever writes to the terminal holds it.
    ranked::Mutex<LockRank::InputLane> write_mu_;
    std::string front_;  // under write_mu_
    std::atomic<size_t> unwritten_{0};
    // Items in the queue not yet taken by the writer, and places held for held-back input.
    std::atomic<size_t> queued_items_{0};
    std::atomic<size_t> queued_bytes_{0};
    // Places counted for held-back input and not yet taken to be queued.
    std::atomic<size_t> held_places_{0};
};

// A session's input path: a bounded queue of byte items drained into the terminal by a
// writer thread of its own. Input that finds nothing queued and nobody writing goes to the
// terminal at once from the caller's thread, as far as the terminal takes it without waiting;
// the rest is queued first in line.
class PtyInput {
public:
    // Creates the queue and starts the writer thread. Back-pressure changes go to
    // `publisher` (null: not published). Error: the thread's start error ("input writer").
    static Result<std::shared_ptr<PtyInput>, IoError> start(std::shared_ptr<pty::PtySession> pty, std::string endpoint,
                                           size_t depth, size_t max_bytes, PublisherPtr publisher);

    enum class Outcome { Queued, FullDepth, FullBytes, Closed };
    // Never blocks. FullDepth, FullBytes: the queue holds `depth` items (places held for
    // held-back input included), or the bytes would pass `max_bytes` (held-back bytes
    // included); back-pressure is raised (and published when it changes). Closed: the writer
    // thread has ended, or the program has ended (`end`). The bytes are dropped unless queued.
    Outcome try_enqueue(std::string bytes);
    // try_enqueue, true when queued.
    bool enqueue(std::string bytes) { return try_enqueue(std::move(bytes)) == Outcome::Queued; }

    // Raw input held back while a text is typed counts against the queue's bounds from the
    // moment it is held, so that releasing it later can never find the queue full: `n` more
    // bytes are counted, and a place in the queue is held when they start a new item
    // (`starts_item`: the held-back buffer was empty). Queued when counted; FullDepth or
    // FullBytes as for try_enqueue, with nothing counted. Never blocks.
    Outcome hold(size_t n, bool starts_item);
    // Queues held-back bytes as one item, in the place and within the bytes counted when
    // they were held: never refused for the bounds. False only once the writer thread has
    // ended.
    bool release_held(std::string bytes);
    // What a brain is told of input that was not queued: a full queue names the bound that
    // refused it.
    std::string refusal(Outcome outcome) const;
    void publish_backpressure(bool on) const;
    bool backpressure() const { return backpressure_.load(); }
    // Items queued and not yet taken by the writer thread, and their bytes; what is held for
    // held-back input included.
    size_t queued_items() const { return lane_->queued_items(); }
    size_t queued_bytes() const { return lane_->queued_bytes(); }

    // The program has ended: nothing is queued from now on, so no input is taken (and
    // acknowledged) for a program that can no longer read it.
    void end() { ended_.store(true, std::memory_order_release); }
    bool ended() const { return ended_.load(std::memory_order_acquire); }

    // `queue` has room for one item beyond the lane's depth (the direct path's wake-up item).
    PtyInput(channel::Sender<std::string> queue, std::string endpoint, PublisherPtr publisher,
             std::shared_ptr<InputLane> lane);

private:
    // The direct path: Queued when the bytes went to the terminal (or their rest was queued
    // first in line); none when the queue must take them.
    std::optional<Outcome> try_direct(const std::string& bytes);
    // Queued when the lane took the bytes into its count; else back-pressure is raised.
    Outcome counted(InputLane::Room room);
    void clear_backpressure();

    channel::Sender<std::string> queue_;
    const std::string endpoint_;
    std::atomic<bool> backpressure_{false};
    std::atomic<bool> ended_{false};
    const PublisherPtr publisher_;
    const std::shared_ptr<InputLane> lane_;
};
using InputPtr = std::shared_ptr<PtyInput>;

// A session's input op ids in the effects journal, forgotten when this goes.
struct SessionOpIds {
    SessionOpIds(std::shared_ptr<effect::EffectJournal> j, uint64_t id) : journal(std::move(j)), session_id(id) {}
    SessionOpIds(const SessionOpIds&) = delete;
    SessionOpIds& operator=(const SessionOpIds&) = delete;
    ~SessionOpIds();

    const std::shared_ptr<effect::EffectJournal> journal;
    const uint64_t session_id;
};

// One row of the session table.
struct HostedSession {
    std::shared_ptr<pty::PtySession> pty;
    InputPtr input;
    reader::ReaderHandle reader;
    OutputPtr output;
    std::string endpoint;
    std::shared_ptr<translation::Translation> translation;
    // Shared by the row and every copy a request works on: the session's op ids go once it
    // has left the table and no request for it is still running, so none is recorded after.
    std::shared_ptr<const SessionOpIds> op_ids;
};

struct SessionTable {
    ranked::Mutex<LockRank::Sessions> mu;
    std::map<uint64_t, HostedSession> rows;
    // The output of sessions whose program has ended and whose row is gone, until their
    // subscribers have been handed "exit": unsubscribing and a connection's clean-up still
    // detach from them, so a brain that leaves meanwhile is not told of an exit it left.
    std::map<uint64_t, OutputPtr> ending;

    // The output of a listed or ending session, null for neither; with `mu` held.
    OutputPtr subscribed_output(uint64_t id) const;
    // Places held for spawns in progress. Rows plus reserved places never pass the session
    // limit: a spawn reserves its place before it starts a child, and gives it back when it
    // fails or turns it into its row.
    size_t reserved = 0;
    // Sessions whose program has ended and whose row is gone, while their terminal and output
    // reader are still held (at most for the drain bound): they count against the limit too.
    size_t lingering = 0;
};

// A reserved place in the session table, given back when dropped unless taken by `enter`.
class SessionSlot {
public:
    // None when the rows and reserved places already reach `limit`.
    static std::optional<SessionSlot> reserve(std::shared_ptr<SessionTable> table, size_t limit);
    SessionSlot(SessionSlot&& o) noexcept : table_(std::move(o.table_)) {}
    SessionSlot& operator=(SessionSlot&&) = delete;
    ~SessionSlot();
    // Enters the row in the place of the reservation, under one hold of the table lock.
    void enter(uint64_t id, HostedSession row);

private:
    explicit SessionSlot(std::shared_ptr<SessionTable> table) : table_(std::move(table)) {}
    std::shared_ptr<SessionTable> table_;
};

// What a connection remembers for its clean-up. Sets, not lists: detaching twice is harmless,
// so keeping duplicates would only let a brain grow them without bound. Shared with the
// writer's failure path (under `mu`), so a brain whose write timed out loses its
// subscriptions at once rather than at its next request.
struct ConnState {
    ranked::Mutex<LockRank::Connection> mu;
    std::set<uint64_t> session_ids;
    std::set<uint64_t> stream_ids;
    bool presence = false;
    bool cleaned = false;
    // The connection's writer, for what its lanes still owe it.
    std::weak_ptr<ConnWriter> writer;
};

// What the connection bound knows of one live connection; shared by its thread and the
// accepting thread.
struct LiveConn {
    local_socket::Hangup hangup;
    std::shared_ptr<ConnState> state = std::make_shared<ConnState>();
    // When it last completed a request (at first: when it was accepted), on the broker's clock.
    std::atomic<Clock::rep> done{0};
    // When the next byte of the frame it reads is due by the pace, on the steady clock; 0 while
    // it reads no frame at a pace (between frames, waiting for room, before its hello).
    std::atomic<Clock::rep> due{0};
    // A request is being handled.
    std::atomic<bool> busy{false};
    // It was hung up to make room for another connection.
    std::atomic<bool> gave_way{false};

    void mark_done(Clock::time_point t) { done.store(t.time_since_epoch().count(), std::memory_order_release); }
    Clock::time_point last_done() const {
        return Clock::time_point(Clock::duration(done.load(std::memory_order_acquire)));
    }
    void set_due(std::optional<Clock::time_point> t) {
        due.store(t ? t->time_since_epoch().count() : 0, std::memory_order_release);
    }
    std::optional<Clock::time_point> next_due() const {
        const auto d = due.load(std::memory_order_acquire);
        if (d == 0) return std::nullopt;
        return Clock::time_point(Clock::duration(d));
    }
};

// Most stream subscriptions one connection may hold.
inline constexpr size_t kMaxStreamSubscriptions = 4096;
// Remembered session ids beyond which ids of sessions that have ended are forgotten.
inline constexpr size_t kPruneSessionIds = 4096;

// The connection a handler serves.
struct Conn {
    const Broker::Ptr& broker;
    const ConnWriterPtr& writer;
    ConnState& state;

    void remember_session(uint64_t id);
    // False when a new stream id would pass kMaxStreamSubscriptions.
    bool can_remember_stream(uint64_t id);
    void remember_stream(uint64_t id);
    void remember_presence();
};

// Detaches the connection from everything it subscribed to; runs once per connection.
void clean_up(const Broker::Ptr& broker, const ConnWriterPtr& writer, ConnState& state);

// A handler's result: success, or the error text the dispatcher sends as "error".
using HandlerResult = Status<std::string>;
// The envelope is the handler's: a request's long text may be moved out of it.
using Handler = std::function<HandlerResult(Conn& conn, Envelope& env)>;

struct DispatchEntry {
    std::string_view kind;
    // Reads the request record (and, for a session request, finds its row) before the
    // request's own handler runs; a refusal is the text the dispatcher answers.
    Handler handler;
};

// The dispatch table in the order kinds are compared.
const std::vector<DispatchEntry>& dispatch_table();
// Runs the handler of `env.kind`, or answers "unknown command kind {}". The handler may move
// texts out of `env`.
void dispatch(Conn& conn, Envelope& env);
// Dispatches a "pair-join" that `frames` has just handed out, so that its code is left
// nowhere in the broker's memory: the frame's bytes are overwritten in the read buffer before
// the join runs, the request's decoded texts once it is done.
void dispatch_pair_join(Conn& conn, codec::FrameReader& frames, Envelope& env);

// A request whose record carries its bytes as `data_b64`: the record, and those bytes decoded.
template <class Req>
struct WithBytes {
    Req req;
    std::string bytes;
};

// How a session request's row is found, under the session table lock; the handler runs on a
// copy of it, the table lock let go.
enum class RowRule {
    // Any row of the table.
    Listed,
    // A row whose program still takes input.
    TakesInput,
};

template <class Req>
using RequestHandler = HandlerResult (*)(Conn& conn, Req req);
template <class Req>
using SessionHandler = HandlerResult (*)(Conn& conn, Req req, const HostedSession& row);
// A handler that runs with the session table lock still held, so its row cannot leave the
// table meanwhile. It takes no other lock and writes to no brain: it is given no connection,
// since a reply could hold the table for a whole write time-out and stall every brain.
template <class Req>
using LockedHandler = HandlerResult (*)(Req req, const HostedSession& row);
using BareHandler = HandlerResult (*)(Conn& conn);

// The entry of a kind that never looks at its payload.
DispatchEntry entry(std::string_view kind, BareHandler handler);
// The entry of a request read as record Req (or WithBytes<record>); the handler gets the record.
template <class Req>
DispatchEntry entry(std::string_view kind, RequestHandler<Req> handler);
// The entry of a request naming a session by `session_id`: the record is read, then the row
// is found by `rule`, an id that names none answering "no such session {}".
template <class Req>
DispatchEntry session_entry(std::string_view kind, SessionHandler<Req> handler, RowRule rule = RowRule::Listed);
// As session_entry for any row, the handler run with the table lock held.
template <class Req>
DispatchEntry locked_session_entry(std::string_view kind, LockedHandler<Req> handler);

// The request handlers, one per kind of the dispatch table, by file: broker_session.cpp
// spawn and kill; broker_output.cpp subscribe, unsubscribe and resize; broker_input.cpp input
// and endpoint-input; broker_net.cpp the net-* kinds and pair-join (handed to the network
// host; "net disabled" without one); broker.cpp sessions and brain-restart. A refusal is
// returned as the text of the "error" the dispatcher answers.

// "spawn": starts the program in a new session, the caller its controller; "spawned".
HandlerResult handle_spawn(Conn& conn, msg::SpawnReq req);
// "subscribe": attaches the caller as controller or viewer by its intent; "subscribed".
HandlerResult handle_subscribe(Conn& conn, msg::SubscribeReq req, const HostedSession& row);
// "unsubscribe": detaches the caller from the session; no reply.
HandlerResult handle_unsubscribe(Conn& conn, msg::UnsubscribeReq req);
// "input": queues the bytes (exactly once per op id), held back while a text is typed;
// "applied" when asked.
HandlerResult handle_input(Conn& conn, WithBytes<msg::InputReq> req, const HostedSession& row);
// "resize": the controller alone resizes the terminal; viewers get "size"; no reply.
HandlerResult handle_resize(Conn& conn, msg::ResizeReq req, const HostedSession& row);
// "kill": kills the program's process group (run with the table held, so it gets no
// writer: see locked_session_entry); no reply.
HandlerResult handle_kill(msg::KillReq req, const HostedSession& row);
// "net-status": whether a network host runs, its node id, address and connection count;
// "net-status-reply".
HandlerResult handle_net_status(Conn& conn);
// "net-dial": dials a peer (once per op id); "net-dialed".
HandlerResult handle_net_dial(Conn& conn, msg::NetDialReq req);
// "net-dial-loopback": the network host's loopback entry, made at the first call; "net-dialed".
HandlerResult handle_net_dial_loopback(Conn& conn);
// "pair-join": joins a subnet with a code through the network host; "pair-joined".
HandlerResult handle_pair_join(Conn& conn, msg::PairJoinReq req);
// "net-stream-open": opens a stream on a connection (once per op id); "net-stream-opened".
HandlerResult handle_net_stream_open(Conn& conn, msg::NetStreamOpenReq req);
// "net-stream-send": sends bytes on a stream (once per op id); "net-sent" with an op id.
HandlerResult handle_net_stream_send(Conn& conn, WithBytes<msg::NetStreamSendReq> req);
// "net-streams": the open streams; "net-streams-reply".
HandlerResult handle_net_streams(Conn& conn);
// "sessions": every listed session with its resume mark and controller; "sessions-reply".
HandlerResult handle_sessions(Conn& conn);
// "endpoint-input": a text for the session of an endpoint, typed by its translation program
// or injected raw; "endpoint-injected".
HandlerResult handle_endpoint_input(Conn& conn, WithBytes<msg::EndpointInputReq> req);
// "net-stream-subscribe": the caller becomes a stream's one subscriber, from a mark on; no reply.
HandlerResult handle_net_stream_subscribe(Conn& conn, msg::NetStreamSubscribeReq req);
// "net-presence-subscribe": the caller becomes the one presence subscriber, from a mark on;
// no reply.
HandlerResult handle_net_presence_subscribe(Conn& conn, msg::NetPresenceSubscribeReq req);
// "brain-restart": sets the installed restart flag; "brain-restarted", honored or not.
HandlerResult handle_brain_restart(Conn& conn);

// The exit watcher's thread body. When the child has ended, the row leaves the table at once
// (the session is no longer listed, and input, kill, resize and subscriptions find no such
// session); once the reader has reached the end of the output (`output_done`, waited for at
// most `drain_bound`: a program the child left behind may hold the terminal open), the output
// is finished with the "exit" event, which each subscriber receives after its queued output.
// When the bound passed first, the session lets its terminal go (its process group hung up,
// the master closed, the reader ended). The session counts against the session limit until
// its reader has ended.
void exit_watcher(std::shared_ptr<pty::PtySession> pty, uint64_t session_id, OutputPtr output,
                  std::shared_ptr<SessionTable> table, std::shared_future<void> output_done,
                  std::chrono::milliseconds drain_bound);

// Reads a payload as record T; the error is the reader's text.
template <class T>
Result<T, std::string> read_payload(const Envelope& env) {
    return msg::read<T>(env.payload);
}

// Strict standard base64, decoded within the text's own buffer (the text is used up); the
// error says why a text was refused.
Result<std::string, std::string> decode_base64_field(std::string text);

namespace detail {

template <class Req>
struct Tag {};

// Why a request record that reads well is still refused as a bad payload; none for most.
template <class Req>
std::optional<std::string> refusal(const Req&) {
    return std::nullopt;
}
// A name longer than the broker keeps (kMaxEndpointBytes, kMaxByBytes).
std::optional<std::string> refusal(const msg::SpawnReq& r);
std::optional<std::string> refusal(const msg::SubscribeReq& r);

template <class Req>
Result<Req, std::string> read_request(std::string_view kind, const Envelope& env, Tag<Req>) {
    auto r = read_payload<Req>(env);
    if (!r.ok()) return err(fmt::format("bad {} payload: {}", kind, r.error()));
    if (auto why = refusal(*r)) return err(fmt::format("bad {} payload: {}", kind, *why));
    return std::move(r).value();
}

template <class Req>
Result<WithBytes<Req>, std::string> read_request(std::string_view kind, Envelope& env, Tag<WithBytes<Req>>) {
    // The text moves out of the payload rather than being copied into the record, which reads
    // an empty text in its place (a text still, so every refusal is the same), and is decoded
    // where it stands: the bytes of a long send take no buffer of their own.
    std::optional<std::string> text;
    if (env.payload.is_object())
        if (auto it = env.payload.find("data_b64"); it != env.payload.end() && it->is_string())
            text = std::exchange(it->template get_ref<std::string&>(), std::string());
    auto r = read_request(kind, env, Tag<Req>{});
    if (!r.ok()) return err(std::move(r).error());
    // A record read from an array holds its text itself.
    auto bytes = decode_base64_field(text ? std::move(*text) : std::move(r->data_b64));
    if (!bytes.ok()) return err(fmt::format("bad {} base64: {}", kind, bytes.error()));
    return WithBytes<Req>{std::move(r).value(), std::move(bytes).value()};
}

// Called on a request record after its handler has run (the record was moved from, but a
// short text leaves its bytes behind): a record holding a secret overwrites it.
template <class Req>
void forget(Req&) {}
void forget(msg::PairJoinReq& r);

template <class Req>
uint64_t session_id_of(const Req& r) {
    return r.session_id;
}
template <class Req>
uint64_t session_id_of(const WithBytes<Req>& r) {
    return r.req.session_id;
}

}  // namespace detail

template <class Req>
DispatchEntry entry(std::string_view kind, RequestHandler<Req> handler) {
    return {kind, [kind, handler](Conn& conn, Envelope& env) -> HandlerResult {
                auto req = detail::read_request(kind, env, detail::Tag<Req>{});
                if (!req.ok()) return err(std::move(req).error());
                auto done = handler(conn, std::move(req).value());
                detail::forget(req.value());
                return done;
            }};
}

namespace detail {

// Reads a session request and finds its row by `rule`, then calls `run(req, row, lock)` with
// the session table lock held in `lock`.
template <class Req, class Run>
HandlerResult with_row(std::string_view kind, Conn& conn, Envelope& env, RowRule rule, Run run) {
    auto req = read_request(kind, env, Tag<Req>{});
    if (!req.ok()) return err(std::move(req).error());
    const uint64_t id = session_id_of(*req);
    auto& table = conn.broker->sessions();
    std::unique_lock l(table.mu);
    auto it = table.rows.find(id);
    if (it == table.rows.end() || (rule == RowRule::TakesInput && it->second.input->ended()))
        return err(fmt::format("no such session {}", id));
    return run(std::move(req).value(), it->second, l);
}

}  // namespace detail

template <class Req>
DispatchEntry session_entry(std::string_view kind, SessionHandler<Req> handler, RowRule rule) {
    return {kind, [kind, handler, rule](Conn& conn, Envelope& env) -> HandlerResult {
                return detail::with_row<Req>(kind, conn, env, rule, [&](Req req, const HostedSession& found, auto& l) {
                    const HostedSession row = found;
                    l.unlock();
                    return handler(conn, std::move(req), row);
                });
            }};
}

template <class Req>
DispatchEntry locked_session_entry(std::string_view kind, LockedHandler<Req> handler) {
    return {kind, [kind, handler](Conn& conn, Envelope& env) -> HandlerResult {
                return detail::with_row<Req>(
                    kind, conn, env, RowRule::Listed,
                    [&](Req req, const HostedSession& row, auto&) { return handler(std::move(req), row); });
            }};
}

// The data home's "owlery" folder, none without a data home.
std::optional<std::filesystem::path> owlery_folder();
// The info folder of a session endpoint under `owlery`, none for an empty endpoint or a name
// that gives no folder.
std::optional<std::filesystem::path> session_folder(const std::optional<std::filesystem::path>& owlery,
                                                    std::string_view endpoint);

}  // namespace broker
