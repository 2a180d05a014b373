// The state the network host shares with its tasks on the network thread, the tasks
// themselves (accepting, admitting and watching connections, reading streams), and the
// bridge the broker's threads enter the network thread through.
//
// Threads: one network thread runs every task and every operation that touches the endpoint
// or a loopback pipe; broker threads block on it through `run` and `bounded`.
// Frames to brains are written only by forwarder threads (one per subscribing brain
// connection), never on the network thread, so a brain that stops reading stalls only its own
// forwarder and, through the stream's hold limit, the peer's sends on that stream. A stream's
// data frames are also made there: the network thread queues the chunks it read.
//
// Locks (blocking; never held across an await): `conns`, `streams`, `presence`, one per
// stream buffer, the two op maps, `loopback`, `feeds`, each stream's writer gate; their order
// is in nethost/lockrank.hpp, and the fields each guards say so (GUARDED_BY). A buffer or
// `presence` may be held while a frame is queued for a forwarder (the queue's own lock is a
// leaf). A send's writer gate is taken on the broker thread, outside the runtime, and counts
// against the send's bound.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "endpoint/endpoint.hpp"
#include "nethost/feed.hpp"
#include "nethost/nethost.hpp"
#include "nethost/pipe.hpp"
#include "nethost/tables.hpp"
#include "nethost/unproven.hpp"

namespace nethost::detail {

using identity::IdentityPublicKey;

// Application code a host closes connections with (refusal, failed proof, shutdown).
inline constexpr uint64_t kCloseCode = 0;
// Application code a stream is reset with once a send on it was cut off.
inline constexpr uint64_t kCutCode = 1;

// Everything the host's tasks share with it.
struct NetHostShared : std::enable_shared_from_this<NetHostShared> {
    HostConfig config;
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    std::optional<endpoint::Endpoint> ep;
    std::optional<IdentityPublicKey> own_key_store;
    const IdentityPublicKey& own_key() const { return *own_key_store; }

    ranked::Mutex<LockRank::Presence> presence_mu;
    PresenceLog presence GUARDED_BY(presence_mu);
    std::atomic<uint64_t> next_conn_id{1};
    ranked::Mutex<LockRank::Conns> conns_mu;
    std::unordered_map<uint64_t, ConnEntry> conns GUARDED_BY(conns_mu);
    std::atomic<uint64_t> next_stream_id{1};
    ranked::Mutex<LockRank::Streams> streams_mu;
    std::unordered_map<uint64_t, EntryPtr> streams GUARDED_BY(streams_mu);
    // Streams of closed connections that have ended and whose bytes brains have all taken,
    // oldest first: the only rows of closed connections ever forgotten.
    std::deque<uint64_t> graveyard GUARDED_BY(streams_mu);
    std::shared_ptr<HoldBudget> budget;

    // The forwarder of each subscribing brain connection, and when it was last handed out.
    struct FeedSlot {
        FeedPtr feed;
        std::chrono::steady_clock::time_point used;
    };
    static constexpr std::chrono::seconds kFeedLinger{5};
    ranked::Mutex<LockRank::Feeds> feeds_mu;
    std::map<const broker::ConnWriter*, FeedSlot> feeds GUARDED_BY(feeds_mu);

    // Incoming connections still proving membership, by ticket (network thread only).
    UnprovenSet unproven{config.max_unproven_conns};
    std::unordered_map<uint64_t, Connection> unproven_conns;
    std::atomic<int> tasks{0};
    // Stream readers waiting for room in their rings.
    std::atomic<size_t> ring_waits{0};
    std::atomic<bool> stopping{false};
    asio::cancellation_signal accept_cancel;

    explicit NetHostShared(HostConfig c)
        : config(std::move(c)), budget(std::make_shared<HoldBudget>(config.hold_budget, STREAM_READ_CHUNK)) {
        presence.capacity = config.presence_capacity;
    }

    asio::any_io_executor ex() { return ioc.get_executor(); }

    // Runs `task` detached on the network thread, counted so shutdown can wait for it.
    template <class F>
    void spawn(F&& make_task) {
        tasks.fetch_add(1);
        asio::co_spawn(ioc, counted(shared_from_this(), std::forward<F>(make_task)), asio::detached);
    }
    template <class F>
    static asio::awaitable<void> counted(std::shared_ptr<NetHostShared> self, F make_task) {
        struct Done {
            NetHostShared* s;
            ~Done() { s->tasks.fetch_sub(1); }
        } done{self.get()};
        try {
            co_await make_task();
        } catch (const std::exception&) {
            // Only a cancellation at shutdown gets here.
        }
    }

    // The forwarder of `w`, started for it when it has none. Error: the forwarder thread's
    // start error (Feed::start).
    Result<FeedPtr, IoError> feed_for(const WriterPtr& w);
    // The brain connection of `w` is going: its forwarder is not kept for later subscriptions.
    void drop_feed(const WriterPtr& w);

    // ---- presence ----

    void presence_push(std::string kind, uint64_t conn_id, const std::string& remote);
    void presence_deliver(const msg::NetPresenceEvent& ev) REQUIRES(presence_mu);

    // ---- stream buffers ----

    // With the buffer's lock held.
    void buffer_deliver_chunk(const BufferPtr& b, const EntryPtr& e, const RingChunk& c) REQUIRES(b->mu);
    void buffer_deliver_eof(const BufferPtr& b) REQUIRES(b->mu);
    void buffer_evict(const BufferPtr& b) REQUIRES(b->mu);

