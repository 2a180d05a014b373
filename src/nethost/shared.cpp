// The network thread's side of the host: registering connections and streams, the tasks that
// accept, admit, watch and read them, dialing, the host-wide hold, delivery to subscribers,
// and shutdown.
#include "nethost/shared.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include <fmt/format.h>

#include "broker/broker.hpp"
#include "nethost/seedproof_exchange.hpp"

namespace nethost::detail {

using namespace asio::experimental::awaitable_operators;

Result<FeedPtr, IoError> NetHostShared::feed_for(const WriterPtr& w) {
    const auto now = std::chrono::steady_clock::now();
    ranked::Lock l(feeds_mu);
    if (auto it = feeds.find(w.get()); it != feeds.end() && it->second.feed->writer() == w) {
        it->second.used = now;
        return it->second.feed;
    }
    // A forwarder no subscription uses any more is kept a while: a brain that follows stream
    // after stream, each ended before the next, keeps one thread rather than starting one for
    // each. Then it goes, and with it its hold on the brain's writer.
    for (auto it = feeds.begin(); it != feeds.end();)
        it = it->second.feed.use_count() == 1 && now - it->second.used > kFeedLinger ? feeds.erase(it)
                                                                                     : std::next(it);
    auto f = Feed::start(w, config.subscriber_queue);
    if (f.ok()) feeds[w.get()] = FeedSlot{*f, now};
    return f;
}

void NetHostShared::drop_feed(const WriterPtr& w) {
    FeedPtr gone;  // let go after the lock
    ranked::Lock l(feeds_mu);
    if (auto it = feeds.find(w.get()); it != feeds.end() && it->second.feed->writer() == w) {
        gone = std::move(it->second.feed);
        feeds.erase(it);
    }
}

// ---- presence ----

void NetHostShared::presence_push(std::string kind, uint64_t conn_id, const std::string& remote) {
    ranked::Lock l(presence_mu);
    msg::NetPresenceEvent ev{presence.next_seq++, std::move(kind), conn_id, remote};
    presence.ring.push_back(ev);
    while (presence.ring.size() > presence.capacity) presence.ring.pop_front();
    if (presence.subscriber) presence_deliver(ev);
}

void NetHostShared::presence_deliver(const msg::NetPresenceEvent& ev) {
    if (presence.subscriber->offer({encode(msg::net_presence_envelope(ev)), {}, {}})) return;
    presence.subscriber->notice(fmt::format(
        "net presence subscription dropped: the subscriber queue is full; subscribe again from seq {}", ev.seq));
    presence.subscriber.reset();
}

// ---- stream buffers ----

void NetHostShared::buffer_deliver_chunk(const BufferPtr& b, const EntryPtr& e, const RingChunk& c) {
    std::weak_ptr<StreamEntry> we = e;
    std::weak_ptr<NetHostShared> ws = weak_from_this();
    uint64_t seq = c.seq;
    auto delivered = [we, ws, seq] {
        auto e = we.lock();
        if (!e) return;
        auto& buf = *e->buffer;
        bool wake = false, drained = false;
        std::deque<RingChunk> taken;  // their bytes go back to the budget after the lock
        {
            ranked::Lock l(buf.mu);
            bool was_full = buf.full();
            taken = buf.drop_through(seq);
            drained = buf.ring.empty();
            // A reader waiting for room may now take its one read of a drained stream.
            wake = buf.reader_waits && ((was_full && !buf.full()) || drained);
        }
        taken.clear();
        auto s = ws.lock();
        if (!s) return;
        if (wake) s->wake(e->wakeup);
        if (drained) s->retire_if_ended(e);
    };
    auto make = [stream_id = b->stream_id, c] {
        return encode(msg::net_stream_data_envelope(stream_id, c.seq, c.bytes()));
    };
    if (b->subscriber->offer({nullptr, delivered, make})) return;
    buffer_evict(b);
}

void NetHostShared::buffer_deliver_eof(const BufferPtr& b) {
    if (!b->subscriber->offer({encode(msg::net_stream_eof_envelope(b->stream_id, b->next_seq, b->cut)), {}, {}})) {
        buffer_evict(b);
        return;
    }
    // The stream has ended for its brain: nothing more comes, and the brain's forwarder is
    // not kept for it.
    b->subscriber.reset();
}

void NetHostShared::buffer_evict(const BufferPtr& b) {
    uint64_t from = b->ring.empty() ? b->next_seq : b->ring.front().seq;
    b->subscriber->notice(fmt::format(
        "net stream {} subscription dropped: the subscriber queue is full; subscribe again from seq {}",
        b->stream_id, from));
    b->subscriber.reset();
}

void NetHostShared::wake(const std::weak_ptr<asio::steady_timer>& wt) {
    asio::post(ioc, [wt] {
        if (auto t = wt.lock()) t->cancel();
    });
}

// ---- the host-wide hold ----

asio::awaitable<std::optional<Hold>> NetHostShared::budget_room(const EntryPtr& e) {
    for (;;) {
        if (stopping.load()) {
            budget->leave(e);
            co_return std::nullopt;
        }
        bool drained;
        {
            ranked::Lock l(e->buffer->mu);
            drained = e->buffer->subscriber && e->buffer->ring.empty();
            e->buffer->reader_waits = true;
        }
        if (auto room = budget->take(e, drained)) {
            ranked::Lock l(e->buffer->mu);
            e->buffer->reader_waits = false;
            co_return room;
        }
        // Nothing waits on a closed connection: its streams end with what they hold.
        if (e->life->closed.load()) {
            budget->leave(e);
            co_return std::nullopt;
        }
        co_await park(*e->wakeup);
    }
}

// ---- open streams ----

void NetHostShared::send_side_ended(const EntryPtr& e) {
    if (e->send_ended.exchange(true)) return;
    retire_if_ended(e);
}

void NetHostShared::retire_if_ended(const EntryPtr& e) {
    if (e->buried.load()) return;
    {
        ranked::Lock l(e->buffer->mu);
        if (!e->buffer->finished || !e->buffer->ring.empty()) return;
    }
    // Read after the ring: a close that came meanwhile is seen here, or its own look at the
    // ring saw it empty.
    if (e->life->closed.load()) {
        bury(e);
        return;
    }
    if (!e->send_ended.load() || e->retired.exchange(true)) return;
    if (e->writer.quic) {
        if (e->initiated_locally) {
            e->life->local_open.fetch_sub(1);
        } else {
            std::optional<Connection> c;
            {
                ranked::Lock l(conns_mu);
                if (auto it = conns.find(e->conn_id); it != conns.end()) c = it->second.connection;
            }
            if (c) c->grant_streams(1);
        }
    }
    std::vector<EntryPtr> forgotten;  // let go after the table's lock
    ranked::Lock l(streams_mu);
    auto& rows = e->life->ended_rows;
    rows.push_back(e->buffer->stream_id);
    while (rows.size() > config.max_closed_streams) {
        // Its ring is empty and its reader has ended: nothing is held for it any more.
        if (auto it = streams.find(rows.front()); it != streams.end()) {
            forgotten.push_back(std::move(it->second));
            streams.erase(it);
        }
        rows.pop_front();
    }
}

// ---- registration (network thread) ----

std::pair<uint64_t, std::string> NetHostShared::register_conn(Connection c, std::set<std::string> proven) {
    std::string remote = c.remote_id().to_hex();
    uint64_t conn_id = next_conn_id.fetch_add(1, std::memory_order_relaxed);
    auto life = std::make_shared<ConnLife>();
    {
        ranked::Lock l(conns_mu);
        conns.emplace(conn_id, ConnEntry{remote, c, std::move(proven), life});
    }
    presence_push("connected", conn_id, remote);
    auto self = shared_from_this();
    spawn([self, c, remote, conn_id, life]() { return self->watch_conn_closed_task(c, remote, conn_id, life); });
    spawn([self, c, remote, conn_id, life]() { return self->accept_streams_task(c, remote, conn_id, life); });
    return {conn_id, remote};
}

uint64_t NetHostShared::register_stream(uint64_t conn_id, const std::string& remote, StreamWriter w, StreamReader r,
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
        ranked::Lock l(streams_mu);
        streams.emplace(id, e);
    }
    auto self = shared_from_this();
    auto reader = std::make_shared<StreamReader>(std::move(r));
    spawn([self, reader, e]() { return self->stream_reader_task(reader, e); });
    return id;
}

