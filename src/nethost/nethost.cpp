// The texts of a failed subnet join, and the QUIC network host: its tables, its tasks on the
// network thread, the time-bounded operations the broker's threads enter it with, and the
// subscribers' forwarders.
//
// Threads: one network thread runs every task and every operation that touches the endpoint
// or a loopback pipe; broker threads block on it through `run` and `bounded`.
// Frames to brains are written only by forwarder threads (one per subscribing brain
// connection), never on the network thread, so a brain that stops reading stalls only its own
// forwarder and, through the stream's hold limit, the peer's sends on that stream.
//
// Locks (blocking; never held across an await): `conns`, `streams`, `presence`, one per
// stream buffer, the two op maps, `loopback`, `feeds`. Order: `streams` before a buffer
// (only the listing and the reaping nest them), `loopback` before `conns`; a buffer or
// `presence` may be held while a frame is queued for a forwarder (the queue's own lock is a
// leaf). A send's writer lock is a timed mutex taken on the broker thread, outside the
// runtime, and counts against the send's bound.
#include "nethost/nethost.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <variant>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "broker/broker.hpp"
#include "common/channel.hpp"
#include "common/gate.hpp"
#include "common/text.hpp"
#include "common/threads.hpp"
#include "endpoint/endpoint.hpp"
#include "nethost/seedproofx.hpp"
#include "pairing/pairhost.hpp"
#include "store/subnet.hpp"

namespace nethost {

namespace {

using namespace asio::experimental::awaitable_operators;
using endpoint::Connection;
using endpoint::RecvStream;
using endpoint::SendStream;
using identity::IdentityPublicKey;
using Ms = std::chrono::milliseconds;
using FramePtr = std::shared_ptr<const std::string>;

constexpr size_t STREAM_READ_CHUNK = 65536;
constexpr size_t LOOPBACK_PIPE_BYTES = 65536;
// Application code a host closes connections with (refusal, failed proof, shutdown).
constexpr uint64_t kCloseCode = 0;

IoError io_other(std::string m) { return IoError::make(frame::IoKind::Other, std::move(m)); }
IoError no_such_conn_error(uint64_t id) {
    return IoError::make(frame::IoKind::NotFound, fmt::format("no such conn {}", id));
}
IoError no_such_stream_error(uint64_t id) {
    return IoError::make(frame::IoKind::NotFound, fmt::format("no such stream {}", id));
}
IoError seed_proof_failed_error() { return io_other("seed-proof failed: peer is not a subnet member"); }
IoError bound_expired_error(Ms bound) {
    return io_other(fmt::format(
        "broker QUIC op exceeded the {} bound (peer unresponsive) \u2014 failing as an ordinary per-peer error",
        text::debug_duration(bound)));
}
// On an open connection a stream open waits for one thing only: the peer's credit for
// another stream, which comes back as the peer ends streams it holds.
IoError stream_credit_expired_error(Ms bound, uint64_t conn_id) {
    return io_other(fmt::format("broker QUIC op exceeded the {} bound waiting for stream credit: the peer allows no "
                                "more open streams on conn {} \u2014 failing as an ordinary per-peer error",
                                text::debug_duration(bound), conn_id));
}
IoError stream_failed_error(uint64_t id) {
    return io_other(fmt::format("stream {} failed: a send was cut off part-way by the time bound", id));
}

FramePtr encode(const frame::Envelope& env) {
    auto r = broker::encode_frame(env);
    if (!r.ok()) return nullptr;
    return std::make_shared<const std::string>(std::move(r).value());
}

// ---- the forwarder of one subscribing brain connection ----

struct FeedItem {
    FramePtr frame;
    // Called after the frame was written to the brain (a stream's hold shrinks then).
    std::function<void()> delivered;
};

// Notices the forwarder writes once the frames queued before them are out.
struct FeedNotices {
    std::mutex mu;
    std::vector<FramePtr> frames;
    std::atomic<bool> any{false};
};

class Feed {
public:
    // Error: the forwarder thread's start error; nothing runs then.
    static Result<std::shared_ptr<Feed>, IoError> start(WriterPtr writer, size_t capacity) {
        auto f = std::shared_ptr<Feed>(new Feed(std::move(writer)));
        auto [tx, rx] = channel::bounded<FeedItem>(capacity);
        f->tx_.emplace(std::move(tx));
        ORVO_TRY(threads::start_detached("subscriber forwarder", [w = f->writer_, rx = std::move(rx), n = f->notices_]() mutable {
            run(w, std::move(rx), n);
        }));
        return f;
    }
    const WriterPtr& writer() const { return writer_; }
    // Never blocks; false when the queue is full (or its forwarder has ended).
    bool offer(FeedItem item) { return tx_->try_send(std::move(item)).ok(); }
    void notice(std::string message) {
        auto f = encode(msg::to_envelope(msg::ErrorEvent{std::move(message)}));
        std::lock_guard l(notices_->mu);
        notices_->frames.push_back(std::move(f));
        notices_->any.store(true, std::memory_order_release);
    }

private:
    explicit Feed(WriterPtr writer) : writer_(std::move(writer)), notices_(std::make_shared<FeedNotices>()) {}
    static void flush_notices(const WriterPtr& w, FeedNotices& n) {
        if (!n.any.load(std::memory_order_acquire)) return;
        std::vector<FramePtr> out;
        {
            std::lock_guard l(n.mu);
            out.swap(n.frames);
            n.any.store(false, std::memory_order_release);
        }
        for (auto& f : out)
            if (f) (void)w->send_encoded(*f);
    }
    static void run(WriterPtr w, channel::Receiver<FeedItem> rx, std::shared_ptr<FeedNotices> n) {
        for (;;) {
            auto item = rx.recv_timeout(std::chrono::milliseconds(50));
            if (!item.ok()) {
                flush_notices(w, *n);
                if (item.error() == channel::RecvError::Closed) return;
                continue;
            }
            // A write that fails has closed the brain's connection; what is left is dropped.
            if (item->frame && !w->failed() && w->send_encoded(*item->frame).ok() && item->delivered)
                item->delivered();
            flush_notices(w, *n);
        }
    }

