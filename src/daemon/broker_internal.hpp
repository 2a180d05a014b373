// The broker's inner parts, shared by its source files and its unit tests: a session's output
// state with its replay ring and subscribers, its input path, the session table, and the
// request handlers of the dispatch table.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.hpp"
#include "common/ioerr.hpp"
#include "daemon/broker.hpp"
#include "daemon/msg.hpp"
#include "net/attach.hpp"
#include "term/pty.hpp"
#include "term/reader.hpp"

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

// What the controller's queue carries: an output frame with its seq, or a notice ("displaced").
struct ControllerItem {
    FramePtr frame;
    std::optional<uint64_t> seq;
};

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
};

struct ControllerEntry {
    channel::Sender<ControllerItem> queue;
    ConnWriterPtr writer;
    std::optional<std::string> by;
    Clock::time_point last_ok;
};

struct ViewerEntry {
    channel::Sender<FramePtr> queue;
    ConnWriterPtr writer;
    std::shared_ptr<std::atomic<bool>> evicted;
};

// A session's output state. Every member function runs with `mu` held by the caller; the
// forwarders it starts never take `mu`.
class SessionOutput {
public:
    SessionOutput(uint64_t session_id, std::string endpoint, uint16_t rows, uint16_t cols, OutputConfig config);

    std::mutex mu;

    struct Published {
        bool drop_wanted = false;
        uint64_t generation = 0;
    };
    // Numbers the chunk, keeps it in the ring and offers its frame (encoded once) to every
    // subscriber without blocking; refusing viewers are evicted.
    Published publish(std::string_view bytes);
    void drop_controller_if_generation(uint64_t generation);
    void drop_controller();
    // Stores the size and offers "size" to every viewer (refusing viewers are evicted).
    void set_size(uint16_t rows, uint16_t cols);

    SubscribeOutcome attach(const ConnWriterPtr& writer, uint64_t from_seq, AttachIntent intent,
                            const std::optional<std::string>& by);
    void become_controller(const ConnWriterPtr& writer, std::optional<std::string> by, uint64_t from_seq);
    void attach_viewer(const ConnWriterPtr& writer, uint64_t from_seq);
    void detach(const ConnWriter* writer);

    // The controller's writer first, then every viewer's.
    std::vector<ConnWriterPtr> subscriber_writers() const;
    std::optional<std::string> controller_by() const;
    bool is_controller(const ConnWriter* writer) const;
    uint64_t resume_seq() const { return resume_->load(std::memory_order_acquire); }

    // The exit event once the child has ended (set by the exit watcher), so a subscription
    // that arrives after the watcher collected its writers is still told.
    const std::optional<Envelope>& exit_event() const { return exit_; }
    void set_exit_event(Envelope e) { exit_ = std::move(e); }

    uint64_t next_seq() const { return next_seq_; }
    size_t viewer_count() const { return viewers_.size(); }
    const std::deque<RingEntry>& ring() const { return ring_; }
    uint16_t rows() const { return rows_; }
    uint16_t cols() const { return cols_; }
    uint64_t session_id() const { return session_id_; }

    void publish_driven_by() const;
    void publish_viewer_count() const;

private:
    Clock::time_point now() const { return config_.now ? config_.now() : Clock::now(); }
    std::vector<RingEntry> ring_from(uint64_t from_seq) const;
    void offer_to_viewers(const FramePtr& frame);
    std::optional<std::filesystem::path> info_folder() const;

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
    std::optional<Envelope> exit_;
};
using OutputPtr = std::shared_ptr<SessionOutput>;

// The output sink of the reader thread: publish, then the deferred controller drop.
void on_pty_output(const OutputPtr& output, std::string_view bytes);

// Thread bodies of the two forwarders.
void controller_forwarder(uint64_t session_id, ConnWriterPtr writer, std::vector<RingEntry> backlog,
                          channel::Receiver<ControllerItem> queue, uint64_t generation,
                          std::shared_ptr<std::atomic<uint64_t>> resume,
                          std::shared_ptr<std::atomic<uint64_t>> generation_counter);
void viewer_forwarder(ConnWriterPtr writer, uint64_t session_id, FramePtr size_frame,
                      std::vector<RingEntry> snapshot, channel::Receiver<FramePtr> queue,
                      std::shared_ptr<std::atomic<bool>> evicted);

void advance_resume_seq_max(std::atomic<uint64_t>& mark, uint64_t seq);
void advance_resume_seq(std::atomic<uint64_t>& mark, uint64_t seq);

// The frame bytes of an envelope; fatal when it cannot be encoded (the broker's own events
// are far below the frame limit).
FramePtr encode_shared(const Envelope& env);

// A session's input path: a bounded queue of byte items drained into the terminal by a
// writer thread of its own.
class PtyInput {
public:
    // Reads the queue depth, creates the queue and starts the writer thread.
    static std::shared_ptr<PtyInput> start(std::shared_ptr<pty::PtySession> pty, std::string endpoint,
                                           size_t depth, size_t max_bytes,
                                           std::optional<std::filesystem::path> owlery);

