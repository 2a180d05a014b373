// The session broker: binds a local socket name, serves brain connections, hosts programs in
// pseudo-terminals ("sessions"), numbers their output, keeps a replay ring and fans it out to
// one controller and up to 32 viewers, queues input (exactly once per operation id through
// the effects journal) and forwards network and pairing requests to an optional network host.
//
// Threads: the caller's serving thread; one thread per accepted connection (detached, except
// the one `Broker::accept_one` hands back); per session an output reader, an input writer and
// an exit watcher (plus a translation worker and its reader when a translation program runs);
// one forwarder per controller installation and per viewer; a session's info publisher while
// it has something to write. All of them block on plain I/O.
//
// Locks: the whole order, every nesting and where each lock is declared are in
// broker/lockrank.hpp; builds with checks make a wrong order fatal. No connection writer is
// taken while any other broker lock is held; a writer is held for one write of whole frames.
// The output reader writes a controller's or viewer's frames itself when their lane is free
// and the socket takes them without waiting; a frame it begins and cannot finish is finished
// by that subscriber's forwarder under the same hold. No broker lock is held while the store
// locks an info record. The effects journal's lock is released while an effect runs.
//
// Writes to a brain are bounded in time (`BrokerOptions::write_timeout`): a brain that stops
// reading for that long has its connection closed, which ends its reading thread and drops
// its subscriptions, so it can stall no one else.
//
// A thread the system will not start (a task limit reached) refuses only the request that
// needed it, with the reason: a spawn fails ("spawn failed: cannot start the ... thread: ..."),
// its child killed and reaped and its place given back; a subscription fails ("subscribe
// failed: ...") and changes nothing; a connection is closed, and accepting pauses as for a
// shortage of descriptors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "broker/conn_writer.hpp"
#include "broker/effect.hpp"
#include "broker/lockrank.hpp"
#include "common/env.hpp"
#include "common/ranked.hpp"
#include "common/tsa.hpp"
#include "common/result.hpp"
#include "wire/codec.hpp"
#include "wire/frame.hpp"
#include "wire/local_socket.hpp"

namespace effect {
class EffectJournal;
}