    void wake(const std::weak_ptr<asio::steady_timer>& wt);

    // ---- the host-wide hold ----

    // Waits until the budget has room for one read and returns it; none at shutdown or when
    // the connection has closed and there is no room now (its streams then end).
    asio::awaitable<std::optional<Hold>> budget_room(const EntryPtr& e);

    // ---- open streams ----

    // Once both directions of the stream have ended and brains took every byte, it no longer
    // counts as open: a stream this host opened frees its place under the cap, a stream the
    // peer opened gives the peer credit for another. Its row stays listed among the newest
    // `max_closed_streams` such rows of its connection. A stream of a closed connection that
    // has ended and whose bytes brains took goes to the graveyard (`bury`).
    void retire_if_ended(const EntryPtr& e);

    // ---- registration (network thread) ----

    std::pair<uint64_t, std::string> register_conn(Connection c, std::set<std::string> proven);
    uint64_t register_stream(uint64_t conn_id, const std::string& remote, StreamWriter w, StreamReader r,
                             bool initiated_locally, const LifePtr& life);
    asio::awaitable<void> accept_streams_task(Connection c, std::string remote, uint64_t conn_id, LifePtr life);
    asio::awaitable<void> watch_conn_closed_task(Connection c, std::string remote, uint64_t conn_id, LifePtr life);

    // A finished stream of a closed connection whose bytes brains have taken: kept listed
    // among the newest `max_closed_streams` such streams of the host, then forgotten. A row
    // that still holds bytes is never forgotten; the hold budget bounds what such rows hold.
    void bury(const EntryPtr& e);

    asio::awaitable<void> stream_read_backpressure(const EntryPtr& e);

    // Each read first waits, taking nothing, until the peer's bytes are there, and only then
    // for room in the host-wide hold: a reader of an idle stream holds no room, and bytes
    // that find none stay with the peer's flow control.
    asio::awaitable<void> stream_reader_task(std::shared_ptr<StreamReader> r, EntryPtr e);

    uint64_t open_loopback_stream_pair(uint64_t conn_id, const std::string& remote, const LifePtr& life);
    // Errors (io_other): "conn {id} has reached its limit of {n} streams", or the endpoint's
    // text when the stream cannot be opened.
    asio::awaitable<Result<uint64_t, IoError>> open_stream(Connection c, uint64_t conn_id, std::string remote,
                                                           LifePtr life);

    // Under the entry's writer lock (held by the calling broker thread). Errors: the
    // endpoint's text of a failed write or finish (io_other), or pipe_broken on a loopback
    // stream; the sending side has ended then.
    asio::awaitable<Status<IoError>> write_stream(EntryPtr e, std::string bytes, bool finish);
    // The sending side of the stream has ended.
    void send_side_ended(const EntryPtr& e);
    // A send on `e` was cut off by the bound after it began writing: once the bytes already
    // handed to the stream have reached the peer (or the connection has ended), the stream is
    // reset, so that the peer's row ends, marked cut, after every one of them. On the network
    // thread.
    void end_cut_stream(const EntryPtr& e);

    // Errors: the endpoint's text when it cannot connect (io_other), seed_proof_failed_error
    // when the exchange fails (the connection is closed).
    asio::awaitable<Result<Dialed, IoError>> dial_peer(endpoint::EndpointAddr addr, Json own_addr);

    // Incoming connections: with subnet material each proves membership (within the bound)
    // before it is registered; without, every one is refused.
    asio::awaitable<void> accept_conns_task();

    // Makes room for one more unproven connection from `source` and notes `c` (its ticket):
    // the one that gives way (nethost/unproven.hpp) is closed, so connections that never
    // prove cannot keep a member, which proves within a round trip or two, from being admitted.
    uint64_t note_unproven(Connection c, std::string source);
    asio::awaitable<void> admit(Connection c, uint64_t ticket);
    Json own_addr_json() const;

    // ---- the bridge ----

    // Runs `make_op()` on the network thread to completion, blocking the caller.
    template <class R, class F>
    R run(F make_op) {
        auto fut = asio::co_spawn(
            ioc, [make_op = std::move(make_op)]() mutable -> asio::awaitable<std::optional<R>> { co_return co_await make_op(); },
            asio::use_future);
        return std::move(*fut.get());
    }

    // As run, but the operation is dropped where it stands when `bound` passes first; the
    // result is then what `on_expiry` returns (it runs on the network thread), by default the
    // expiry error naming `bound` (bound_expired_error). Otherwise the operation's own errors.
    template <class T, class F>
    Result<T, IoError> bounded(Ms bound, F make_op, std::function<IoError()> on_expiry = {}) {
        using namespace asio::experimental::awaitable_operators;
        return run<Result<T, IoError>>([this, bound, make_op = std::move(make_op),
                                        on_expiry = std::move(on_expiry)]() mutable
                                           -> asio::awaitable<Result<T, IoError>> {
            asio::steady_timer t(ex(), bound);
            auto r = co_await (make_op() || t.async_wait(asio::use_awaitable));
            if (r.index() == 0) co_return std::move(std::get<0>(r));
            co_return err(on_expiry ? on_expiry() : bound_expired_error(bound));
        });
    }

    // Stops every task: refuses new connections, closes the connections and loopback pipes and
    // wakes every waiting reader; then waits (bounded) for the tasks to end.
    void shutdown();
};

}  // namespace nethost::detail