asio::awaitable<void> NetHostShared::accept_streams_task(Connection c, std::string remote, uint64_t conn_id,
                                                         LifePtr life) {
    for (;;) {
        auto s = co_await c.accept_bi();
        if (!s.ok()) co_return;
        // The peer opens only as many as its credit allows, which comes back as streams
        // retire: every stream accepted is registered.
        StreamWriter w;
        w.quic.emplace(std::move(s->first));
        StreamReader r;
        r.quic.emplace(std::move(s->second));
        register_stream(conn_id, remote, std::move(w), std::move(r), false, life);
    }
}

asio::awaitable<void> NetHostShared::watch_conn_closed_task(Connection c, std::string remote, uint64_t conn_id,
                                                            LifePtr life) {
    (void)co_await c.closed();
    {
        ranked::Lock l(conns_mu);
        conns.erase(conn_id);
    }
    life->closed.store(true);
    presence_push("disconnected", conn_id, remote);
    std::vector<EntryPtr> mine;
    {
        ranked::Lock l(streams_mu);
        for (auto& [id, e] : streams)
            if (e->conn_id == conn_id) mine.push_back(e);
    }
    // Readers waiting for room in the ring or the budget end their streams now: what the
    // rings hold stays readable, then the end.
    for (auto& e : mine) e->wakeup->cancel();
    for (auto& e : mine) retire_if_ended(e);
}