namespace broker {

class NetPort;

using frame::Envelope;
using frame::IoError;
using Clock = std::chrono::steady_clock;
// The monotonic clock the controller grace is measured on; injectable for tests.
using NowFn = std::function<Clock::time_point()>;

struct HostedSession;
struct SessionTable;
struct LiveConn;

// The data home joined with "daemon-effects.log"; an error text when there is no data home.
Result<std::filesystem::path, std::string> default_effects_path();

// ORVO_INPUT_QUEUE_DEPTH when its whole value is an unsigned decimal other than 0 (an optional
// "+", then digits; no blanks); 4096 otherwise (unset, not UTF-8, invalid, too large, 0).
size_t input_queue_depth(const env::Source& src = env::process());

inline constexpr size_t kRingCapacity = 4096;
inline constexpr size_t kControllerQueue = 4096;
inline constexpr size_t kViewerQueue = 256;
inline constexpr size_t kViewerCap = 32;
inline constexpr size_t kDefaultInputQueueDepth = 4096;
// The longest `by` a subscription may give, in bytes: it names a user or an agent, and it is
// repeated in every listing, in "displaced" notices and in the session's info record. 256
// bytes hold any user and host name, and 64 characters of any script.
inline constexpr size_t kMaxByBytes = 256;
// The longest endpoint a spawn may give, in bytes: a name too (of a folder, for the info
// record, whose own names stop at 255 bytes), and listed with every session.
inline constexpr size_t kMaxEndpointBytes = 1024;
// The most sessions a "sessions" reply holds within the frame limit when every endpoint and
// `by` is as long as allowed and as long to write as text can be (control characters, six
// bytes each). A broker is not bound with a session limit above it, so the listing always fits.
size_t max_listed_sessions();

// What a broker is built with. The public bind operations use the defaults; tests change the
// clock, the time-outs and the bounds.
struct BrokerOptions {
    size_t ring_capacity = kRingCapacity;
    size_t controller_queue = kControllerQueue;
    size_t viewer_queue = kViewerQueue;
    // A controller whose queue is full is dropped once its last accepted chunk is this old.
    std::chrono::milliseconds controller_grace{5000};
    // Empty: Clock::now.
    NowFn now;
    // The longest a single frame write to a brain may take before the connection is closed.
    std::chrono::milliseconds write_timeout{10000};
    // How long, once a session's program has ended, "exit" waits for the rest of its output
    // to be read; only a program it left behind holding the terminal open makes it wait.
    std::chrono::milliseconds exit_drain{5000};
    // A connection's hello must be whole within this long of its start, or it is closed: a
    // hello is under 100 bytes, so this is a deadline, not a bound on silence. It is also how
    // long a connection must have completed no request before it may give way at the
    // connection bound.
    std::chrono::milliseconds hello_timeout{10000};
    // The pace of a frame being read (codec::Pace): from the first `frame_grace` on, its bytes
    // must have come at `frame_least_rate` bytes per second or more since it started (since
    // its room was free, for a long one). A connection that falls below is closed, its room
    // given back, with the line "SLOW_BRAIN: ..." on standard error. With the defaults a
    // 16 MiB frame may take up to 522 s, a 1 MiB one 42 s.
    std::chrono::milliseconds frame_grace{10000};
    size_t frame_least_rate = 32 * 1024;
    // Bounds on what brains can make the broker hold. Beyond them the request is refused.
    // "spawn failed: session limit of {} reached"; at most max_listed_sessions().
    size_t max_sessions = 1024;
    // Further connections are closed before the hello, unless one gives way: a connection
    // whose frame has fallen below the pace, or else the one that has completed no request
    // for longest, once that is hello_timeout or more, provided it is not in a request, not
    // reading a frame at the pace, holds no subscription, is owed no frame and spawned no
    // session that still runs. A connection waiting for room for its frame, or between
    // frames, or before its hello, may so give way; one sending a frame at the pace never.
    size_t max_connections = 512;
    size_t max_viewers = 256;        // hard cap, also for "control" requests that become viewers
    size_t max_input_queue_bytes = 64u << 20;  // queued but unwritten input bytes per session
    // Bytes of requests still being read, over all connections: a request frame longer than
    // 64 KiB is read only once room for the whole of it is free here; until then its
    // connection reads nothing more and its bytes wait in the socket. Its room is held until
    // the request has been handled (so it also bounds the memory of the decoded requests);
    // every wait a handler makes is bounded (a write by write_timeout, the input notice by
    // the commit deadline, a network operation by the host's own bound). After it, the room
    // stays with the buffer the frame grew while long frames keep coming and nobody waits for
    // room, for at most codec::FrameReader::kKeepIdle of silence. At least one frame of the
    // largest size (16 MiB and its 4 length bytes), or the bind is refused.
    size_t frame_budget = 64u << 20;
    // Where ORVO_INPUT_QUEUE_DEPTH is read; null: the process environment.
    const env::Source* env = nullptr;
    // Whose folder the effects journal may be in (effect::JournalFolder); bind keeps the
    // default journal to a data home that is the user's alone.
    effect::JournalFolder journal_folder = effect::JournalFolder::AsGiven;
};

class Broker : public std::enable_shared_from_this<Broker> {
public:
    using Ptr = std::shared_ptr<Broker>;

    // Binds `name` with the default effects journal (default_effects_path) and no network
    // host; the data home that holds the journal must be the user's alone
    // (effect::JournalFolder::UsersAlone). Errors: the listener's (AddrInUse when the name is
    // in use), the journal's (PermissionDenied "store folder {home} is not safe to write in:
    // {why}" for a data home of another user, one that group or others can write in, or a
    // symbolic link), or NotFound with the data-home text when there is no data home.
    static Result<Ptr, IoError> bind(std::string_view name);
    // As bind, with the journal file at `effects_path`; its errors but the data home's.
    static Result<Ptr, IoError> bind_with_effects(std::string_view name, const std::filesystem::path& effects_path);
    // As bind_with_effects, with an optional network host put into the set-once slot; its
    // errors.
    static Result<Ptr, IoError> bind_with_net(std::string_view name, const std::filesystem::path& effects_path,
                                              std::shared_ptr<NetPort> net);
    // As bind_with_net, with the replay ring size of every session; its errors, and
    // InvalidInput for a size of 0.
    static Result<Ptr, IoError> bind_full(std::string_view name, const std::filesystem::path& effects_path,
                                          std::shared_ptr<NetPort> net, size_t ring_capacity);
    // As bind_full with every option given. Order: the process's soft limit of open
    // descriptors raised to its hard limit, listener, then journal (a failing journal closes
    // the listener again; a name in use opens no journal). Errors: InvalidInput for options
    // out of bounds (a ring or queue size of 0, a session limit above max_listed_sessions, a
    // frame budget below one largest frame, a least rate of 0), then the listener's and the
    // journal's.
    static Result<Ptr, IoError> bind_with_options(std::string_view name, const std::filesystem::path& effects_path,
                                                  std::shared_ptr<NetPort> net, BrokerOptions options);