    WriterPtr writer_;
    std::optional<channel::Sender<FeedItem>> tx_;
    std::shared_ptr<FeedNotices> notices_;
};
using FeedPtr = std::shared_ptr<Feed>;

// ---- loopback pipe (network thread only) ----

// One direction of the in-process duplex pipe behind a loopback stream pair.
struct PipeDir {
    explicit PipeDir(const asio::any_io_executor& ex) : readable(ex), writable(ex) {
        readable.expires_at(asio::steady_timer::time_point::max());
        writable.expires_at(asio::steady_timer::time_point::max());
    }
    std::string buf;
    bool write_shut = false;  // the writer finished: the reader reads the rest, then 0
    bool broken = false;      // reset or torn down: both ends fail
    asio::steady_timer readable;
    asio::steady_timer writable;
};
using PipePtr = std::shared_ptr<PipeDir>;

asio::awaitable<void> park(asio::steady_timer& t) {
    t.expires_at(asio::steady_timer::time_point::max());
    asio::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Woken (cancelled by a peer) or cancelled from outside: the caller tests again, and a
    // cancellation from outside ends the coroutine at its next suspension.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
}

IoError pipe_broken() { return IoError::make(frame::IoKind::BrokenPipe, "loopback stream reset"); }

asio::awaitable<Status<IoError>> pipe_write(PipePtr p, std::string bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        if (p->broken || p->write_shut) co_return err(pipe_broken());
        size_t room = LOOPBACK_PIPE_BYTES - std::min(LOOPBACK_PIPE_BYTES, p->buf.size());
        if (room == 0) {
            co_await park(p->writable);
            continue;
        }
        size_t n = std::min(room, bytes.size() - at);
        p->buf.append(bytes, at, n);
        at += n;
        p->readable.cancel();
    }
    co_return Unit{};
}

// Returns once a read would not wait: bytes are there, or the end, or the pipe broke.
asio::awaitable<void> pipe_readable(PipePtr p) {
    while (!p->broken && p->buf.empty() && !p->write_shut) co_await park(p->readable);
}

// Some bytes, or "" at the end.
asio::awaitable<Result<std::string, IoError>> pipe_read(PipePtr p) {
    for (;;) {
        if (p->broken) co_return err(pipe_broken());
        if (!p->buf.empty()) {
            size_t n = std::min(p->buf.size(), STREAM_READ_CHUNK);
            std::string out = p->buf.substr(0, n);
            p->buf.erase(0, n);
            p->writable.cancel();
            co_return out;
        }
        if (p->write_shut) co_return std::string();
        co_await park(p->readable);
    }
}

void pipe_break(const PipePtr& p) {
    p->broken = true;
    p->readable.cancel();
    p->writable.cancel();
}

// ---- tables ----

struct StreamWriter {
    std::optional<SendStream> quic;
    PipePtr pipe;  // loopback: the direction this end writes
};
struct StreamReader {
    std::optional<RecvStream> quic;
    PipePtr pipe;  // loopback: the direction this end reads
};

struct RingChunk {
    uint64_t seq = 0;
    std::shared_ptr<const std::string> bytes;
};

struct StreamEntry;

// What all streams together hold for brains: the bytes in their rings and the room set aside
// for reads under way. Readers that found no room wait in `waiting` and are woken, oldest
// first, as brains take bytes; an entry whose stream no longer waits (its `budget_waits` was
// cleared) is passed over.
struct HoldBudget {
    std::mutex mu;  // a leaf
    size_t limit = 0;
    size_t used = 0;
    std::deque<std::weak_ptr<StreamEntry>> waiting;

    // Whether `n` more bytes fit; into an empty budget one read always does.
    bool fits(size_t n) const { return used == 0 || used + n <= limit; }
};

// The received side of one stream. Chunks stay in the ring until they have been written to a
// brain; the reader takes no more from the peer while `limit` chunks or `hold_bytes` bytes are
// held, so flow-control credit goes back to the peer only as brains take the data.
struct StreamBuffer {
    std::mutex mu;
    std::deque<RingChunk> ring;
    uint64_t stream_id = 0;
    uint64_t next_seq = 0;
    size_t capacity = 0;
    FeedPtr subscriber;
    size_t limit = 0;
    size_t hold_bytes = 0;
    size_t held_bytes = 0;
    bool finished = false;