    enum class Outcome { Queued, Full, Closed };
    // Never blocks. Full: the queue holds `depth` items or `max_bytes` bytes; back-pressure is
    // raised (and published when it changes). Closed: the writer thread has ended. The bytes
    // are dropped unless queued.
    Outcome try_enqueue(std::string bytes);
    // try_enqueue, true when queued.
    bool enqueue(std::string bytes) { return try_enqueue(std::move(bytes)) == Outcome::Queued; }
    void publish_backpressure(bool on) const;
    bool backpressure() const { return backpressure_.load(); }
    size_t depth() const { return depth_; }

    PtyInput(channel::Sender<std::string> queue, std::string endpoint, size_t depth, size_t max_bytes,
             std::shared_ptr<std::atomic<size_t>> queued_bytes, std::optional<std::filesystem::path> owlery);

private:
    channel::Sender<std::string> queue_;
    const std::string endpoint_;
    const size_t depth_;
    const size_t max_bytes_;
    std::shared_ptr<std::atomic<size_t>> queued_bytes_;
    std::atomic<bool> backpressure_{false};
    const std::optional<std::filesystem::path> owlery_;
};
using InputPtr = std::shared_ptr<PtyInput>;

// One row of the session table.
struct HostedSession {
    std::shared_ptr<pty::PtySession> pty;
    InputPtr input;
    reader::ReaderHandle reader;
    OutputPtr output;
    std::string endpoint;
    std::shared_ptr<translation::Translation> translation;
};

struct SessionTable {
    std::mutex mu;
    std::map<uint64_t, HostedSession> rows;
};

// What a connection remembers for its clean-up. Sets, not lists: detaching twice is harmless,
// so keeping duplicates would only let a brain grow them without bound. Shared with the
// writer's failure path (under `mu`), so a brain whose write timed out loses its
// subscriptions at once rather than at its next request.
struct ConnState {
    std::mutex mu;
    std::set<uint64_t> session_ids;
    std::set<uint64_t> stream_ids;
    bool presence = false;
    bool cleaned = false;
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
using Handler = HandlerResult (*)(Conn& conn, const Envelope& env);

struct DispatchEntry {
    std::string_view kind;
    std::string_view payload_record;  // the request record read from the payload, or "" when ignored
    Handler handler;
};

// The dispatch table in the order kinds are compared.
const std::vector<DispatchEntry>& dispatch_table();
// Runs the handler of `env.kind`, or answers "unknown command kind {}".
void dispatch(Conn& conn, const Envelope& env);

HandlerResult handle_spawn(Conn& conn, const Envelope& env);
HandlerResult handle_subscribe(Conn& conn, const Envelope& env);
HandlerResult handle_unsubscribe(Conn& conn, const Envelope& env);
HandlerResult handle_input(Conn& conn, const Envelope& env);
HandlerResult handle_resize(Conn& conn, const Envelope& env);
HandlerResult handle_kill(Conn& conn, const Envelope& env);
HandlerResult handle_net_status(Conn& conn, const Envelope& env);
HandlerResult handle_net_dial(Conn& conn, const Envelope& env);
HandlerResult handle_net_dial_loopback(Conn& conn, const Envelope& env);
HandlerResult handle_pair_join(Conn& conn, const Envelope& env);
HandlerResult handle_net_stream_open(Conn& conn, const Envelope& env);
HandlerResult handle_net_stream_send(Conn& conn, const Envelope& env);
HandlerResult handle_net_streams(Conn& conn, const Envelope& env);
HandlerResult handle_sessions(Conn& conn, const Envelope& env);
HandlerResult handle_endpoint_input(Conn& conn, const Envelope& env);
HandlerResult handle_net_stream_subscribe(Conn& conn, const Envelope& env);
HandlerResult handle_net_presence_subscribe(Conn& conn, const Envelope& env);
HandlerResult handle_brain_restart(Conn& conn, const Envelope& env);

// The exit watcher's thread body.
void exit_watcher(std::shared_ptr<pty::PtySession> pty, uint64_t session_id, OutputPtr output,
                  std::shared_ptr<SessionTable> table);

// Reads a payload as record T; the error is the reader's text.
template <class T>
Result<T, std::string> read_payload(const Envelope& env) {
    return msg::read<T>(env.payload);
}

// Between the I/O errors of the journal and of the wire: the kind as close as it maps, the
// message unchanged.
frame::IoError from_effect_error(const ioerr::IoError& e);
ioerr::IoError to_effect_error(const frame::IoError& e);

// Strict standard base64; the error says why a text was refused.
Result<std::string, std::string> decode_base64_field(std::string_view text);

// The data home's "owlery" folder, none without a data home.
std::optional<std::filesystem::path> owlery_folder();
// The info folder of a session endpoint under `owlery`, none for an empty endpoint or a name
// that gives no folder.
std::optional<std::filesystem::path> session_folder(const std::optional<std::filesystem::path>& owlery,
                                                    std::string_view endpoint);

}  // namespace broker