    // Accepts forever, one detached handler thread per connection; returns only when
    // accepting fails, with that error. Running out of descriptors or memory (EMFILE, ENFILE,
    // ENOBUFS, ENOMEM) is no failure: accepting pauses briefly and tries again.
    static IoError serve(const Ptr& self);
    // Accepts one connection and starts its handler thread; the caller joins the thread.
    // Shortages are waited out as in serve. Error: the accept error that ends serving.
    static Result<std::thread, IoError> accept_one(const Ptr& self);

    // Rows of the session table, under the table lock.
    size_t session_count() const;
    // The effects journal (is_applied, applied_count).
    std::shared_ptr<effect::EffectJournal> effects() const { return effects_; }
    // The network host, or null for a broker bound without one.
    const std::shared_ptr<NetPort>& net() const { return net_; }
    // The socket path the broker listens on.
    const std::string& socket_path() const { return listener_.path(); }
    const BrokerOptions& options() const { return options_; }

    // Fills the brain-restart slot once: "brain-restart" then sets the flag and answers
    // `honored` true. False when the slot was filled already. Call before serving.
    bool install_brain_restart_flag(std::shared_ptr<std::atomic<bool>> flag);
    std::shared_ptr<std::atomic<bool>> brain_restart_flag() const;

    // The table lock and rows; used by the handlers (handlers.hpp).
    SessionTable& sessions() const { return *sessions_; }
    std::shared_ptr<SessionTable> sessions_shared() const { return sessions_; }
    // Takes the next session id (relaxed add).
    uint64_t take_session_id() { return next_session_id_.fetch_add(1, std::memory_order_relaxed); }
    // Gives back an id taken for a spawn that failed, unless a later spawn took one since.
    void give_back_session_id(uint64_t id) {
        uint64_t next = id + 1;
        next_session_id_.compare_exchange_strong(next, id, std::memory_order_relaxed);
    }
    Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }
    const env::Source& env_source() const { return options_.env ? *options_.env : env::process(); }

    // Connection threads running.
    std::atomic<size_t>& connection_count() { return connections_; }
    // Live connections in a request, or just past one and not yet marked heard at its end.
    size_t busy_connections();
    // Live connections reading a frame at the pace (the next byte due at a time to come).
    size_t paced_connections();
    // The room of the requests being read (BrokerOptions::frame_budget).
    codec::FrameBudget& frame_budget() const { return *frame_budget_; }
    // The connection bound, for the accepting thread: admits `c`, in place of an idle
    // connection (hung up) when max_connections are live already. False: `c` is to be closed.
    bool admit_connection(const std::shared_ptr<LiveConn>& c);
    // `c` has ended (or was never started): it no longer counts.
    void connection_left(const LiveConn* c);

    Broker(local_socket::LocalListener listener, std::shared_ptr<effect::EffectJournal> effects,
           std::shared_ptr<NetPort> net, BrokerOptions options);
    ~Broker();

private:
    mutable local_socket::LocalListener listener_;
    std::shared_ptr<SessionTable> sessions_;
    std::shared_ptr<effect::EffectJournal> effects_;
    std::atomic<uint64_t> next_session_id_{1};
    const std::shared_ptr<NetPort> net_;
    BrokerOptions options_;
    mutable ranked::Mutex<LockRank::Restart> restart_mu_;
    std::shared_ptr<std::atomic<bool>> restart_flag_ GUARDED_BY(restart_mu_);
    std::atomic<size_t> connections_{0};
    const std::unique_ptr<codec::FrameBudget> frame_budget_;
    ranked::Mutex<LockRank::LiveConns> live_mu_;
    std::vector<std::shared_ptr<LiveConn>> live_ GUARDED_BY(live_mu_);  // admitted and not yet ended or given way
};

// Runs one brain connection to its end: hello, then requests in arrival order, then the
// clean-up that detaches its subscriptions. Error: only a failed hello (nothing is written).
Status<IoError> handle_connection(const Broker::Ptr& broker, local_socket::LocalStream stream);

}  // namespace broker