    bool full() const { return limit != 0 && (ring.size() >= limit || held_bytes >= hold_bytes); }
    // Drops the chunks up to `seq`, which a brain has; returns their bytes.
    size_t drop_through(uint64_t seq) {
        size_t n = 0;
        while (!ring.empty() && ring.front().seq <= seq) {
            n += ring.front().bytes->size();
            ring.pop_front();
        }
        held_bytes -= n;
        return n;
    }
};
using BufferPtr = std::shared_ptr<StreamBuffer>;

// Per connection: whether it has closed, and how many streams it registered.
struct ConnLife {
    std::atomic<bool> closed{false};
    std::atomic<size_t> streams{0};
};
using LifePtr = std::shared_ptr<ConnLife>;

struct StreamEntry {
    std::string remote_id_hex;
    BufferPtr buffer;
    std::shared_ptr<asio::steady_timer> wakeup;
    uint64_t conn_id = 0;
    gate::Gate writer_mu;  // one send at a time
    StreamWriter writer;          // used on the network thread, under `writer_mu`
    bool initiated_locally = false;
    LifePtr life;
    // Set when a send was cut off after it began writing; later sends refuse.
    std::atomic<bool> failed{false};
    std::atomic<bool> buried{false};
    bool budget_waits = false;  // in the host's list of readers waiting for room; under its lock
};
using EntryPtr = std::shared_ptr<StreamEntry>;

struct ConnEntry {
    std::string remote_id_hex;
    std::optional<Connection> connection;
    std::set<std::string> proven_subnets;
    LifePtr life;
};

struct PresenceLog {
    std::deque<msg::NetPresenceEvent> ring;
    uint64_t next_seq = 0;
    size_t capacity = 0;
    FeedPtr subscriber;
};

// A map from op id to result whose oldest entries go first beyond its cap.
class OpMap {
public:
    explicit OpMap(size_t cap) : cap_(cap) {}
    void put(uint64_t op, uint64_t v) {
        std::lock_guard l(mu_);
        if (map_.insert_or_assign(op, v).second) order_.push_back(op);
        while (map_.size() > cap_ && !order_.empty()) {
            map_.erase(order_.front());
            order_.pop_front();
        }
    }
    std::optional<uint64_t> get(uint64_t op) const {
        std::lock_guard l(mu_);
        auto it = map_.find(op);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }

private:
    mutable std::mutex mu_;
    size_t cap_;
    std::unordered_map<uint64_t, uint64_t> map_;
    std::deque<uint64_t> order_;
};

}  // namespace

// Everything the host's tasks share with it.
struct NetHostShared : std::enable_shared_from_this<NetHostShared> {
    HostConfig config;
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    std::optional<endpoint::Endpoint> ep;
    std::optional<IdentityPublicKey> own_key_store;
    const IdentityPublicKey& own_key() const { return *own_key_store; }

    std::mutex presence_mu;
    PresenceLog presence;
    std::atomic<uint64_t> next_conn_id{1};
    std::mutex conns_mu;
    std::unordered_map<uint64_t, ConnEntry> conns;
    std::atomic<uint64_t> next_stream_id{1};
    std::mutex streams_mu;
    std::unordered_map<uint64_t, EntryPtr> streams;
    std::deque<uint64_t> graveyard;  // finished streams of closed connections, oldest first
    HoldBudget budget;

    std::mutex feeds_mu;
    std::map<const broker::ConnWriter*, std::weak_ptr<Feed>> feeds;

    std::atomic<size_t> unproven{0};
    std::atomic<int> tasks{0};
    std::atomic<bool> stopping{false};
    asio::cancellation_signal accept_cancel;