void NetHostShared::bury(const EntryPtr& e) {
    if (e->buried.exchange(true)) return;
    std::vector<EntryPtr> forgotten;  // let go after the table's lock
    ranked::Lock l(streams_mu);
    graveyard.push_back(e->buffer->stream_id);
    while (graveyard.size() > config.max_closed_streams) {
        // Only rows whose bytes brains have taken come here: forgetting one loses nothing.
        if (auto it = streams.find(graveyard.front()); it != streams.end()) {
            forgotten.push_back(std::move(it->second));
            streams.erase(it);
        }
        graveyard.pop_front();
    }
}

asio::awaitable<void> NetHostShared::stream_read_backpressure(const EntryPtr& e) {
    for (;;) {
        if (stopping.load()) co_return;
        {
            ranked::Lock l(e->buffer->mu);
            e->buffer->reader_waits = e->buffer->full();
            if (!e->buffer->reader_waits) co_return;
        }
        if (e->life->closed.load()) co_return;
        struct Waiting {
            std::atomic<size_t>& n;
            explicit Waiting(std::atomic<size_t>& c) : n(c) { ++n; }
            ~Waiting() { --n; }
        } waiting{ring_waits};
        co_await park(*e->wakeup);
    }
}

namespace {

// Reads' worth of room a reader takes at most at once: one crossing to the endpoint's thread
// brings the chunks a busy stream has waiting.
constexpr size_t kReadBatch = 8;

// The reads' worth of room `b` may take beyond one before its ring is full, as that many reads
// one after the other would: its last read may pass `hold_bytes` by a chunk, as a single one may.
size_t batch_room(const StreamBuffer& b) REQUIRES(b.mu) {
    const size_t chunks = b.ring.size() < b.limit ? b.limit - b.ring.size() : 1;
    const size_t left = b.held_bytes < b.hold_bytes ? b.hold_bytes - b.held_bytes : 1;
    const size_t bytes = (left + STREAM_READ_CHUNK - 1) / STREAM_READ_CHUNK;
    return std::min({kReadBatch, chunks, bytes}) - 1;
}

}  // namespace

asio::awaitable<void> NetHostShared::stream_reader_task(std::shared_ptr<StreamReader> r, EntryPtr e) {
    const BufferPtr& b = e->buffer;
    for (;;) {
        co_await stream_read_backpressure(e);
        std::string got_bytes;
        std::optional<Hold> room;
        // Whether the stream ended by its sender's finish; any other end (a reset, a read
        // error, the connection's end with bytes still to come) is a cut.
        bool finished_by_sender = false;
        bool full;
        size_t more = 0;
        {
            ranked::Lock l(b->mu);
            full = b->full();
            if (!full) more = batch_room(*b);
        }
        if (full) {
            // The connection closed while the ring was full: the stream ends with what it holds.
        } else if (r->quic) {
            auto ready = co_await r->quic->read_chunk(0);
            if (ready.ok() && ready->has_value()) room = co_await budget_room(e);
            finished_by_sender = ready.ok() && !ready->has_value();
            if (room) {
                // Only this task adds to the ring, so the room looked at above is still there.
                const size_t reads = 1 + budget->widen(*room, e, more);
                auto got = co_await r->quic->read_some(reads * STREAM_READ_CHUNK);
                if (got.ok() && got->has_value()) got_bytes = std::move(**got);
                finished_by_sender = got.ok() && !got->has_value();
            }
        } else {
            co_await pipe_readable(r->pipe);
            room = co_await budget_room(e);
            if (room) {
                auto got = co_await pipe_read(r->pipe);
                if (got.ok()) got_bytes = std::move(*got);
                finished_by_sender = got.ok() && got->empty();
            }
        }
        const bool ended = got_bytes.empty();
        const bool took = room.has_value();
        // What the read did not fill goes back; the rest stays held with its chunks.
        if (took) room->shrink_to(got_bytes.size());
        std::shared_ptr<const ReadBlock> block;
        if (!ended) block = std::make_shared<const ReadBlock>(ReadBlock{std::move(got_bytes), std::move(*room)});
        {
            ranked::Lock l(b->mu);
            if (ended) {
                b->finished = true;
                b->cut = !finished_by_sender;
                if (b->subscriber) buffer_deliver_eof(b);
            } else {
                // One chunk per read's worth, in stream order, all sharing the read's bytes.
                for (size_t at = 0; at < block->bytes.size(); at += STREAM_READ_CHUNK) {
                    const size_t len = std::min(STREAM_READ_CHUNK, block->bytes.size() - at);
                    b->held_bytes += len;
                    b->ring.push_back(RingChunk{b->next_seq++, block, at, len});
                    if (b->subscriber) buffer_deliver_chunk(b, e, b->ring.back());
                }
            }
        }
        // After the buffer's lock: the budget's is never taken under it.
        if (took) budget->read_done();
        if (ended) break;
    }
    retire_if_ended(e);
}

uint64_t NetHostShared::open_loopback_stream_pair(uint64_t conn_id, const std::string& remote, const LifePtr& life) {
    auto a_to_b = std::make_shared<PipeDir>(ex());
    auto b_to_a = std::make_shared<PipeDir>(ex());
    register_stream(conn_id, remote, StreamWriter{std::nullopt, b_to_a}, StreamReader{std::nullopt, a_to_b},
                    false, life);
    return register_stream(conn_id, remote, StreamWriter{std::nullopt, a_to_b},
                           StreamReader{std::nullopt, b_to_a}, true, life);
}

asio::awaitable<Result<uint64_t, IoError>> NetHostShared::open_stream(Connection c, uint64_t conn_id,
                                                                      std::string remote, LifePtr life) {
    if (life->local_open.fetch_add(1) >= config.max_streams_per_conn) {
        life->local_open.fetch_sub(1);
        co_return err(io_other(fmt::format("conn {} has reached its limit of {} streams", conn_id,
                                           config.max_streams_per_conn)));
    }
    // The place is given back unless a stream comes of it (also when the bound drops the
    // open where it stands).
    struct Place {
        ConnLife& life;
        bool kept = false;
        ~Place() {
            if (!kept) life.local_open.fetch_sub(1);
        }
    } place{*life};
    auto s = co_await c.open_bi();
    if (!s.ok()) co_return err(io_other(s.error().to_string()));
    place.kept = true;
    StreamWriter w;
    w.quic.emplace(std::move(s->first));
    StreamReader r;
    r.quic.emplace(std::move(s->second));
    co_return register_stream(conn_id, remote, std::move(w), std::move(r), true, life);
}

asio::awaitable<Status<IoError>> NetHostShared::write_stream(EntryPtr e, std::string bytes, bool finish) {
    StreamWriter& w = e->writer;
    // A failed write or finish ends the sending side as a finish does.
    if (!bytes.empty()) {
        if (w.quic) {
            auto s = co_await w.quic->write_all(std::move(bytes));
            if (!s.ok()) {
                send_side_ended(e);
                co_return err(io_other(s.error().to_string()));
            }
        } else {
            auto s = co_await pipe_write(w.pipe, std::move(bytes));
            if (!s.ok()) {
                send_side_ended(e);
                co_return s;
            }
        }
    }
    if (finish) {
        if (w.quic) {
            auto s = co_await w.quic->finish();
            send_side_ended(e);
            if (!s.ok()) co_return err(io_other(s.error().to_string()));
        } else {
            send_side_ended(e);
            if (w.pipe->broken) co_return err(pipe_broken());
            w.pipe->write_shut = true;
            w.pipe->readable.cancel();
        }
    }
    co_return Unit{};
}