    explicit NetHostShared(HostConfig c) : config(std::move(c)) {
        presence.capacity = config.presence_capacity;
        budget.limit = std::max<size_t>(1, config.hold_budget);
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

    Result<FeedPtr, IoError> feed_for(const WriterPtr& w) {
        std::lock_guard l(feeds_mu);
        for (auto it = feeds.begin(); it != feeds.end();)
            it = it->second.expired() ? feeds.erase(it) : std::next(it);
        if (auto it = feeds.find(w.get()); it != feeds.end())
            if (auto f = it->second.lock(); f && f->writer() == w) return f;
        auto f = Feed::start(w, config.subscriber_queue);
        if (f.ok()) feeds[w.get()] = *f;
        return f;
    }

    // ---- presence ----

    void presence_push(std::string kind, uint64_t conn_id, const std::string& remote) {
        std::lock_guard l(presence_mu);
        msg::NetPresenceEvent ev{presence.next_seq++, std::move(kind), conn_id, remote};
        presence.ring.push_back(ev);
        while (presence.ring.size() > presence.capacity) presence.ring.pop_front();
        if (presence.subscriber) presence_deliver(ev);
    }
    void presence_deliver(const msg::NetPresenceEvent& ev) {
        if (presence.subscriber->offer({encode(msg::net_presence_envelope(ev)), {}})) return;
        presence.subscriber->notice(fmt::format(
            "net presence subscription dropped: the subscriber queue is full; subscribe again from seq {}", ev.seq));
        presence.subscriber.reset();
    }

    // ---- stream buffers ----

    // With the buffer's lock held.
    void buffer_deliver_chunk(const BufferPtr& b, const EntryPtr& e, const RingChunk& c) {
        std::weak_ptr<StreamBuffer> wb = b;
        std::weak_ptr<asio::steady_timer> wt = e->wakeup;
        std::weak_ptr<NetHostShared> ws = weak_from_this();
        uint64_t seq = c.seq;
        auto delivered = [wb, wt, ws, seq] {
            auto buf = wb.lock();
            if (!buf) return;
            bool wake = false;
            size_t freed = 0;
            {
                std::lock_guard l(buf->mu);
                bool was_full = buf->full();
                freed = buf->drop_through(seq);
                wake = was_full && !buf->full();
            }
            auto s = ws.lock();
            if (!s) return;
            s->budget_give(freed);
            if (wake) s->wake(wt);
        };
        if (b->subscriber->offer({encode(msg::net_stream_data_envelope(b->stream_id, c.seq, *c.bytes)), delivered}))
            return;
        buffer_evict(b);
    }
    void buffer_deliver_eof(const BufferPtr& b) {
        if (b->subscriber->offer({encode(msg::net_stream_eof_envelope(b->stream_id, b->next_seq)), {}})) return;
        buffer_evict(b);
    }
    void buffer_evict(const BufferPtr& b) {
        uint64_t from = b->ring.empty() ? b->next_seq : b->ring.front().seq;
        b->subscriber->notice(fmt::format(
            "net stream {} subscription dropped: the subscriber queue is full; subscribe again from seq {}",
            b->stream_id, from));
        b->subscriber.reset();
    }

    void wake(const std::weak_ptr<asio::steady_timer>& wt) {
        asio::post(ioc, [wt] {
            if (auto t = wt.lock()) t->cancel();
        });
    }

    // ---- the host-wide hold ----

    // Sets aside room for one read, or notes the reader as waiting for room.
    bool budget_take(const EntryPtr& e) {
        std::lock_guard l(budget.mu);
        if (budget.fits(STREAM_READ_CHUNK)) {
            budget.used += STREAM_READ_CHUNK;
            e->budget_waits = false;
            return true;
        }
        if (!e->budget_waits) {
            e->budget_waits = true;
            budget.waiting.push_back(e);
        }
        return false;
    }
    // `n` bytes are no longer held: wakes as many waiting readers as there is room for reads.
    void budget_give(size_t n) {
        if (n == 0) return;
        std::vector<std::weak_ptr<asio::steady_timer>> wake_now;
        {
            std::lock_guard l(budget.mu);
            budget.used -= n;
            size_t room = budget.limit - std::min(budget.limit, budget.used);
            size_t reads = std::max<size_t>(1, room / STREAM_READ_CHUNK);
            while (!budget.waiting.empty() && wake_now.size() < reads && budget.fits(STREAM_READ_CHUNK)) {
                auto e = budget.waiting.front().lock();
                budget.waiting.pop_front();
                if (!e || !e->budget_waits) continue;
                e->budget_waits = false;
                wake_now.push_back(e->wakeup);
            }
        }
        for (auto& wt : wake_now) wake(wt);
    }
    // Waits until the budget has room for one read and sets it aside; false at shutdown.
    asio::awaitable<bool> budget_room(const EntryPtr& e) {
        for (;;) {
            if (stopping.load()) co_return false;
            if (budget_take(e)) co_return true;
            co_await park(*e->wakeup);
        }
    }

    // ---- registration (network thread) ----

    std::pair<uint64_t, std::string> register_conn(Connection c, std::set<std::string> proven) {
        std::string remote = c.remote_id().to_hex();
        uint64_t conn_id = next_conn_id.fetch_add(1, std::memory_order_relaxed);
        auto life = std::make_shared<ConnLife>();
        {
            std::lock_guard l(conns_mu);
            conns.emplace(conn_id, ConnEntry{remote, c, std::move(proven), life});
        }
        presence_push("connected", conn_id, remote);
        auto self = shared_from_this();
        spawn([self, c, remote, conn_id, life]() { return self->watch_conn_closed_task(c, remote, conn_id, life); });
        spawn([self, c, remote, conn_id, life]() { return self->accept_streams_task(c, remote, conn_id, life); });
        return {conn_id, remote};
    }

    uint64_t register_stream(uint64_t conn_id, const std::string& remote, StreamWriter w, StreamReader r,
                             bool initiated_locally, const LifePtr& life) {
        uint64_t id = next_stream_id.fetch_add(1, std::memory_order_relaxed);
        auto buf = std::make_shared<StreamBuffer>();
        buf->stream_id = id;
        buf->capacity = config.stream_hold_chunks;
        buf->limit = std::max<size_t>(1, config.stream_hold_chunks);
        buf->hold_bytes = std::max<size_t>(1, config.stream_hold_bytes);
        auto e = std::make_shared<StreamEntry>();
        e->remote_id_hex = remote;
        e->buffer = buf;
        e->wakeup = std::make_shared<asio::steady_timer>(ioc);
        e->conn_id = conn_id;
        e->writer = std::move(w);
        e->initiated_locally = initiated_locally;
        e->life = life;
        {
            std::lock_guard l(streams_mu);
            streams.emplace(id, e);
        }
        auto self = shared_from_this();
        auto reader = std::make_shared<StreamReader>(std::move(r));
        spawn([self, reader, e]() { return self->stream_reader_task(reader, e); });
        return id;
    }

    asio::awaitable<void> accept_streams_task(Connection c, std::string remote, uint64_t conn_id, LifePtr life) {
        for (;;) {
            auto s = co_await c.accept_bi();
            if (!s.ok()) co_return;
            // Past the cap the halves are dropped: the peer's sends on it are stopped.
            if (life->streams.fetch_add(1) >= config.max_streams_per_conn) continue;
            StreamWriter w;
            w.quic.emplace(std::move(s->first));
            StreamReader r;
            r.quic.emplace(std::move(s->second));
            register_stream(conn_id, remote, std::move(w), std::move(r), false, life);
        }
    }

    asio::awaitable<void> watch_conn_closed_task(Connection c, std::string remote, uint64_t conn_id, LifePtr life) {
        (void)co_await c.closed();
        {
            std::lock_guard l(conns_mu);
            conns.erase(conn_id);
        }
        life->closed.store(true);
        presence_push("disconnected", conn_id, remote);
        std::vector<EntryPtr> mine;
        {
            std::lock_guard l(streams_mu);
            for (auto& [id, e] : streams)
                if (e->conn_id == conn_id) mine.push_back(e);
        }
        for (auto& e : mine) {
            bool fin;
            {
                std::lock_guard l(e->buffer->mu);
                fin = e->buffer->finished;
            }
            if (fin) bury(e);
        }
    }

    // A finished stream of a closed connection: kept listed among the newest
    // `max_closed_streams` such streams, then forgotten.
    void bury(const EntryPtr& e) {
        if (e->buried.exchange(true)) return;
        std::lock_guard l(streams_mu);
        graveyard.push_back(e->buffer->stream_id);
        size_t freed = 0;
        while (graveyard.size() > config.max_closed_streams) {
            if (auto it = streams.find(graveyard.front()); it != streams.end()) {
                std::lock_guard b(it->second->buffer->mu);
                freed += it->second->buffer->drop_through(UINT64_MAX);
                streams.erase(it);
            }
            graveyard.pop_front();
        }
        budget_give(freed);
    }

    asio::awaitable<void> stream_read_backpressure(const EntryPtr& e) {
        for (;;) {
            if (stopping.load()) co_return;
            {
                std::lock_guard l(e->buffer->mu);
                if (!e->buffer->full()) co_return;
            }
            co_await park(*e->wakeup);
        }
    }

    // Each read first waits, taking nothing, until the peer's bytes are there, and only then
    // for room in the host-wide hold: a reader of an idle stream holds no room, and bytes
    // that find none stay with the peer's flow control.
    asio::awaitable<void> stream_reader_task(std::shared_ptr<StreamReader> r, EntryPtr e) {
        const BufferPtr& b = e->buffer;
        for (;;) {
            co_await stream_read_backpressure(e);
            std::optional<std::string> chunk;
            bool roomed = false;
            if (r->quic) {
                auto ready = co_await r->quic->read_chunk(0);
                if (ready.ok() && ready->has_value()) roomed = co_await budget_room(e);
                if (roomed) {
                    auto got = co_await r->quic->read_chunk(STREAM_READ_CHUNK);
                    if (got.ok() && got->has_value()) chunk = std::move(**got);
                }
            } else {
                co_await pipe_readable(r->pipe);
                roomed = co_await budget_room(e);
                if (roomed) {
                    auto got = co_await pipe_read(r->pipe);
                    if (got.ok() && !got->empty()) chunk = std::move(*got);
                }
            }
            // What the read did not fill goes back.
            if (roomed) budget_give(STREAM_READ_CHUNK - (chunk ? chunk->size() : 0));
            std::lock_guard l(b->mu);
            if (!chunk) {
                b->finished = true;
                if (b->subscriber) buffer_deliver_eof(b);
                break;
            }
            RingChunk c{b->next_seq++, std::make_shared<const std::string>(std::move(*chunk))};
            b->held_bytes += c.bytes->size();
            b->ring.push_back(c);
            if (b->subscriber) buffer_deliver_chunk(b, e, c);
        }
        if (e->life->closed.load()) bury(e);
    }

    uint64_t open_loopback_stream_pair(uint64_t conn_id, const std::string& remote, const LifePtr& life) {
        auto a_to_b = std::make_shared<PipeDir>(ex());
        auto b_to_a = std::make_shared<PipeDir>(ex());
        register_stream(conn_id, remote, StreamWriter{std::nullopt, b_to_a}, StreamReader{std::nullopt, a_to_b},
                        false, life);
        return register_stream(conn_id, remote, StreamWriter{std::nullopt, a_to_b},
                               StreamReader{std::nullopt, b_to_a}, true, life);
    }

    asio::awaitable<Result<uint64_t, IoError>> open_stream(Connection c, uint64_t conn_id, std::string remote,
                                                           LifePtr life) {
        if (life->streams.load() >= config.max_streams_per_conn)
            co_return err(io_other(fmt::format("conn {} has reached its limit of {} streams", conn_id,
                                               config.max_streams_per_conn)));
        auto s = co_await c.open_bi();
        if (!s.ok()) co_return err(io_other(s.error().to_string()));
        life->streams.fetch_add(1);
        StreamWriter w;
        w.quic.emplace(std::move(s->first));
        StreamReader r;
        r.quic.emplace(std::move(s->second));
        co_return register_stream(conn_id, remote, std::move(w), std::move(r), true, life);
    }

    // Under the entry's writer lock (held by the calling broker thread).
    static asio::awaitable<Status<IoError>> write_stream(EntryPtr e, std::string bytes, bool finish) {
        StreamWriter& w = e->writer;
        if (!bytes.empty()) {
            if (w.quic) {
                auto s = co_await w.quic->write_all(std::move(bytes));
                if (!s.ok()) co_return err(io_other(s.error().to_string()));
            } else {
                auto s = co_await pipe_write(w.pipe, std::move(bytes));
                if (!s.ok()) co_return s;
            }
        }
        if (finish) {
            if (w.quic) {
                auto s = co_await w.quic->finish();
                if (!s.ok()) co_return err(io_other(s.error().to_string()));
            } else {
                if (w.pipe->broken) co_return err(pipe_broken());
                w.pipe->write_shut = true;
                w.pipe->readable.cancel();
            }
        }
        co_return Unit{};
    }

    asio::awaitable<Result<Dialed, IoError>> dial_peer(endpoint::EndpointAddr addr, Json own_addr) {
        auto c = co_await endpoint::connect_net(*ep, std::move(addr));
        if (!c.ok()) co_return err(io_other(c.error().to_string()));
        std::set<std::string> proven;
        if (config.subnet_source) {
            auto material = config.subnet_source();
            std::optional<seedproofx::MeshHooks> hooks;
            if (config.hooks) hooks = *config.hooks;
            auto out = co_await seedproofx::seedproof_exchange(*c, own_key(), seedproofx::Role::Dialer,
                                                               std::move(material), std::move(hooks), own_addr);
            if (!out.ok()) {
                c->close(kCloseCode, "seed-proof failed");
                co_return err(seed_proof_failed_error());
            }
            proven.insert(out->begin(), out->end());
        }
        auto [id, remote] = register_conn(std::move(*c), std::move(proven));
        co_return Dialed{id, remote};
    }

    // Incoming connections: with subnet material each proves membership (within the bound)
    // before it is registered; without, every one is refused.
    asio::awaitable<void> accept_conns_task() {
        for (;;) {
            auto c = co_await ep->accept(std::string(endpoint::kNetAlpn));
            if (!c.ok()) co_return;
            if (!config.subnet_source) {
                c->close(kCloseCode, "this host accepts no incoming connections");
                continue;
            }
            if (unproven.fetch_add(1) >= config.max_unproven_conns) {
                unproven.fetch_sub(1);
                c->close(kCloseCode, "too many connections proving membership");
                continue;
            }
            auto self = shared_from_this();
            spawn([self, conn = std::move(*c)]() { return self->admit(conn); });
        }
    }

    asio::awaitable<void> admit(Connection c) {
        struct Release {
            std::atomic<size_t>& n;
            ~Release() { n.fetch_sub(1); }
        } release{unproven};
        auto material = config.subnet_source();
        std::optional<seedproofx::MeshHooks> hooks;
        if (config.hooks) hooks = *config.hooks;
        Json own = own_addr_json();
        asio::steady_timer t(ex(), config.op_bound);
        auto r = co_await (seedproofx::seedproof_exchange(c, own_key(), seedproofx::Role::Acceptor, std::move(material),
                                                          std::move(hooks), own) ||
                           t.async_wait(asio::use_awaitable));
        if (r.index() != 0 || !std::get<0>(r).ok()) {
            c.close(kCloseCode, "seed-proof failed");
            co_return;
        }
        const auto& got = *std::get<0>(r);
        register_conn(c, std::set<std::string>(got.begin(), got.end()));
    }

    Json own_addr_json() const {
        auto a = endpoint::own_addr(*ep);
        return endpoint::addr_to_json(a);
    }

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
    // expiry error naming `bound`.
    template <class T, class F>
    Result<T, IoError> bounded(Ms bound, F make_op, std::function<IoError()> on_expiry = {}) {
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
    void shutdown() {
        std::promise<void> posted;
        stopping.store(true);
        asio::post(ioc, [this, &posted] {
            accept_cancel.emit(asio::cancellation_type::all);
            std::vector<Connection> cs;
            {
                std::lock_guard l(conns_mu);
                for (auto& [id, c] : conns)
                    if (c.connection) cs.push_back(*c.connection);
            }
            for (auto& c : cs) c.close(kCloseCode, "host shutting down");
            std::vector<EntryPtr> es;
            {
                std::lock_guard l(streams_mu);
                for (auto& [id, e] : streams) es.push_back(e);
            }
            for (auto& e : es) {
                if (e->writer.pipe) pipe_break(e->writer.pipe);
                e->wakeup->cancel();
            }
            posted.set_value();
        });
        posted.get_future().wait();
        for (int i = 0; i < 2000 && tasks.load() > 0; ++i) std::this_thread::sleep_for(Ms(5));
    }
};

namespace {

class Host final : public NetHost {
public:
    explicit Host(std::shared_ptr<NetHostShared> s)
        : s_(std::move(s)), dial_ops_(s_->config.max_op_ids), stream_ops_(s_->config.max_op_ids) {}

    ~Host() override {
        s_->shutdown();
        {
            std::lock_guard l(s_->streams_mu);
            s_->streams.clear();
        }
        {
            std::lock_guard l(s_->conns_mu);
            s_->conns.clear();
        }
        // The endpoint's last handle goes before the network thread's io_context, so that its
        // pending operations still have an executor to complete on.
        asio::post(s_->ioc, [s = s_] { s->ep.reset(); });
        s_->work.reset();
        s_->thread.join();
    }

    std::string node_id_hex() const override { return endpoint::endpoint_id_hex(*s_->ep); }
    Json addr_json() const override { return s_->own_addr_json(); }
    uint64_t conn_count() const override {
        std::lock_guard l(s_->conns_mu);
        return s_->conns.size();
    }

    Result<Dialed, IoError> dial(const EndpointAddr& addr) override {
        Json own = s_->own_addr_json();
        auto s = s_;
        return s_->bounded<Dialed>(s_->config.op_bound, [s, addr, own] { return s->dial_peer(addr, own); });
    }
    void record_dial_op(uint64_t op_id, uint64_t conn_id) override { dial_ops_.put(op_id, conn_id); }
    std::optional<uint64_t> dial_op_conn(uint64_t op_id) const override { return dial_ops_.get(op_id); }
    std::optional<std::string> conn_remote_id_hex(uint64_t conn_id) const override {
        std::lock_guard l(s_->conns_mu);
        auto it = s_->conns.find(conn_id);
        if (it == s_->conns.end()) return std::nullopt;
        return it->second.remote_id_hex;
    }
    Json conn_remote_addr(uint64_t conn_id) const override {
        std::optional<Connection> c;
        {
            std::lock_guard l(s_->conns_mu);
            auto it = s_->conns.find(conn_id);
            if (it == s_->conns.end() || !it->second.connection) return nullptr;
            c = it->second.connection;
        }
        auto a = endpoint::remote_addr(*c);
        if (a.addrs.empty()) return nullptr;
        return endpoint::addr_to_json(a);
    }
    Dialed dial_loopback() override {
        std::string hex = s_->own_key().to_hex();
        std::lock_guard l(loopback_mu_);
        if (loopback_) return {*loopback_, hex};
        uint64_t id = s_->next_conn_id.fetch_add(1, std::memory_order_relaxed);
        {
            std::lock_guard c(s_->conns_mu);
            s_->conns.emplace(id, ConnEntry{hex, std::nullopt, {}, std::make_shared<ConnLife>()});
        }
        loopback_ = id;
        return {id, hex};
    }

    Result<uint64_t, IoError> stream_open(uint64_t conn_id) override {
        std::optional<Connection> c;
        std::string remote;
        LifePtr life;
        {
            std::lock_guard l(s_->conns_mu);
            auto it = s_->conns.find(conn_id);
            if (it == s_->conns.end()) return err(no_such_conn_error(conn_id));
            c = it->second.connection;
            remote = it->second.remote_id_hex;
            life = it->second.life;
        }
        auto s = s_;
        if (!c) {
            return s_->run<Result<uint64_t, IoError>>(
                [s, conn_id, remote, life]() -> asio::awaitable<Result<uint64_t, IoError>> {
                    co_return s->open_loopback_stream_pair(conn_id, remote, life);
                });
        }
        const Ms bound = s_->config.op_bound;
        return s_->bounded<uint64_t>(
            bound, [s, c = *c, conn_id, remote, life] { return s->open_stream(c, conn_id, remote, life); },
            [bound, conn_id] { return stream_credit_expired_error(bound, conn_id); });
    }
    void record_stream_op(uint64_t op_id, uint64_t stream_id) override { stream_ops_.put(op_id, stream_id); }
    std::optional<uint64_t> stream_op_stream(uint64_t op_id) const override { return stream_ops_.get(op_id); }

    Status<IoError> stream_send(uint64_t stream_id, std::string_view bytes, bool finish) override {
        EntryPtr e;
        {
            std::lock_guard l(s_->streams_mu);
            auto it = s_->streams.find(stream_id);
            if (it == s_->streams.end()) return err(no_such_stream_error(stream_id));
            e = it->second;
        }
        const Ms bound = s_->config.op_bound;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::unique_lock release(e->writer_mu, std::defer_lock);
        if (!release.try_lock_until(deadline)) return err(bound_expired_error(bound));
        if (e->failed.load()) return err(stream_failed_error(stream_id));
        if (bytes.empty() && !finish) return Unit{};
        auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
        // The wait for the lock took the whole bound: nothing was written, nothing fails.
        if (left.count() <= 0) return err(bound_expired_error(bound));
        std::string copy(bytes);
        const bool writes = !copy.empty();
        auto r = s_->bounded<Unit>(
            left,
            [e, copy = std::move(copy), finish]() mutable { return NetHostShared::write_stream(e, std::move(copy), finish); },
            [e, writes, bound] {
                // Part of the bytes may have reached the peer: a retry must not write them
                // again, and the stream is never finished, so what the peer holds never looks
                // like a whole message. Nothing is reset: the bytes handed over before, those
                // of earlier sends included, stay the peer's to read.
                if (writes) e->failed.store(true);
                return bound_expired_error(bound);
            });
        if (!r.ok()) return err(r.error());
        return Unit{};
    }

    std::vector<msg::NetStreamInfo> streams() const override {
        std::vector<msg::NetStreamInfo> out;
        std::lock_guard l(s_->streams_mu);
        for (auto& [id, e] : s_->streams) {
            std::lock_guard b(e->buffer->mu);
            out.push_back({id, e->conn_id, e->remote_id_hex, e->buffer->next_seq, e->buffer->finished,
                           e->initiated_locally});
        }
        return out;
    }

    Status<IoError> stream_subscribe(uint64_t stream_id, WriterPtr writer, uint64_t from_seq) override {
        EntryPtr e;
        {
            std::lock_guard l(s_->streams_mu);
            auto it = s_->streams.find(stream_id);
            if (it == s_->streams.end()) return err(no_such_stream_error(stream_id));
            e = it->second;
        }
        auto started = s_->feed_for(writer);
        if (!started.ok()) return err(std::move(started).error());
        auto feed = std::move(started).value();
        const BufferPtr& b = e->buffer;
        bool wake = false;
        size_t freed = 0;
        {
            std::lock_guard l(b->mu);
            b->subscriber = feed;
            // Chunks below `from_seq` the brain says it has: they leave the hold.
            bool was_full = b->full();
            if (from_seq > 0) freed = b->drop_through(from_seq - 1);
            wake = was_full && !b->full();
            for (const auto& c : b->ring) {
                if (!b->subscriber) break;
                s_->buffer_deliver_chunk(b, e, c);
            }
            if (b->finished && b->subscriber) s_->buffer_deliver_eof(b);
        }
        s_->budget_give(freed);
        if (wake) s_->wake(e->wakeup);
        return Unit{};
    }
    void stream_unsubscribe(uint64_t stream_id, const WriterPtr& writer) override {
        EntryPtr e;
        {
            std::lock_guard l(s_->streams_mu);
            auto it = s_->streams.find(stream_id);
            if (it == s_->streams.end()) return;
            e = it->second;
        }
        std::lock_guard l(e->buffer->mu);
        if (e->buffer->subscriber && e->buffer->subscriber->writer() == writer) e->buffer->subscriber.reset();
    }
    Status<IoError> presence_subscribe(WriterPtr writer, uint64_t from_seq) override {
        auto started = s_->feed_for(writer);
        if (!started.ok()) return err(std::move(started).error());
        auto feed = std::move(started).value();
        std::lock_guard l(s_->presence_mu);
        s_->presence.subscriber = feed;
        for (const auto& ev : s_->presence.ring) {
            if (!s_->presence.subscriber) break;
            if (ev.seq >= from_seq) s_->presence_deliver(ev);
        }
        return Unit{};
    }
    void presence_unsubscribe(const WriterPtr& writer) override {
        std::lock_guard l(s_->presence_mu);
        if (s_->presence.subscriber && s_->presence.subscriber->writer() == writer) s_->presence.subscriber.reset();
    }

    Result<std::string, PairJoinError> pair_join(const std::string& subnet, const std::string& code,
                                                 const EndpointAddr* responder) override {
        pairhost::JoinRequest req{subnet, pairhost::secret_copy(code), responder ? std::optional(*responder) : std::nullopt};
        auto s = s_;
        return s_->run<Result<std::string, PairJoinError>>(
            [s, req = std::move(req)]() mutable {
                return pairhost::join(*s->ep, pairhost::StorePaths::from_env(), std::move(req));
            });
    }

private:
    std::shared_ptr<NetHostShared> s_;
    OpMap dial_ops_;
    OpMap stream_ops_;
    std::mutex loopback_mu_;
    std::optional<uint64_t> loopback_;
};

}  // namespace

void use_store(HostConfig& config, const env::Source& src) {
    const env::Source* s = &src;
    config.subnet_source = [s] { return seedproofx::material_from_store(subnet::SubnetStore::load(*s)); };
    config.hooks = std::make_shared<seedproofx::MeshHooks>(seedproofx::store_hooks(src));
}

Result<std::shared_ptr<NetHost>, std::string> make_host(HostConfig config) {
    identity::IdentitySecretKey key = identity::IdentitySecretKey::generate();
    if (!config.secret_key.empty()) {
        if (config.secret_key.size() != 32) return err(std::string("endpoint bind failed: the secret key is not 32 bytes"));
        identity::Bytes32 b{};
        std::copy(config.secret_key.begin(), config.secret_key.end(), b.begin());
        key = identity::IdentitySecretKey::from_secret_bytes(b);
    }
    endpoint::Options opt;
    opt.idle_timeout = config.idle_timeout;
    opt.keep_alive = config.keep_alive;
    // The peer may hold as many streams open as the host registers on a connection; one that
    // keeps its sending halves open then never runs the opener out of credit below the cap.
    opt.max_streams = std::max<size_t>(1, config.max_streams_per_conn);
    auto ep = endpoint::Endpoint::bind(config.bind, key, opt);
    if (!ep.ok()) return err(ep.error().to_string());
    auto s = std::make_shared<NetHostShared>(std::move(config));
    s->own_key_store = key.public_key();
    s->ep.emplace(std::move(ep).value());
    s->ep->listen(std::string(endpoint::kNetAlpn));
    s->work.emplace(s->ioc.get_executor());
    auto thread = threads::start("network host", [raw = s.get()] { raw->ioc.run(); });
    if (!thread.ok()) {
        s->work.reset();
        return err(thread.error().message);
    }
    s->thread = std::move(thread).value();
    auto host = std::make_shared<Host>(s);
    s->tasks.fetch_add(1);
    asio::co_spawn(s->ioc, NetHostShared::counted(s, [raw = s.get()] { return raw->accept_conns_task(); }),
                   asio::bind_cancellation_slot(s->accept_cancel.slot(), asio::detached));
    return std::shared_ptr<NetHost>(host);
}

}  // namespace nethost