void NetHostShared::end_cut_stream(const EntryPtr& e) {
    auto self = shared_from_this();
    spawn([self, e]() -> asio::awaitable<void> {
        StreamWriter& w = e->writer;
        if (w.quic) {
            // Fails at once when the connection has ended: the peer's row ends by that.
            (void)co_await w.quic->acknowledged();
            w.quic->reset(kCutCode);
            co_return;
        }
        // Loopback: the far end's reader has taken every byte out of the pipe.
        while (!w.pipe->broken && !w.pipe->buf.empty()) co_await park(w.pipe->writable);
        pipe_break(w.pipe);
    });
}

asio::awaitable<Result<Dialed, IoError>> NetHostShared::dial_peer(endpoint::EndpointAddr addr, Json own_addr) {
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

namespace {

// The IP address of a connection's peer, without its port; empty when it has no path.
std::string source_of(const Connection& c) {
    for (const auto& p : c.paths()) {
        if (p.addr.kind != endpoint::TransportAddr::Kind::Ip) continue;
        const std::string& t = p.addr.text;
        if (!t.empty() && t[0] == '[') return t.substr(0, t.find(']') + 1);
        return t.substr(0, t.rfind(':'));
    }
    return {};
}

}  // namespace

asio::awaitable<void> NetHostShared::accept_conns_task() {
    for (;;) {
        auto c = co_await ep->accept(std::string(endpoint::kNetAlpn));
        if (!c.ok()) co_return;
        if (!config.subnet_source) {
            c->close(kCloseCode, "this host accepts no incoming connections");
            continue;
        }
        uint64_t ticket = note_unproven(*c, source_of(*c));
        auto self = shared_from_this();
        spawn([self, conn = std::move(*c), ticket]() { return self->admit(conn, ticket); });
    }
}

uint64_t NetHostShared::note_unproven(Connection c, std::string source) {
    auto a = unproven.add(source);
    if (a.gives_way) {
        if (auto it = unproven_conns.find(*a.gives_way); it != unproven_conns.end()) {
            it->second.close(kCloseCode, "too many connections proving membership");
            unproven_conns.erase(it);
        }
    }
    unproven_conns.emplace(a.ticket, std::move(c));
    return a.ticket;
}

asio::awaitable<void> NetHostShared::admit(Connection c, uint64_t ticket) {
    struct Release {
        NetHostShared& s;
        uint64_t ticket;
        ~Release() {
            s.unproven.remove(ticket);
            s.unproven_conns.erase(ticket);
        }
    } release{*this, ticket};
    auto material = config.subnet_source();
    std::optional<seedproofx::MeshHooks> hooks;
    if (config.hooks) hooks = *config.hooks;
    Json own = own_addr_json();
    asio::steady_timer t(ex(), config.op_bound);
    auto begun = [this, ticket] { unproven.begun(ticket); };
    auto r = co_await (seedproofx::seedproof_exchange(c, own_key(), seedproofx::Role::Acceptor, std::move(material),
                                                      std::move(hooks), own, begun) ||
                       t.async_wait(asio::use_awaitable));
    if (r.index() != 0 || !std::get<0>(r).ok()) {
        c.close(kCloseCode, "seed-proof failed");
        co_return;
    }
    const auto& got = *std::get<0>(r);
    register_conn(c, std::set<std::string>(got.begin(), got.end()));
}

Json NetHostShared::own_addr_json() const {
    auto a = endpoint::own_addr(*ep);
    return endpoint::addr_to_json(a);
}

void NetHostShared::shutdown() {
    std::promise<void> posted;
    stopping.store(true);
    asio::post(ioc, [this, &posted] {
        accept_cancel.emit(asio::cancellation_type::all);
        std::vector<Connection> cs;
        {
            ranked::Lock l(conns_mu);
            for (auto& [id, c] : conns)
                if (c.connection) cs.push_back(*c.connection);
        }
        for (const auto& [ticket, c] : unproven_conns) cs.push_back(c);
        for (auto& c : cs) c.close(kCloseCode, "host shutting down");
        std::vector<EntryPtr> es;
        {
            ranked::Lock l(streams_mu);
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

}  // namespace nethost::detail
