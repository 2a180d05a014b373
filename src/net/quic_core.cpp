// The QUIC transport behind endpoint.hpp: one UDP socket, one thread that owns every
// ngtcp2 connection of the endpoint, and asynchronous operations that reach that thread
// from the caller's executor and complete back on it.
//
// Threading: everything below `Core` (connections, streams, the socket, the timers) is
// touched only on the endpoint thread. A public operation posts its start to that thread
// and parks a one-shot completion there; the completion is posted back to the caller's
// executor. Cancellation from the caller's side is posted to the endpoint thread too, so
// there is never a second thread inside ngtcp2 or GnuTLS. Only `Core::run_mu`/`cfg_mu`, the
// connection count and each connection's path snapshot are shared across threads.
//
// Flow control: received bytes wait in the stream's buffer and credit (MAX_STREAM_DATA,
// MAX_DATA) goes back to the peer only when a reader takes them. Written bytes stay in the
// stream's chunks until the peer acknowledges them (ngtcp2 retransmits from them), and a
// writer waits while `Options::send_buffer` bytes are unacknowledged.
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <asio.hpp>
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include "common/text.hpp"
#include "net/endpoint.hpp"
#include "net/quic_addr.hpp"
#include "net/quic_tls.hpp"

namespace quic {

using endpoint::ConnectionError;
using endpoint::EndpointAddr;
using endpoint::EndpointError;
using endpoint::StreamError;
using endpoint::TransportAddr;
using identity::IdentityPublicKey;
using udp = asio::ip::udp;

namespace {

constexpr size_t kCidLen = 18;
constexpr size_t kMaxChunk = 64 * 1024;
constexpr size_t kMaxPacketsPerFlush = 64;
// Packets of one segmented send (the kernel's limit for UDP segmentation is 64).
constexpr size_t kMaxSegments = 64;
// The largest datagram written: the path size discovery may reach (IPv6 on a 1500-byte link).
constexpr size_t kMaxDatagram = 1452;
// Reads per receive batch before the connections that read get to answer.
constexpr int kReadsPerBatch = 64;
// Inbound handshakes at once, whatever their source; a Retry-validated Initial past this is
// dropped.
constexpr size_t kMaxHandshaking = 256;
// How long a Retry token stays good: one round trip is all it needs.
constexpr ngtcp2_duration kRetryTokenTimeout = 10ull * 1000000000ull;
constexpr size_t kMaxConns = 4096;
constexpr size_t kMaxReason = 1024;
// The least a receive window grows by at once.
constexpr uint64_t kMinWindowStep = 64 * 1024;
// The most connection credit held back to be returned in one piece.
constexpr uint64_t kCreditBatch = 256 * 1024;

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

uint64_t ns(std::chrono::milliseconds d) { return static_cast<uint64_t>(d.count()) * 1000000ull; }

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

SockAddr to_sock_addr(const udp::endpoint& ep) {
    SockAddr a;
    a.port = ep.port();
    if (ep.address().is_v4()) {
        auto b = ep.address().to_v4().to_bytes();
        std::copy(b.begin(), b.end(), a.bytes.begin());
    } else {
        a.v6 = true;
        auto v6 = ep.address().to_v6();
        auto b = v6.to_bytes();
        std::copy(b.begin(), b.end(), a.bytes.begin());
        a.scope = static_cast<uint32_t>(v6.scope_id());
    }
    return a;
}

udp::endpoint to_udp(const SockAddr& a) {
    if (!a.v6) {
        asio::ip::address_v4::bytes_type b;
        std::copy_n(a.bytes.begin(), 4, b.begin());
        return {asio::ip::address_v4(b), a.port};
    }
    asio::ip::address_v6::bytes_type b;
    std::copy_n(a.bytes.begin(), 16, b.begin());
    return {asio::ip::address_v6(b, a.scope), a.port};
}

udp::endpoint from_ngtcp2(const ngtcp2_addr& a) {
    udp::endpoint ep;
    size_t n = std::min<size_t>(a.addrlen, ep.capacity());
    std::memcpy(ep.data(), a.addr, n);
    ep.resize(n);
    return ep;
}

ConnectionError conn_error(ConnectionError::Kind k, uint64_t code = 0, std::string reason = {}) {
    ConnectionError e;
    e.kind = k;
    e.code = code;
    e.reason = std::move(reason);
    return e;
}

StreamError stream_error(StreamError::Kind k) {
    StreamError e;
    e.kind = k;
    return e;
}

StreamError lost(const ConnectionError& c) {
    StreamError e;
    e.kind = StreamError::Kind::ConnectionLost;
    e.conn = c;
    return e;
}

// ---- one-shot operations parked on the endpoint thread ----

template <class T>
struct Op {
    struct Sink {
        virtual ~Sink() = default;
        virtual void deliver(T v) = 0;
    };
    std::unique_ptr<Sink> sink;
    std::function<void()> on_cancel;  // unhooks the op from whatever it waits in
    std::function<T()> cancelled;

    bool pending() const { return sink != nullptr; }
    void complete(T v) {
        if (!sink) return;
        auto s = std::move(sink);
        on_cancel = nullptr;
        s->deliver(std::move(v));
    }
    void cancel() {
        if (!sink) return;
        auto hook = std::move(on_cancel);
        on_cancel = nullptr;
        if (hook) hook();
        complete(cancelled());
    }
};

template <class T>
using OpPtr = std::shared_ptr<Op<T>>;

// Completes an awaitable's handler on its own executor, keeping that executor busy while the
// operation is parked.
template <class T, class H>
struct HandlerSink final : Op<T>::Sink {
    explicit HandlerSink(H&& h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
    void deliver(T v) override {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::move(handler), v = std::move(v), w = std::move(work)]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(std::move(v));
        });
    }
    H handler;
    decltype(asio::prefer(std::declval<asio::associated_executor_t<H>>(),
                          asio::execution::outstanding_work.tracked)) work;
};

using StreamPair = Result<std::pair<endpoint::SendStream, endpoint::RecvStream>, ConnectionError>;
using ReadResult = Result<std::optional<std::string>, StreamError>;
using WriteResult = Status<StreamError>;
using ConnectResult = Result<endpoint::Connection, EndpointError>;
using AcceptResult = Result<endpoint::Connection, ConnectionError>;

}  // namespace

struct Conn;
struct Core;

// A connection id as a table key: fixed size, so a lookup per packet allocates nothing.
struct CidKey {
    std::array<uint8_t, NGTCP2_MAX_CIDLEN> b{};
    uint8_t len = 0;
    CidKey(const uint8_t* data, size_t n) : len(static_cast<uint8_t>(std::min<size_t>(n, NGTCP2_MAX_CIDLEN))) {
        std::memcpy(b.data(), data, len);
    }
    bool operator==(const CidKey& o) const { return len == o.len && std::memcmp(b.data(), o.b.data(), len) == 0; }
};

struct CidHash {
    size_t operator()(const CidKey& k) const {
        // The ids are random bytes of our own choosing (or the client's first, also random):
        // their first bytes spread well enough.
        uint64_t h = 0;
        std::memcpy(&h, k.b.data(), std::min<size_t>(k.len, sizeof h));
        return static_cast<size_t>(h ^ (static_cast<uint64_t>(k.len) << 56));
    }
};

// ---- streams ----

// Received stream bytes are kept in blocks of this size, taken from and given back to the
// endpoint's pool, so a STREAM frame costs a copy and no allocation.
constexpr size_t kRxBlock = 16 * 1024;
// Blocks the pool keeps for reuse; more are freed.
constexpr size_t kRxPoolKeep = 256;

struct RxBlock {
    std::unique_ptr<char[]> data;
    size_t start = 0, end = 0;  // unread bytes are [start, end)
    size_t size() const { return end - start; }
};

// Endpoint thread only.
struct RxPool {
    std::vector<std::unique_ptr<char[]>> free;
    uint64_t buffered = 0;  // bytes unread in all streams' blocks
    std::unique_ptr<char[]> get() {
        if (free.empty()) return std::unique_ptr<char[]>(new char[kRxBlock]);
        auto b = std::move(free.back());
        free.pop_back();
        return b;
    }
    void put(std::unique_ptr<char[]> b) {
        if (free.size() < kRxPoolKeep) free.push_back(std::move(b));
    }
};

// A slice of a written string, held until the peer acknowledges it (the string is shared by
// its slices, so a write is never copied).
struct Chunk {
    std::shared_ptr<const std::string> buf;
    size_t start = 0, len = 0;
    uint64_t off = 0;  // stream offset of (*buf)[start]
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(buf->data()) + start; }
};

struct Stream {
    int64_t id = 0;
    Conn* conn = nullptr;
    bool local = false;
    bool open = true;  // known to ngtcp2 (until its close callback or the connection's end)

    // Sending: bytes [ack_offset, write_offset) are held in `chunks`, [send_offset, …) unsent.
    std::deque<Chunk> chunks;
    uint64_t write_offset = 0, send_offset = 0, ack_offset = 0;
    bool fin_requested = false, fin_sent = false;
    bool finish_after_write = false;  // the send half went while a write was still in progress
    std::optional<StreamError> send_error;
    OpPtr<WriteResult> writer;
    std::shared_ptr<const std::string> pending;  // the write in progress
    size_t pending_pos = 0;
    size_t pending_size() const { return pending ? pending->size() : 0; }
    bool ready = false;  // in the connection's list of streams with something to send

    // Receiving: bytes received and not yet taken; credit returns as they are taken.
    RxPool* pool = nullptr;  // the endpoint's, which outlives every use on its thread
    std::deque<RxBlock> rbuf;
    size_t rbuf_bytes = 0;
    // Bytes at the front of rbuf whose credit already went back (a cancelled read_exact put
    // them back after taking them): taking them again must not credit them twice.
    size_t credited_ahead = 0;
    uint64_t received = 0;
    bool fin_received = false;
    bool read_stopped = false;
    std::optional<StreamError> recv_error;
    OpPtr<ReadResult> reader;
    bool reader_exact = false;
    size_t want = 0;
    std::string acc;

    bool has_unsent() const {
        return open && !send_error && (send_offset < write_offset || (fin_requested && !fin_sent));
    }
    void append(const uint8_t* data, size_t len) {
        rbuf_bytes += len;
        pool->buffered += len;
        while (len > 0) {
            if (rbuf.empty() || rbuf.back().end == kRxBlock) rbuf.push_back(RxBlock{pool->get(), 0, 0});
            auto& b = rbuf.back();
            size_t n = std::min(len, kRxBlock - b.end);
            std::memcpy(b.data.get() + b.end, data, n);
            b.end += n;
            data += n;
            len -= n;
        }
    }
    // Bytes taken from elsewhere go back in front of what is buffered.
    void put_back(const std::string& bytes) {
        size_t left = bytes.size();
        while (left > 0) {
            size_t n = std::min(left, kRxBlock);
            RxBlock b{pool->get(), 0, n};
            std::memcpy(b.data.get(), bytes.data() + left - n, n);
            rbuf.push_front(std::move(b));
            left -= n;
        }
        rbuf_bytes += bytes.size();
        pool->buffered += bytes.size();
    }
    // Drops every unread byte.
    void drop_all() {
        for (auto& b : rbuf) pool->put(std::move(b.data));
        rbuf.clear();
        pool->buffered -= rbuf_bytes;
        rbuf_bytes = 0;
        credited_ahead = 0;
    }
    size_t take(std::string& out, size_t max) {
        out.reserve(out.size() + std::min(max, rbuf_bytes));
        size_t taken = 0;
        while (taken < max && !rbuf.empty()) {
            auto& f = rbuf.front();
            size_t n = std::min(max - taken, f.size());
            out.append(f.data.get() + f.start, n);
            f.start += n;
            taken += n;
            if (f.size() == 0) {
                pool->put(std::move(f.data));
                rbuf.pop_front();
            }
        }
        rbuf_bytes -= taken;
        pool->buffered -= taken;
        return taken;
    }
    // Of `n` bytes just taken, those whose credit is still owed.
    size_t owed(size_t n) {
        size_t pre = std::min(n, credited_ahead);
        credited_ahead -= pre;
        return n - pre;
    }
    // Buffered bytes not yet read whose credit is still owed.
    size_t unread_owed() const { return rbuf_bytes - std::min(rbuf_bytes, credited_ahead); }
};

// What user handles hold: dropping the last one of a connection closes it.
struct ConnRef {
    std::shared_ptr<Core> core;
    std::shared_ptr<Conn> conn;
    ~ConnRef();
};

struct StreamRef {
    std::shared_ptr<ConnRef> conn;
    std::shared_ptr<Stream> s;
};

// ---- connections ----

struct Conn final : tls::PeerCheck, std::enable_shared_from_this<Conn> {
    enum class State { Handshaking, Open, Closing, Draining, Gone };

    Conn(Core* c, bool is_client, const udp::endpoint& peer);
    ~Conn();

    Core* core;
    bool client;
    State state = State::Handshaking;
    ngtcp2_conn* q = nullptr;
    std::unique_ptr<tls::Session> tls;
    ngtcp2_crypto_conn_ref ref{};
    udp::endpoint remote;
    ngtcp2_sockaddr_union local_sa{}, remote_sa{};
    ngtcp2_path path{};

    std::optional<tls::Key32> expected;  // the id a dialer asked for
    std::optional<IdentityPublicKey> remote_id;
    std::string alpn;
    std::string reject_reason;  // why this side refused the peer's certificate
    std::vector<CidKey> cids;
    bool hs_counted = false;            // counted in the endpoint's inbound handshakes
    std::optional<SockAddr> hs_source;  // counted per source too (its address was proved)

    std::map<int64_t, std::shared_ptr<Stream>> streams;
    std::deque<std::shared_ptr<Stream>> ready;
    std::deque<std::shared_ptr<Stream>> incoming;
    std::deque<OpPtr<StreamPair>> accept_waiters;
    std::deque<OpPtr<StreamPair>> open_waiters;
    std::vector<OpPtr<ConnectionError>> closed_waiters;
    OpPtr<ConnectResult> connect_op;
    std::optional<ConnectionError> ended;
    std::weak_ptr<ConnRef> user;

    // Work noted inside ngtcp2 callbacks and done once the library call has returned.
    std::vector<std::shared_ptr<Stream>> touched;
    bool hs_completed = false, hs_confirmed = false, more_streams = false;

    // Connection-level receive window: bytes the peer may have sent and the application has
    // not yet consumed, taken from the endpoint's receive budget. Credit for consumed bytes
    // keeps it at its size; it grows, shrinks or is topped up only through the budget.
    uint64_t rx_window = 0;
    uint64_t rx_read = 0;  // bytes consumed since the window last grew
    uint64_t rx_owed = 0;  // credit for consumed bytes not yet given back (within rx_window)

    asio::steady_timer timer;
    ngtcp2_tstamp armed_at = UINT64_MAX;
    ngtcp2_tstamp close_deadline = 0;
    std::string close_pkt;
    udp::endpoint close_to;  // the path the close went out on, the only one it is repeated on
    uint64_t close_rx = 0;   // packets that arrived while closing
    bool flush_posted = false;
    bool dirty = false;  // read packets in this receive batch, flush once at its end

    mutable std::mutex path_mu;  // guards path_snapshot, read by user threads
    udp::endpoint path_snapshot;
    udp::endpoint path_seen;     // the endpoint thread's copy: the lock is taken only on a change

    // PeerCheck
    bool accept_peer(const tls::Key32& key, std::string& why) override;
    void reject_certificate(std::string why) override { reject_reason = std::move(why); }

    Status<std::string> init_client(const std::string& want_alpn);
    // `odcid`: the client's first destination id when its Initial carried a valid Retry token.
    Status<std::string> init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid);
    void set_params(ngtcp2_settings& s, ngtcp2_transport_params& p);
    void add_cid(const uint8_t* data, size_t len);

    void on_packet(const uint8_t* data, size_t n, const udp::endpoint& from);
    void on_read_error(int rv);
    void process_events();
    void flush();
    void post_flush();
    void arm_timer();
    void on_timer();
    void close_with(const ngtcp2_connection_close_error& cc, ConnectionError why);
    void close_app(uint64_t code, std::string_view reason, ConnectionError::Kind kind);
    void end_with(ConnectionError why);
    void enter_draining(ConnectionError why);
    void destroy(std::optional<ConnectionError> why = std::nullopt);

    std::shared_ptr<ConnRef> user_ref();
    StreamPair make_pair(const std::shared_ptr<Stream>& s);
    std::shared_ptr<Stream> add_stream(int64_t id, bool local);
    void open_bi(const OpPtr<StreamPair>& op);
    void accept_bi(const OpPtr<StreamPair>& op);
    void credit(Stream& s, size_t n);
    // The connection-level credit to give back for `n` bytes consumed (see `rx_window`).
    uint64_t conn_credit(uint64_t n);
    // Gives the whole receive window back to the endpoint's budget.
    void release_window();
    void service_reader(Stream& s);
    void pump_writer(Stream& s);
    void mark_ready(const std::shared_ptr<Stream>& s);
    void stream_write(const std::shared_ptr<Stream>& s, const OpPtr<WriteResult>& op, std::string bytes);
    void stream_finish(const std::shared_ptr<Stream>& s, const OpPtr<WriteResult>& op);
    void stream_read(const std::shared_ptr<Stream>& s, const OpPtr<ReadResult>& op, bool exact, size_t n);
    void send_half_dropped(const std::shared_ptr<Stream>& s);
    void recv_half_dropped(const std::shared_ptr<Stream>& s);
    void update_path_snapshot();
};

// ---- the endpoint ----

struct Core : std::enable_shared_from_this<Core> {
    Core(const identity::IdentitySecretKey& k, endpoint::Options o) : key(k), opts(o) {}
    ~Core() = default;

    identity::IdentitySecretKey key;
    endpoint::Options opts;
    std::unique_ptr<tls::Credentials> creds;
    asio::io_context ioc;
    udp::socket sock{ioc};
    udp::endpoint local;
    ngtcp2_sockaddr_union local_sa{};
    size_t local_salen = 0;
    std::thread thread;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep;

    std::mutex run_mu;  // guards `running`: posts are refused once shutdown has begun
    bool running = true;
    std::mutex cfg_mu;  // guards `alpns` and `resolver`
    std::vector<std::string> alpns;
    endpoint::Resolver resolver;
    std::atomic<size_t> nconns{0};

    // Endpoint thread only.
    std::unordered_map<CidKey, std::shared_ptr<Conn>, CidHash> by_cid;
    std::set<std::shared_ptr<Conn>> conns;
    struct AcceptQueue {
        std::deque<std::shared_ptr<Conn>> ready;
        std::deque<OpPtr<AcceptResult>> waiters;
    };
    std::map<std::string, AcceptQueue> accepts;
    std::vector<uint8_t> rbuf = std::vector<uint8_t>(65536);
    RxPool rx_pool;
    std::vector<std::shared_ptr<Conn>> dirty;  // connections that read packets in this batch
    udp::endpoint rfrom;
    std::vector<uint8_t> wbuf = std::vector<uint8_t>(65536);
    bool gro = false;  // the socket hands over runs of equal datagrams at once

    // Packets written and not yet handed to the socket: `count` packets of `seg` bytes (the
    // last may be shorter) to `to`, sent with one segmented send where the kernel allows it.
    struct TxBatch {
        std::vector<uint8_t> buf = std::vector<uint8_t>(kMaxSegments * kMaxDatagram);
        size_t len = 0, seg = 0, count = 0;
        size_t sent = 0;  // of `len`, what the socket took before it was full
        udp::endpoint to;
    } tx;
    // A packet that could not join the batch when the socket was full: sent right after it.
    std::vector<uint8_t> spill;
    udp::endpoint spill_to;
    bool gso = true;         // cleared when the kernel refuses segmented sends
    bool tx_blocked = false; // the socket's buffer is full: `tx` waits until it drains
    std::vector<std::weak_ptr<Conn>> tx_waiters;  // connections to flush once it has
    uint8_t reset_secret[32];
    uint8_t token_secret[32];  // keys the Retry tokens
    size_t handshaking = 0;    // inbound connections in their handshake
    std::map<SockAddr, size_t> hs_by_source;  // of those, the address-validated ones per source IP
    bool torn_down = false;

    // The receive budget: what the connections' windows hold (at most opts.receive_budget),
    // and the connections that got less than a first window, in arrival order.
    uint64_t rx_committed = 0;
    std::deque<std::weak_ptr<Conn>> rx_starved;
    // Up to `want` bytes of window from the budget.
    uint64_t take_window(uint64_t want) {
        uint64_t n = std::min(want, opts.receive_budget - std::min(opts.receive_budget, rx_committed));
        rx_committed += n;
        return n;
    }
    // The window each connection could hold if the budget were split evenly.
    uint64_t fair_window() const { return opts.receive_budget / std::max<size_t>(conns.size(), 1); }
    // Tops up the waiting connections from what the budget has free, first come first.
    void feed_starved();
    uint64_t send_blocked = 0, send_dropped = 0;
    uint64_t send_attempts = 0;  // for Options::send_full_every

    bool post(std::function<void()> f) {
        std::lock_guard<std::mutex> l(run_mu);
        if (!running) return false;
        asio::post(ioc, std::move(f));
        return true;
    }

    // Runs `start(op)` on the endpoint thread; the awaitable completes with the op. Not a
    // coroutine itself: the parts travel inside the initiation object, never as temporaries
    // of a co_await expression.
    template <class T, class Start>
    asio::awaitable<T> run(Start start, std::function<T()> cancelled, std::function<T()> closed) {
        auto self = shared_from_this();
        return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
            [self, start = std::move(start), cancelled = std::move(cancelled),
             closed = std::move(closed)](auto handler) mutable {
                using H = decltype(handler);
                auto op = std::make_shared<Op<T>>();
                op->cancelled = cancelled;
                auto slot = asio::get_associated_cancellation_slot(handler);
                op->sink = std::make_unique<HandlerSink<T, H>>(std::move(handler));
                if (slot.is_connected()) {
                    std::weak_ptr<Core> wc = self;
                    std::weak_ptr<Op<T>> wo = op;
                    slot.assign([wc, wo](asio::cancellation_type) {
                        if (auto c = wc.lock())
                            c->post([wo] {
                                if (auto o = wo.lock()) o->cancel();
                            });
                    });
                }
                if (!self->post([op, start = std::move(start)]() mutable { start(op); })) op->complete(closed());
            },
            asio::use_awaitable);
    }

    void start_receive();
    void read_batch();
    void on_datagram(const uint8_t* data, size_t n);
    // Appends the packet just written at the end of `tx.buf` to the batch, sending what can
    // no longer wait.
    void queue_packet(size_t n, const udp::endpoint& to);
    // Hands the batch to the socket. False when the socket is full: the rest is kept and
    // goes out once it drains.
    bool send_batch();
    void wait_writable();
    void accept_new(const uint8_t* data, size_t n);
    void send_retry(const ngtcp2_pkt_hd& hd);
    void hs_leave(Conn& c);
    void send(const uint8_t* data, size_t n, const udp::endpoint& to);
    void connect(const OpPtr<ConnectResult>& op, EndpointAddr addr, std::string alpn);
    void accept(const OpPtr<AcceptResult>& op, const std::string& alpn);
    void deliver_incoming(const std::shared_ptr<Conn>& c);
    void forget_incoming(const std::shared_ptr<Conn>& c);
    void teardown();
    void shutdown();
    std::vector<std::string> alpn_list() {
        std::lock_guard<std::mutex> l(cfg_mu);
        return alpns;
    }
};

ConnRef::~ConnRef() {
    // The last user handle is gone: close with code 0 (on the endpoint thread).
    auto c = std::move(conn);
    core->post([c] {
        if (c->state == Conn::State::Open || c->state == Conn::State::Handshaking)
            c->close_app(0, "", ConnectionError::Kind::LocallyClosed);
    });
}

// ---- ngtcp2 callbacks (user_data is the Conn) ----

namespace {

Conn* conn_of(void* user_data) { return static_cast<Conn*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Conn*>(static_cast<tls::PeerCheck*>(ref->user_data))->q;
}

int on_handshake_completed(ngtcp2_conn*, void* ud) {
    conn_of(ud)->hs_completed = true;
    return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* ud) {
    conn_of(ud)->hs_confirmed = true;
    return 0;
}

int on_stream_open(ngtcp2_conn*, int64_t id, void* ud) {
    Conn* c = conn_of(ud);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    auto s = c->add_stream(id, false);
    c->incoming.push_back(s);
    c->more_streams = true;
    return 0;
}

int on_recv_stream_data(ngtcp2_conn* q, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                        void* ud, void*) {
    Conn* c = conn_of(ud);
    auto it = c->streams.find(id);
    if (it == c->streams.end() || it->second->read_stopped) {
        // Nobody will read these: give the credit back at once.
        ngtcp2_conn_extend_max_stream_offset(q, id, len);
        ngtcp2_conn_extend_max_offset(q, len);
        return 0;
    }
    auto& s = it->second;
    if (len > 0) {
        s->append(data, len);
        s->received += len;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    c->touched.push_back(s);
    return 0;
}

int on_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
    Conn* c = conn_of(ud);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    auto& s = it->second;
    s->ack_offset = std::max(s->ack_offset, offset + len);
    while (!s->chunks.empty() && s->chunks.front().off + s->chunks.front().len <= s->ack_offset)
        s->chunks.pop_front();
    c->touched.push_back(s);
    return 0;
}

int on_stream_close(ngtcp2_conn* q, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
    Conn* c = conn_of(ud);
    auto it = c->streams.find(id);
    if (it != c->streams.end()) {
        auto s = it->second;
        s->open = false;
        if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
            if (!(s->fin_sent && s->ack_offset >= s->write_offset) && !s->send_error) {
                auto e = stream_error(StreamError::Kind::Stopped);
                e.code = code;
                s->send_error = e;
            }
            if (!s->fin_received && !s->recv_error) {
                auto e = stream_error(StreamError::Kind::Reset);
                e.code = code;
                s->recv_error = e;
            }
        }
        s->chunks.clear();
        c->streams.erase(it);
        c->touched.push_back(s);
    }
    // A stream the peer opened is done: let it open another.
    if (!ngtcp2_conn_is_local_stream(q, id) && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(q, 1);
    return 0;
}

int on_stream_reset(ngtcp2_conn* q, int64_t id, uint64_t final_size, uint64_t code, void* ud, void*) {
    Conn* c = conn_of(ud);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    auto& s = it->second;
    auto e = stream_error(StreamError::Kind::Reset);
    e.code = code;
    if (!s->recv_error) s->recv_error = e;
    // The library itself gives back the bytes it never delivered (final size less those
    // received); what is left owed is what waits unread in the buffer, which is dropped now.
    // A stream whose reading stopped gave its credit back already.
    if (!s->read_stopped) ngtcp2_conn_extend_max_offset(q, c->conn_credit(s->unread_owed()));
    s->drop_all();
    s->received = final_size;
    s->fin_received = false;
    c->touched.push_back(s);
    return 0;
}

int on_extend_max_streams(ngtcp2_conn*, uint64_t, void* ud) {
    conn_of(ud)->more_streams = true;
    return 0;
}

int on_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    Conn* c = conn_of(ud);
    auto it = c->streams.find(id);
    if (it != c->streams.end()) c->mark_ready(it->second);
    return 0;
}

int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    Conn* c = conn_of(ud);
    randombytes_buf(cid->data, cidlen);
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->core->reset_secret, sizeof c->core->reset_secret, cid) !=
        0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    c->add_cid(cid->data, cid->datalen);
    return 0;
}

int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    Conn* c = conn_of(ud);
    CidKey k(cid->data, cid->datalen);
    c->core->by_cid.erase(k);
    c->cids.erase(std::remove(c->cids.begin(), c->cids.end(), k), c->cids.end());
    return 0;
}

ngtcp2_callbacks callbacks(bool client) {
    ngtcp2_callbacks cb{};
    if (client) {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = on_new_cid;
    cb.remove_connection_id = on_remove_cid;
    cb.handshake_completed = on_handshake_completed;
    cb.handshake_confirmed = on_handshake_confirmed;
    cb.recv_stream_data = on_recv_stream_data;
    cb.acked_stream_data_offset = on_acked;
    cb.stream_open = on_stream_open;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.extend_max_local_streams_bidi = on_extend_max_streams;
    cb.extend_max_stream_data = on_extend_max_stream_data;
    return cb;
}

// Why the peer closed, from its CONNECTION_CLOSE.
ConnectionError peer_close_error(const ngtcp2_connection_close_error& cc) {
    std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
    switch (cc.type) {
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
            return conn_error(ConnectionError::Kind::ApplicationClosed, cc.error_code, std::move(reason));
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
            return conn_error(ConnectionError::Kind::TimedOut);
        default:
            if (reason.empty() && cc.error_code >= NGTCP2_CRYPTO_ERROR && cc.error_code <= NGTCP2_CRYPTO_ERROR + 0xff)
                reason = "handshake refused by peer: " +
                         tls::alert_name(static_cast<uint8_t>(cc.error_code - NGTCP2_CRYPTO_ERROR));
            else if (reason.empty())
                reason = "closed by peer";
            return conn_error(ConnectionError::Kind::TransportError, cc.error_code, std::move(reason));
    }
}

}  // namespace

// ---- Conn ----

Conn::Conn(Core* c, bool is_client, const udp::endpoint& peer)
    : core(c), client(is_client), remote(peer), timer(c->ioc), path_snapshot(peer), path_seen(peer) {
    ref.get_conn = get_conn;
    ref.user_data = static_cast<tls::PeerCheck*>(this);
    std::memcpy(&local_sa, &c->local_sa, sizeof local_sa);
    std::memcpy(&remote_sa, peer.data(), peer.size());
    path.local.addr = &local_sa.sa;
    path.local.addrlen = static_cast<ngtcp2_socklen>(c->local_salen);
    path.remote.addr = &remote_sa.sa;
    path.remote.addrlen = static_cast<ngtcp2_socklen>(peer.size());
}

Conn::~Conn() {
    if (q) ngtcp2_conn_del(q);
}

bool Conn::accept_peer(const tls::Key32& key, std::string& why) {
    auto pk = IdentityPublicKey::from_bytes(key);
    if (!pk.ok()) {
        why = "peer key is not a valid Ed25519 public key";
        return false;
    }
    if (expected && *expected != key) {
        auto want = IdentityPublicKey::from_bytes(*expected);
        why = fmt::format("peer id mismatch: dialed {}, peer proved {}",
                          want.ok() ? want->to_hex() : std::string("?"), pk->to_hex());
        return false;
    }
    remote_id = pk.value();
    return true;
}

void Conn::set_params(ngtcp2_settings& s, ngtcp2_transport_params& p) {
    const auto& o = core->opts;
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ts();
    s.handshake_timeout = ns(o.handshake_timeout);
    // The connection window comes out of the endpoint's budget and only the endpoint sizes
    // it: the library's tuning is off, the handshake parameters say 0 and the window is
    // granted as credit once the connection is open. The library sends new credit once it
    // exceeds half the window it knows of, so with 0 any credit goes out, and a window cut
    // below its first size can never stall the peer.
    rx_window = core->take_window(o.conn_window);
    if (rx_window < o.conn_window) core->rx_starved.push_back(weak_from_this());
    s.max_window = 0;
    s.max_stream_window = std::max(o.stream_window, o.max_stream_window);
    // Path size discovery: packets grow from 1200 bytes to what the path carries.
    s.max_tx_udp_payload_size = kMaxDatagram;
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = o.stream_window;
    p.initial_max_stream_data_bidi_remote = o.stream_window;
    p.initial_max_stream_data_uni = 0;
    p.initial_max_data = 0;
    p.initial_max_streams_bidi = o.max_streams;
    p.initial_max_streams_uni = 0;
    p.max_idle_timeout = ns(o.idle_timeout);
    p.active_connection_id_limit = 4;
}

void Conn::add_cid(const uint8_t* data, size_t len) {
    CidKey k(data, len);
    core->by_cid[k] = shared_from_this();
    cids.push_back(k);
}

Status<std::string> Conn::init_client(const std::string& want_alpn) {
    ngtcp2_cid dcid, scid;
    dcid.datalen = kCidLen;
    scid.datalen = kCidLen;
    randombytes_buf(dcid.data, kCidLen);
    randombytes_buf(scid.data, kCidLen);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    set_params(s, p);
    auto cb = callbacks(true);
    if (int rv = ngtcp2_conn_client_new(&q, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
        rv != 0) {
        q = nullptr;
        return err(std::string(ngtcp2_strerror(rv)));
    }
    auto t = tls::Session::client(*core->creds, &ref, want_alpn);
    if (!t.ok()) return err(std::move(t).error());
    tls = std::move(t).value();
    ngtcp2_conn_set_tls_native_handle(q, tls->native());
    ngtcp2_conn_set_keep_alive_timeout(q, ns(core->opts.keep_alive));
    alpn = want_alpn;
    add_cid(scid.data, scid.datalen);
    return Unit{};
}

Status<std::string> Conn::init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid) {
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    randombytes_buf(scid.data, kCidLen);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    set_params(s, p);
    if (odcid) {
        // After a Retry: the address is proved, and the client checks both ids.
        p.original_dcid = *odcid;
        p.retry_scid = hd.dcid;
        p.retry_scid_present = 1;
        s.token = hd.token;
    } else {
        p.original_dcid = hd.dcid;
    }
    p.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, core->reset_secret,
                                                     sizeof core->reset_secret, &scid) != 0)
        return err(std::string("stateless reset token"));
    auto cb = callbacks(false);
    if (int rv = ngtcp2_conn_server_new(&q, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this); rv != 0) {
        q = nullptr;
        return err(std::string(ngtcp2_strerror(rv)));
    }
    auto t = tls::Session::server(*core->creds, &ref, core->alpn_list());
    if (!t.ok()) return err(std::move(t).error());
    tls = std::move(t).value();
    ngtcp2_conn_set_tls_native_handle(q, tls->native());
    ngtcp2_conn_set_keep_alive_timeout(q, ns(core->opts.keep_alive));
    add_cid(scid.data, scid.datalen);
    add_cid(hd.dcid.data, hd.dcid.datalen);
    return Unit{};
}

std::shared_ptr<ConnRef> Conn::user_ref() {
    if (auto r = user.lock()) return r;
    auto r = std::make_shared<ConnRef>();
    r->core = core->shared_from_this();
    r->conn = shared_from_this();
    user = r;
    return r;
}

void Conn::on_packet(const uint8_t* data, size_t n, const udp::endpoint& from) {
    if (state == State::Gone || state == State::Draining) return;
    if (state == State::Closing) {
        // The peer may have lost our close: answer it again, but only on the connection's
        // own path (anyone can put a known connection id into a datagram with a forged
        // source) and ever more rarely (the 1st, 2nd, 4th, 8th … packet), so the close
        // can never be turned into a flood.
        if (close_pkt.empty() || !(from == close_to)) return;
        ++close_rx;
        if ((close_rx & (close_rx - 1)) == 0)
            core->send(reinterpret_cast<const uint8_t*>(close_pkt.data()), close_pkt.size(), from);
        return;
    }
    ngtcp2_sockaddr_union from_sa{};
    std::memcpy(&from_sa, from.data(), from.size());
    ngtcp2_path p{};
    p.local = path.local;
    p.remote.addr = &from_sa.sa;
    p.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
    ngtcp2_pkt_info pi{};
    auto self = shared_from_this();
    int rv = ngtcp2_conn_read_pkt(q, &p, &pi, data, n, now_ts());
    if (rv != 0) {
        on_read_error(rv);
        return;
    }
    process_events();
    if (!dirty) {
        dirty = true;
        core->dirty.push_back(self);
    }
}

void Conn::on_read_error(int rv) {
    switch (rv) {
        case NGTCP2_ERR_DRAINING: {
            ngtcp2_connection_close_error cc;
            ngtcp2_conn_get_connection_close_error(q, &cc);
            enter_draining(peer_close_error(cc));
            return;
        }
        case NGTCP2_ERR_DROP_CONN:
        case NGTCP2_ERR_RETRY:
            destroy(conn_error(ConnectionError::Kind::TransportError, 0, "connection dropped"));
            return;
        case NGTCP2_ERR_CRYPTO: {
            uint8_t alert = ngtcp2_conn_get_tls_alert(q);
            ngtcp2_connection_close_error cc;
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
            std::string why = reject_reason.empty() ? "handshake failed: " + tls::alert_name(alert) : reject_reason;
            close_with(cc, conn_error(ConnectionError::Kind::TransportError, cc.error_code, why));
            return;
        }
        default: {
            ngtcp2_connection_close_error cc;
            ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
            close_with(cc, conn_error(ConnectionError::Kind::TransportError, cc.error_code, ngtcp2_strerror(rv)));
            return;
        }
    }
}

void Conn::process_events() {
    if (state == State::Handshaking && q) {
        bool done = client ? hs_confirmed : hs_completed;
        if (done) {
            if (!client) {
                auto sel = tls->selected_alpn();
                if (sel) alpn = *sel;
            } else {
                auto sel = tls->selected_alpn();
                if (!sel || *sel != alpn) {
                    reject_reason = "peer did not agree on the protocol label";
                    close_app(0, "", ConnectionError::Kind::TransportError);
                    return;
                }
            }
            if (!remote_id) {
                reject_reason = "peer proved no identity";
                close_app(0, "", ConnectionError::Kind::TransportError);
                return;
            }
            state = State::Open;
            core->hs_leave(*this);
            if (rx_window) ngtcp2_conn_extend_max_offset(q, rx_window);
            update_path_snapshot();
            if (client) {
                if (connect_op) {
                    auto op = std::move(connect_op);
                    op->complete(endpoint::Connection(user_ref()));
                } else {
                    // Nobody waits any more (cancelled): drop it.
                    close_app(0, "", ConnectionError::Kind::LocallyClosed);
                    return;
                }
            } else {
                core->deliver_incoming(shared_from_this());
            }
        }
    }
    if (state != State::Open) return;
    update_path_snapshot();
    auto touched_now = std::move(touched);
    touched.clear();
    for (auto& s : touched_now) {
        service_reader(*s);
        pump_writer(*s);
    }
    if (more_streams) {
        more_streams = false;
        while (!accept_waiters.empty() && !incoming.empty()) {
            auto op = accept_waiters.front();
            accept_waiters.pop_front();
            if (!op->pending()) continue;
            auto s = incoming.front();
            incoming.pop_front();
            op->complete(make_pair(s));
        }
        auto waiting = std::move(open_waiters);
        open_waiters.clear();
        for (auto& op : waiting)
            if (op->pending()) open_bi(op);
    }
}

void Conn::update_path_snapshot() {
    if (!q) return;
    const ngtcp2_path* p = ngtcp2_conn_get_path(q);
    if (p->remote.addrlen == path_seen.size() && std::memcmp(p->remote.addr, path_seen.data(), path_seen.size()) == 0)
        return;
    path_seen = from_ngtcp2(p->remote);
    std::lock_guard<std::mutex> l(path_mu);
    path_snapshot = path_seen;
}

void Conn::post_flush() {
    if (flush_posted) return;
    flush_posted = true;
    std::weak_ptr<Conn> w = shared_from_this();
    asio::post(core->ioc, [w] {
        if (auto c = w.lock()) {
            c->flush_posted = false;
            c->flush();
        }
    });
}

void Conn::flush() {
    if (!q || state == State::Closing || state == State::Draining || state == State::Gone) return;
    auto self = shared_from_this();
    if (core->tx_blocked) {
        // The socket is full: write nothing more until it drains.
        core->tx_waiters.push_back(self);
        return;
    }
    ngtcp2_tstamp ts = now_ts();
    // Packets as large as the path allows (path size discovery raises this), and a burst of
    // as many as the congestion controller's send quantum holds at that size.
    // The buffer offered is always the largest size: the library keeps ordinary packets to the
    // path's size itself and needs the room for its size probes.
    const size_t dest_len = kMaxDatagram;
    size_t pkt_size = std::min(kMaxDatagram, ngtcp2_conn_get_path_max_tx_udp_payload_size(q));
    size_t quantum = ngtcp2_conn_get_send_quantum(q);
    size_t max_pkts = std::clamp<size_t>(quantum / std::max<size_t>(pkt_size, 1), 1, kMaxPacketsPerFlush);

    // Candidates: streams with something to send, rotated for fairness between flushes.
    std::vector<std::shared_ptr<Stream>> cand;
    for (auto& s : ready) {
        if (s->has_unsent())
            cand.push_back(s);
        else
            s->ready = false;
    }
    ready.assign(cand.begin(), cand.end());
    if (ready.size() > 1) std::rotate(ready.begin(), ready.begin() + 1, ready.end());

    size_t ci = 0, pkts = 0;
    bool capped = false;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    for (;;) {
        Stream* s = ci < cand.size() ? cand[ci].get() : nullptr;
        ngtcp2_vec vec[16];
        size_t vcnt = 0;
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        int64_t sid = -1;
        if (s) {
            sid = s->id;
            uint64_t off = s->send_offset;
            for (auto& ch : s->chunks) {
                if (vcnt == 16) break;
                if (ch.off + ch.len <= off) continue;
                size_t skip = static_cast<size_t>(off - ch.off);
                vec[vcnt].base = const_cast<uint8_t*>(ch.data()) + skip;
                vec[vcnt].len = ch.len - skip;
                off += vec[vcnt].len;
                ++vcnt;
            }
            if (s->fin_requested && !s->fin_sent && off == s->write_offset) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize ndatalen = -1;
        ngtcp2_pkt_info pi{};
        // Written in place at the end of the endpoint's send batch.
        auto nwrite = ngtcp2_conn_writev_stream(q, &ps.path, &pi, core->tx.buf.data() + core->tx.len, dest_len,
                                                &ndatalen, flags, sid, vcnt ? vec : nullptr, vcnt, ts);
        auto consume = [&] {
            if (!s || ndatalen < 0) return;
            s->send_offset += static_cast<uint64_t>(ndatalen);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->send_offset == s->write_offset) s->fin_sent = true;
            if (!s->has_unsent()) ++ci;
        };
        if (nwrite < 0) {
            switch (nwrite) {
                case NGTCP2_ERR_STREAM_SHUT_WR:
                    // The peer asked us to stop (the library answered with a reset); the
                    // stream stays open while the peer still sends, so nothing else would
                    // ever wake a writer waiting for room.
                    if (s && !s->send_error) {
                        s->send_error = stream_error(StreamError::Kind::Stopped);
                        touched.push_back(cand[ci]);
                    }
                    ++ci;
                    continue;
                case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                case NGTCP2_ERR_STREAM_NOT_FOUND:
                    ++ci;
                    continue;
                case NGTCP2_ERR_WRITE_MORE:
                    consume();
                    continue;
                default: {
                    ngtcp2_connection_close_error cc;
                    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(nwrite), nullptr, 0);
                    close_with(cc, conn_error(ConnectionError::Kind::TransportError, cc.error_code,
                                              ngtcp2_strerror(static_cast<int>(nwrite))));
                    return;
                }
            }
        }
        consume();
        if (nwrite == 0) break;
        core->queue_packet(static_cast<size_t>(nwrite), from_ngtcp2(ps.path.remote));
        if (core->tx_blocked) {
            core->tx_waiters.push_back(self);
            break;
        }
        if (++pkts >= max_pkts) {
            capped = true;
            break;
        }
    }
    if (!core->tx_blocked) core->send_batch();
    ngtcp2_conn_update_pkt_tx_time(q, ts);
    process_events();
    arm_timer();
    // More may be ready than one round sends: come back after pending receives.
    if (capped && !core->tx_blocked) post_flush();
}

void Conn::arm_timer() {
    if (state == State::Gone) return;
    ngtcp2_tstamp exp = (state == State::Closing || state == State::Draining) ? close_deadline
                                                                               : (q ? ngtcp2_conn_get_expiry(q) : UINT64_MAX);
    // The expiry moves with nearly every packet; re-arming costs a system call. A wake that is
    // already set no later than the new expiry stays (waking early only checks and re-arms),
    // so the timer is set again only when the expiry moves earlier or once it fired.
    if (exp == UINT64_MAX || exp >= armed_at) return;
    armed_at = exp;
    timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(exp)));
    std::weak_ptr<Conn> w = shared_from_this();
    timer.async_wait([w, exp](const asio::error_code& ec) {
        if (ec) return;
        auto c = w.lock();
        if (!c || c->armed_at != exp) return;
        c->armed_at = UINT64_MAX;
        c->on_timer();
    });
}

void Conn::on_timer() {
    if (state == State::Gone) return;
    if (state == State::Closing || state == State::Draining) {
        if (now_ts() < close_deadline) return arm_timer();  // an earlier wake of the open state
        destroy();
        return;
    }
    auto self = shared_from_this();
    int rv = ngtcp2_conn_handle_expiry(q, now_ts());
    if (rv == 0) {
        process_events();
        flush();
        return;
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        destroy(conn_error(ConnectionError::Kind::TimedOut, 0,
                           state == State::Handshaking ? "no answer from the peer" : ""));
        return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        destroy(conn_error(ConnectionError::Kind::TimedOut, 0, "handshake did not complete"));
        return;
    }
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    close_with(cc, conn_error(ConnectionError::Kind::TransportError, cc.error_code, ngtcp2_strerror(rv)));
}

void Conn::close_with(const ngtcp2_connection_close_error& cc, ConnectionError why) {
    if (state == State::Closing || state == State::Draining || state == State::Gone) return;
    auto self = shared_from_this();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(q, &ps.path, &pi, core->wbuf.data(), core->wbuf.size(), &cc, now_ts());
    bool sent = n > 0;
    if (sent) {
        close_pkt.assign(reinterpret_cast<const char*>(core->wbuf.data()), static_cast<size_t>(n));
        close_to = from_ngtcp2(ps.path.remote);
        core->send(core->wbuf.data(), static_cast<size_t>(n), close_to);
    }
    if (!sent || core->torn_down) {
        destroy(std::move(why));
        return;
    }
    end_with(std::move(why));
    state = State::Closing;
    core->hs_leave(*this);
    close_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(q);
    arm_timer();
}

void Conn::close_app(uint64_t code, std::string_view reason, ConnectionError::Kind kind) {
    if (reason.size() > kMaxReason) reason = reason.substr(0, kMaxReason);
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                        reason.size());
    close_with(cc, conn_error(kind, code, std::string(reason)));
}

void Conn::enter_draining(ConnectionError why) {
    if (state == State::Closing || state == State::Draining || state == State::Gone) return;
    end_with(std::move(why));
    state = State::Draining;
    core->hs_leave(*this);
    close_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(q);
    arm_timer();
}

void Conn::end_with(ConnectionError why) {
    if (ended) return;
    ended = why;
    auto self = shared_from_this();
    if (connect_op) {
        auto op = std::move(connect_op);
        std::string text = !reject_reason.empty() ? reject_reason : why.to_string();
        op->complete(err(EndpointError::connect(text)));
    }
    core->forget_incoming(self);
    for (auto& op : accept_waiters) op->complete(err(why));
    accept_waiters.clear();
    for (auto& op : open_waiters) op->complete(err(why));
    open_waiters.clear();
    for (auto& op : closed_waiters) op->complete(why);
    closed_waiters.clear();
    incoming.clear();
    for (auto& [id, s] : streams) {
        if (!s->send_error) s->send_error = lost(why);
        service_reader(*s);
        pump_writer(*s);
    }
}

void Conn::destroy(std::optional<ConnectionError> why) {
    if (state == State::Gone) return;
    auto self = shared_from_this();
    core->hs_leave(*this);
    state = State::Gone;
    // Leave the endpoint's tables before anyone hears of the end, so a caller that learns of
    // it finds nothing left behind.
    for (auto& k : cids) core->by_cid.erase(k);
    cids.clear();
    if (core->conns.erase(self)) core->nconns.fetch_sub(1, std::memory_order_relaxed);
    release_window();
    if (!ended) end_with(why ? std::move(*why) : conn_error(ConnectionError::Kind::EndpointClosed));
    armed_at = UINT64_MAX;
    timer.cancel();
    for (auto& [id, s] : streams) {
        s->open = false;
        s->chunks.clear();
    }
    streams.clear();
    ready.clear();
    touched.clear();
    if (q) {
        ngtcp2_conn_del(q);
        q = nullptr;
    }
    tls.reset();
}

std::shared_ptr<Stream> Conn::add_stream(int64_t id, bool local) {
    auto s = std::make_shared<Stream>();
    s->id = id;
    s->conn = this;
    s->pool = &core->rx_pool;
    s->local = local;
    streams[id] = s;
    return s;
}

StreamPair Conn::make_pair(const std::shared_ptr<Stream>& s) {
    auto r = std::make_shared<StreamRef>();
    r->conn = user_ref();
    r->s = s;
    return std::make_pair(endpoint::SendStream(r), endpoint::RecvStream(r));
}

void Conn::open_bi(const OpPtr<StreamPair>& op) {
    if (ended) return op->complete(err(*ended));
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(q, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
        open_waiters.push_back(op);
        std::weak_ptr<Conn> w = shared_from_this();
        std::weak_ptr<Op<StreamPair>> wo = op;
        op->on_cancel = [w, wo] {
            auto c = w.lock();
            auto o = wo.lock();
            if (c && o) c->open_waiters.erase(std::remove(c->open_waiters.begin(), c->open_waiters.end(), o),
                                              c->open_waiters.end());
        };
        return;
    }
    if (rv != 0) return op->complete(err(conn_error(ConnectionError::Kind::TransportError, 0, ngtcp2_strerror(rv))));
    op->complete(make_pair(add_stream(id, true)));
}

void Conn::accept_bi(const OpPtr<StreamPair>& op) {
    if (!incoming.empty()) {
        auto s = incoming.front();
        incoming.pop_front();
        return op->complete(make_pair(s));
    }
    if (ended) return op->complete(err(*ended));
    accept_waiters.push_back(op);
    std::weak_ptr<Conn> w = shared_from_this();
    std::weak_ptr<Op<StreamPair>> wo = op;
    op->on_cancel = [w, wo] {
        auto c = w.lock();
        auto o = wo.lock();
        if (c && o)
            c->accept_waiters.erase(std::remove(c->accept_waiters.begin(), c->accept_waiters.end(), o),
                                    c->accept_waiters.end());
    };
}

void Conn::credit(Stream& s, size_t n) {
    if (!q || n == 0) return;
    if (s.open) ngtcp2_conn_extend_max_stream_offset(q, s.id, n);
    // Returned in batches: the library sends any new connection credit at once (see
    // set_params), and a credit frame per read would cost the peer an acknowledgement each.
    // A batch never exceeds a quarter of the window, so a peer that used all of it always
    // has its credit back once the reader caught up.
    rx_owed += conn_credit(n);
    if (rx_owed > 0 && rx_owed >= std::min<uint64_t>(rx_window / 4, kCreditBatch)) {
        ngtcp2_conn_extend_max_offset(q, rx_owed);
        rx_owed = 0;
    }
}

uint64_t Conn::conn_credit(uint64_t n) {
    auto& k = *core;
    k.feed_starved();
    if (!k.rx_starved.empty()) {
        // Others wait for a window: a connection above its share gives the excess back
        // instead of to its peer.
        uint64_t share = k.fair_window();
        if (rx_window <= share) return n;
        uint64_t cut = std::min<uint64_t>(n, rx_window - share);
        rx_window -= cut;
        k.rx_committed -= cut;
        k.feed_starved();
        return n - cut;
    }
    // A reader that took a whole window's worth keeps up with its peer: double the window
    // while the budget has room (the library's own tuning is off, as it knows no budget).
    rx_read += n;
    const uint64_t cap = std::max(k.opts.conn_window, k.opts.max_conn_window);
    if (rx_read < rx_window || rx_window >= cap) return n;
    rx_read = 0;
    uint64_t more = k.take_window(std::min(std::max<uint64_t>(rx_window, kMinWindowStep), cap - rx_window));
    rx_window += more;
    return n + more;
}

void Conn::release_window() {
    core->rx_committed -= rx_window;
    rx_window = 0;
    core->feed_starved();
}

void Conn::service_reader(Stream& s) {
    if (!s.reader || !s.reader->pending()) {
        s.reader = nullptr;
        return;
    }
    std::optional<ReadResult> out;
    if (s.reader_exact) {
        size_t n = s.take(s.acc, s.want - s.acc.size());
        credit(s, s.owed(n));
        if (s.acc.size() == s.want) {
            out = ReadResult(std::optional<std::string>(std::move(s.acc)));
        } else if (s.recv_error) {
            out = ReadResult(err(*s.recv_error));
        } else if (s.fin_received && s.rbuf_bytes == 0) {
            auto e = stream_error(StreamError::Kind::FinishedEarly);
            e.got = s.acc.size();
            e.want = s.want;
            out = ReadResult(err(e));
        } else if (ended) {
            out = ReadResult(err(lost(*ended)));
        }
    } else {
        if (s.recv_error) {
            out = ReadResult(err(*s.recv_error));
        } else if (s.rbuf_bytes > 0) {
            std::string chunk;
            size_t n = s.take(chunk, s.want);
            credit(s, s.owed(n));
            out = ReadResult(std::optional<std::string>(std::move(chunk)));
        } else if (s.fin_received) {
            out = ReadResult(std::optional<std::string>());
        } else if (ended) {
            out = ReadResult(err(lost(*ended)));
        }
    }
    if (!out) return;
    auto op = std::move(s.reader);
    s.reader = nullptr;
    s.acc.clear();
    op->complete(std::move(*out));
    if (q) post_flush();  // credit may be due
}

void Conn::mark_ready(const std::shared_ptr<Stream>& s) {
    if (s->ready || !s->has_unsent()) return;
    s->ready = true;
    ready.push_back(s);
}

void Conn::pump_writer(Stream& s) {
    if (!s.writer) return;
    if (!s.writer->pending()) {
        s.writer = nullptr;
        return;
    }
    if (s.send_error) {
        auto op = std::move(s.writer);
        s.writer = nullptr;
        s.pending.reset();
        op->complete(err(*s.send_error));
        return;
    }
    const uint64_t limit = std::max<uint64_t>(core->opts.send_buffer, 1);
    bool added = false;
    while (s.pending_pos < s.pending_size()) {
        uint64_t held = s.write_offset - s.ack_offset;
        if (held >= limit) break;
        size_t n = std::min<size_t>({s.pending_size() - s.pending_pos, static_cast<size_t>(limit - held), kMaxChunk});
        Chunk ch;
        ch.buf = s.pending;
        ch.start = s.pending_pos;
        ch.len = n;
        ch.off = s.write_offset;
        s.chunks.push_back(std::move(ch));
        s.write_offset += n;
        s.pending_pos += n;
        added = true;
    }
    if (added) {
        auto it = streams.find(s.id);
        if (it != streams.end()) mark_ready(it->second);
        post_flush();
    }
    if (s.pending_pos == s.pending_size()) {
        auto op = std::move(s.writer);
        s.writer = nullptr;
        s.pending.reset();
        s.pending_pos = 0;
        if (s.finish_after_write) {
            s.fin_requested = true;
            auto it = streams.find(s.id);
            if (it != streams.end()) mark_ready(it->second);
            post_flush();
        }
        op->complete(Unit{});
    }
}

void Conn::stream_write(const std::shared_ptr<Stream>& s, const OpPtr<WriteResult>& op, std::string bytes) {
    if (s->send_error) return op->complete(err(*s->send_error));
    if (ended) return op->complete(err(lost(*ended)));
    if (s->fin_requested) return op->complete(err(stream_error(StreamError::Kind::Finished)));
    if (s->writer && s->writer->pending()) return op->complete(err(stream_error(StreamError::Kind::Busy)));
    if (bytes.empty()) return op->complete(Unit{});
    s->writer = op;
    s->pending = std::make_shared<const std::string>(std::move(bytes));
    s->pending_pos = 0;
    std::weak_ptr<Stream> ws = s;
    // Bytes already in the send buffer stay sent; the rest is dropped.
    op->on_cancel = [ws] {
        if (auto st = ws.lock()) {
            st->writer = nullptr;
            st->pending.reset();
            st->pending_pos = 0;
            if (st->finish_after_write && st->conn && !st->send_error) {
                st->fin_requested = true;
                auto it = st->conn->streams.find(st->id);
                if (it != st->conn->streams.end()) st->conn->mark_ready(it->second);
                st->conn->post_flush();
            }
        }
    };
    pump_writer(*s);
}

void Conn::stream_finish(const std::shared_ptr<Stream>& s, const OpPtr<WriteResult>& op) {
    if (s->send_error) return op->complete(err(*s->send_error));
    if (ended) return op->complete(err(lost(*ended)));
    if (s->fin_requested) return op->complete(err(stream_error(StreamError::Kind::Finished)));
    if (s->writer && s->writer->pending()) return op->complete(err(stream_error(StreamError::Kind::Busy)));
    s->fin_requested = true;
    mark_ready(s);
    post_flush();
    op->complete(Unit{});
}

void Conn::stream_read(const std::shared_ptr<Stream>& s, const OpPtr<ReadResult>& op, bool exact, size_t n) {
    if (s->reader && s->reader->pending()) return op->complete(err(stream_error(StreamError::Kind::Busy)));
    if (exact && n == 0) return op->complete(ReadResult(std::optional<std::string>(std::string())));
    s->reader = op;
    s->reader_exact = exact;
    s->want = n;
    s->acc.clear();
    std::weak_ptr<Stream> ws = s;
    // A cancelled read_exact puts back what it had gathered, so no byte of the stream is lost.
    op->on_cancel = [ws] {
        if (auto st = ws.lock()) {
            if (!st->acc.empty()) {
                // Their credit went back as they were gathered.
                st->put_back(st->acc);
                st->credited_ahead += st->acc.size();
            }
            st->acc.clear();
            st->reader = nullptr;
        }
    };
    service_reader(*s);
}

void Conn::send_half_dropped(const std::shared_ptr<Stream>& s) {
    if (s->fin_requested || s->send_error || !s->open || ended) return;
    if (s->writer && s->writer->pending()) {
        // A write still runs without its handle: finish after its last byte.
        s->finish_after_write = true;
        return;
    }
    s->fin_requested = true;
    mark_ready(s);
    post_flush();
}

void Conn::recv_half_dropped(const std::shared_ptr<Stream>& s) {
    if (s->read_stopped || s->recv_error || (s->fin_received && s->rbuf_bytes == 0)) return;
    s->read_stopped = true;
    size_t unread = s->unread_owed();
    s->drop_all();
    if (!q || !s->open || ended) return;
    credit(*s, unread);
    if (!s->fin_received) ngtcp2_conn_shutdown_stream_read(q, s->id, 0);
    post_flush();
}

// ---- Core ----

void Core::send(const uint8_t* data, size_t n, const udp::endpoint& to) {
    // A lone packet (a close, a Retry): after what is batched, and lost when the socket is
    // full, which its sender recovers from.
    if (tx_blocked || ((tx.count || !spill.empty()) && !send_batch())) {
        ++send_dropped;
        return;
    }
    asio::error_code ec;
    sock.send_to(asio::buffer(data, n), to, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::no_buffer_space) ++send_dropped;
}

void Core::queue_packet(size_t n, const udp::endpoint& to) {
    if (tx.count > 0 && (!gso || !(to == tx.to) || n > tx.seg)) {
        // It cannot join the batch: send the batch, then start the next with this packet.
        uint8_t one[kMaxDatagram];
        std::memcpy(one, tx.buf.data() + tx.len, n);
        if (!send_batch()) {
            // The socket is full: the packet waits behind the batch (nothing more is written
            // until both went out).
            spill.assign(one, one + n);
            spill_to = to;
            return;
        }
        std::memcpy(tx.buf.data(), one, n);
    }
    if (tx.count == 0) {
        tx.to = to;
        tx.seg = n;
    }
    tx.len += n;
    tx.count++;
    // A shorter packet can only end a batch.
    if (n < tx.seg || tx.count == kMaxSegments) send_batch();
}

bool Core::send_batch() {
    const int fd = sock.native_handle();
    for (;;) {
    if (tx.sent == tx.len) {
        tx.len = tx.seg = tx.count = tx.sent = 0;
        if (spill.empty()) return true;
        // The packet that waited behind the batch goes next, alone.
        std::memcpy(tx.buf.data(), spill.data(), spill.size());
        tx.len = tx.seg = spill.size();
        tx.count = 1;
        tx.to = spill_to;
        spill.clear();
    }
        const size_t left = tx.len - tx.sent;
        const bool segmented = gso && left > tx.seg;
        const size_t want = segmented ? left : std::min(left, tx.seg);
        iovec iov{tx.buf.data() + tx.sent, want};
        msghdr mh{};
        mh.msg_name = tx.to.data();
        mh.msg_namelen = static_cast<socklen_t>(tx.to.size());
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
        if (segmented) {
            mh.msg_control = ctrl;
            mh.msg_controllen = sizeof ctrl;
            cmsghdr* c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const auto seg = static_cast<uint16_t>(tx.seg);
            std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        }
        ssize_t r = -1;
        if (opts.send_full_every >= 2 && ++send_attempts % opts.send_full_every == 0)
            errno = EAGAIN;
        else
            r = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (r >= 0) {
            tx.sent += want;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            // Kept, not dropped: a full buffer under a burst would otherwise lose a whole
            // batch at once, and with it the congestion window.
            tx_blocked = true;
            ++send_blocked;
            wait_writable();
            return false;
        }
        if (segmented && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
            gso = false;  // no segmentation here: one datagram per send from now on
            continue;
        }
        // An unreachable peer or a path-size probe too large for the path: lost, as on the
        // wire.
        tx.sent += want;
    }
}

void Core::wait_writable() {
    auto self = shared_from_this();
    sock.async_wait(udp::socket::wait_write, [self](const asio::error_code& ec) {
        if (ec || self->torn_down) return;
        self->tx_blocked = false;
        if (!self->send_batch()) return;
        auto waiting = std::move(self->tx_waiters);
        self->tx_waiters.clear();
        for (auto& w : waiting)
            if (auto c = w.lock()) c->flush();
    });
}

void Core::feed_starved() {
    while (!rx_starved.empty()) {
        auto c = rx_starved.front().lock();
        if (!c || !c->q || c->state == Conn::State::Gone || c->ended) {
            rx_starved.pop_front();
            continue;
        }
        const uint64_t target = std::min(opts.conn_window, fair_window());
        if (c->rx_window < target) {
            uint64_t more = take_window(target - c->rx_window);
            c->rx_window += more;
            // A connection still in its handshake is granted its whole window as it opens.
            if (more > 0 && c->state == Conn::State::Open) {
                ngtcp2_conn_extend_max_offset(c->q, more);
                c->post_flush();
            }
        }
        if (c->rx_window < target) return;  // the budget ran out
        rx_starved.pop_front();
    }
}

void Core::start_receive() {
    auto self = shared_from_this();
    sock.async_wait(udp::socket::wait_read, [self](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted || self->torn_down) return;
        if (!ec) self->read_batch();
        self->start_receive();
    });
}

// Takes what is queued before answering: one flush (and one ACK) per batch instead of one per
// datagram. With receive offload one read brings a run of equal datagrams from one sender.
void Core::read_batch() {
    const int fd = sock.native_handle();
    for (int i = 0; i < kReadsPerBatch && !torn_down; ++i) {
        sockaddr_storage from{};
        iovec iov{rbuf.data(), rbuf.size()};
        alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))];
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctrl;
        mh.msg_controllen = sizeof ctrl;
        ssize_t n = ::recvmsg(fd, &mh, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        size_t seg = static_cast<size_t>(n);
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int g = 0;
                std::memcpy(&g, CMSG_DATA(c), sizeof g);
                if (g > 0) seg = static_cast<size_t>(g);
            }
        }
        if (mh.msg_namelen > rfrom.capacity()) continue;
        std::memcpy(rfrom.data(), &from, mh.msg_namelen);
        rfrom.resize(mh.msg_namelen);
        for (size_t off = 0; off < static_cast<size_t>(n) && !torn_down; off += seg)
            on_datagram(rbuf.data() + off, std::min(seg, static_cast<size_t>(n) - off));
    }
    auto batch = std::move(dirty);
    dirty.clear();
    for (auto& c : batch) {
        c->dirty = false;
        c->flush();
    }
}

void Core::on_datagram(const uint8_t* data, size_t n) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen) != 0) return;  // not QUIC, or a version we lack
    if (auto it = by_cid.find(CidKey(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
        auto c = it->second;
        c->on_packet(data, n, rfrom);
        return;
    }
    if (!(data[0] & 0x80)) return;  // a short packet of no connection of ours
    accept_new(data, n);
}

// An Initial costs its sender one datagram and this endpoint a connection with TLS state
// until the handshake ends or times out. While few handshakes run, an Initial is taken as it
// comes; past `retry_threshold` an Initial without a token is answered with a Retry, which
// holds no state and which only a sender at its claimed address can answer, and an Initial
// whose token proves its address is taken while its source has fewer than
// `handshakes_per_source` such handshakes running. A source that has not proved its address
// is not counted per source: a forged address would otherwise use up its owner's share.
void Core::accept_new(const uint8_t* data, size_t n) {
    if (conns.size() >= kMaxConns) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, n) != 0) return;
    std::optional<ngtcp2_cid> odcid;
    if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        ngtcp2_cid o;
        if (ngtcp2_crypto_verify_retry_token(&o, hd.token.base, hd.token.len, token_secret, sizeof token_secret,
                                             hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(rfrom.data()),
                                             static_cast<ngtcp2_socklen>(rfrom.size()), &hd.dcid, kRetryTokenTimeout,
                                             now_ts()) != 0)
            return;  // forged, stale or for another address
        odcid = o;
    }
    SockAddr source = to_sock_addr(rfrom);
    source.port = 0;
    if (!odcid) {
        if (handshaking >= opts.retry_threshold) return send_retry(hd);
    } else if (hs_by_source[source] >= opts.handshakes_per_source) {
        return;
    }
    if (handshaking >= kMaxHandshaking) return;
    auto c = std::make_shared<Conn>(this, false, rfrom);
    if (!c->init_server(hd, odcid ? &*odcid : nullptr).ok()) {
        for (auto& key : c->cids) by_cid.erase(key);
        c->release_window();
        return;
    }
    conns.insert(c);
    nconns.fetch_add(1, std::memory_order_relaxed);
    c->hs_counted = true;
    handshaking++;
    if (odcid) {
        c->hs_source = source;
        hs_by_source[source]++;
    }
    c->on_packet(data, n, rfrom);
}

void Core::send_retry(const ngtcp2_pkt_hd& hd) {
    if (hd.type != NGTCP2_PKT_INITIAL) return;
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    randombytes_buf(scid.data, kCidLen);
    uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    auto tl = ngtcp2_crypto_generate_retry_token(token, token_secret, sizeof token_secret, hd.version,
                                                 reinterpret_cast<const ngtcp2_sockaddr*>(rfrom.data()),
                                                 static_cast<ngtcp2_socklen>(rfrom.size()), &scid, &hd.dcid, now_ts());
    if (tl < 0) return;
    uint8_t pkt[512];
    auto n = ngtcp2_crypto_write_retry(pkt, sizeof pkt, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                       static_cast<size_t>(tl));
    if (n > 0) send(pkt, static_cast<size_t>(n), rfrom);
}

void Core::hs_leave(Conn& c) {
    if (!c.hs_counted) return;
    c.hs_counted = false;
    handshaking--;
    if (c.hs_source) {
        auto it = hs_by_source.find(*c.hs_source);
        if (it != hs_by_source.end() && --it->second == 0) hs_by_source.erase(it);
        c.hs_source.reset();
    }
}

void Core::connect(const OpPtr<ConnectResult>& op, EndpointAddr addr, std::string alpn) {
    auto fail = [&](std::string text) { op->complete(err(EndpointError::connect(std::move(text)))); };
    if (alpn.empty() || alpn.size() > 255) return fail("invalid protocol label");
    std::string id_hex = addr.id.to_hex();
    bool any_ip = std::any_of(addr.addrs.begin(), addr.addrs.end(),
                              [](const TransportAddr& a) { return a.kind == TransportAddr::Kind::Ip; });
    if (!any_ip) {
        endpoint::Resolver r;
        {
            std::lock_guard<std::mutex> l(cfg_mu);
            r = resolver;
        }
        if (r) {
            for (auto& a : r(addr.id)) addr.addrs.push_back(std::move(a));
        } else if (addr.addrs.empty()) {
            return fail(fmt::format("no address known for {} and no resolver", id_hex));
        }
    }
    std::optional<udp::endpoint> target;
    bool relay_only = !addr.addrs.empty();
    for (const auto& a : addr.addrs) {
        if (a.kind != TransportAddr::Kind::Ip) continue;
        relay_only = false;
        auto sa = parse_sock_addr(a.text);
        if (sa && sa->v6 == local.address().is_v6()) {
            target = to_udp(*sa);
            break;
        }
    }
    if (!target) {
        if (relay_only)
            return fail(fmt::format("no dialable address for {}: relay and custom addresses are not supported here",
                                    id_hex));
        if (addr.addrs.empty()) return fail(fmt::format("no address found for {}", id_hex));
        return fail(fmt::format("no address of {} is reachable from this socket's address family", id_hex));
    }
    if (conns.size() >= kMaxConns) return fail("too many connections");
    auto c = std::make_shared<Conn>(this, true, *target);
    c->expected = addr.id.to_bytes();
    if (auto r = c->init_client(alpn); !r.ok()) {
        for (auto& key : c->cids) by_cid.erase(key);
        c->release_window();
        return fail(r.error());
    }
    conns.insert(c);
    nconns.fetch_add(1, std::memory_order_relaxed);
    c->connect_op = op;
    std::weak_ptr<Conn> w = c;
    // A cancelled dial leaves nothing: the half-made connection goes at once.
    op->on_cancel = [w] {
        if (auto conn = w.lock()) {
            conn->connect_op = nullptr;
            if (conn->state == Conn::State::Handshaking) {
                conn->close_app(0, "", ConnectionError::Kind::Cancelled);
                conn->destroy();
            }
        }
    };
    c->flush();
}

void Core::accept(const OpPtr<AcceptResult>& op, const std::string& alpn) {
    auto& q = accepts[alpn];
    while (!q.ready.empty()) {
        auto c = q.ready.front();
        q.ready.pop_front();
        if (c->state != Conn::State::Open) continue;
        return op->complete(endpoint::Connection(c->user_ref()));
    }
    if (torn_down) return op->complete(err(conn_error(ConnectionError::Kind::EndpointClosed)));
    q.waiters.push_back(op);
    std::weak_ptr<Core> wc = shared_from_this();
    std::weak_ptr<Op<AcceptResult>> wo = op;
    op->on_cancel = [wc, wo, alpn] {
        auto c = wc.lock();
        auto o = wo.lock();
        if (!c || !o) return;
        auto& w = c->accepts[alpn].waiters;
        w.erase(std::remove(w.begin(), w.end(), o), w.end());
    };
}

void Core::deliver_incoming(const std::shared_ptr<Conn>& c) {
    auto& q = accepts[c->alpn];
    while (!q.waiters.empty()) {
        auto op = q.waiters.front();
        q.waiters.pop_front();
        if (!op->pending()) continue;
        return op->complete(endpoint::Connection(c->user_ref()));
    }
    if (q.ready.size() >= opts.accept_backlog) {
        c->close_app(0, "accept backlog full", ConnectionError::Kind::LocallyClosed);
        return;
    }
    q.ready.push_back(c);
}

void Core::forget_incoming(const std::shared_ptr<Conn>& c) {
    if (c->client) return;
    auto it = accepts.find(c->alpn);
    if (it == accepts.end()) return;
    auto& r = it->second.ready;
    r.erase(std::remove(r.begin(), r.end(), c), r.end());
}

void Core::teardown() {
    torn_down = true;
    auto all = conns;
    for (auto& c : all) {
        c->close_app(0, "endpoint closed", ConnectionError::Kind::EndpointClosed);
        c->destroy();
    }
    for (auto& [alpn, q] : accepts) {
        for (auto& op : q.waiters) op->complete(err(conn_error(ConnectionError::Kind::EndpointClosed)));
        q.waiters.clear();
        q.ready.clear();
    }
    by_cid.clear();
    asio::error_code ec;
    sock.close(ec);
}

void Core::shutdown() {
    {
        std::lock_guard<std::mutex> l(run_mu);
        if (!running) return;
        running = false;
        auto self = shared_from_this();
        asio::post(ioc, [self] { self->teardown(); });
    }
    keep.reset();
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

}  // namespace quic

// ---- public handles ----

namespace endpoint {

using quic::Core;

struct Endpoint::Holder {
    std::shared_ptr<Core> core;
    ~Holder() {
        if (core) core->shutdown();
    }
};

namespace {

std::vector<TransportAddr> interface_addrs(const asio::ip::udp::endpoint& local) {
    std::vector<TransportAddr> out;
    if (!local.address().is_unspecified()) {
        out.push_back(TransportAddr::ip(quic::format_sock_addr(quic::to_sock_addr(local))));
        return out;
    }
    struct ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) != 0) return out;
    for (auto* i = ifs; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
        int fam = i->ifa_addr->sa_family;
        if (fam != (local.address().is_v6() ? AF_INET6 : AF_INET)) continue;
        asio::ip::udp::endpoint ep;
        size_t len = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        std::memcpy(ep.data(), i->ifa_addr, len);
        ep.resize(len);
        ep.port(local.port());
        out.push_back(TransportAddr::ip(quic::format_sock_addr(quic::to_sock_addr(ep))));
    }
    freeifaddrs(ifs);
    return out;
}

}  // namespace

Result<Endpoint, EndpointError> Endpoint::bind(std::string_view local, const IdentitySecretKey& key, Options options) {
    auto sa = quic::parse_sock_addr(local);
    if (!sa) return err(EndpointError::bind(fmt::format("invalid socket address {}", text::debug_quote(local))));
    auto secret = key.secret_bytes();
    auto creds = quic::tls::Credentials::make(secret, key.public_key().to_bytes());
    sodium_memzero(secret.data(), secret.size());
    if (!creds.ok()) return err(EndpointError::bind(creds.error()));

    auto core = std::make_shared<Core>(key, options);
    core->creds = std::move(creds).value();
    auto ep = quic::to_udp(*sa);
    asio::error_code ec;
    core->sock.open(ep.protocol(), ec);
    if (ec) return err(EndpointError::bind(ec.message()));
    ::fcntl(core->sock.native_handle(), F_SETFD, FD_CLOEXEC);
    if (ep.address().is_v6()) core->sock.set_option(asio::ip::v6_only(true), ec);
    // Sends and the batch reads never wait: a full send buffer keeps the batch until it drains.
    core->sock.non_blocking(true, ec);
    const int fd = core->sock.native_handle();
    int one = 1;
    core->gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
    // Don't fragment: path size discovery needs its probes to fail whole.
    if (ep.address().is_v6()) {
        int v = IPV6_PMTUDISC_DO;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof v);
    } else {
        int v = IP_PMTUDISC_DO;
        ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
    }
    // Room for a burst of full-window data between two runs of the endpoint thread.
    core->sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    core->sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    core->sock.bind(ep, ec);
    if (ec) return err(EndpointError::bind(ec.message()));
    core->local = core->sock.local_endpoint(ec);
    if (ec) return err(EndpointError::bind(ec.message()));
    std::memcpy(&core->local_sa, core->local.data(), core->local.size());
    core->local_salen = core->local.size();
    randombytes_buf(core->reset_secret, sizeof core->reset_secret);
    randombytes_buf(core->token_secret, sizeof core->token_secret);
    core->keep.emplace(core->ioc.get_executor());
    core->start_receive();
    core->thread = std::thread([core] {
        try {
            core->ioc.run();
        } catch (const std::exception& e) {
            fatal(std::string("endpoint thread: ") + e.what());
        }
    });
    auto h = std::make_shared<Holder>();
    h->core = core;
    return Endpoint(h);
}

const IdentityPublicKey& Endpoint::id() const { return h_->core->key.public_key(); }

std::string Endpoint::local_addr() const { return quic::format_sock_addr(quic::to_sock_addr(h_->core->local)); }

EndpointAddr Endpoint::addr() const {
    EndpointAddr a{id(), interface_addrs(h_->core->local)};
    a.normalise();
    return a;
}

void Endpoint::listen(std::string alpn) {
    std::lock_guard<std::mutex> l(h_->core->cfg_mu);
    auto& v = h_->core->alpns;
    if (std::find(v.begin(), v.end(), alpn) == v.end()) v.push_back(std::move(alpn));
}

void Endpoint::set_resolver(Resolver r) {
    std::lock_guard<std::mutex> l(h_->core->cfg_mu);
    h_->core->resolver = std::move(r);
}

size_t Endpoint::connection_count() const { return h_->core->nconns.load(std::memory_order_relaxed); }

asio::awaitable<EndpointStats> Endpoint::stats() {
    auto core = h_->core;
    return core->run<EndpointStats>(
        [core](const quic::OpPtr<EndpointStats>& op) {
            EndpointStats st;
            st.receive_committed = core->rx_committed;
            st.receive_buffered = core->rx_pool.buffered;
            st.send_blocked = core->send_blocked;
            st.send_dropped = core->send_dropped;
            op->complete(st);
        },
        [] { return EndpointStats{}; }, [] { return EndpointStats{}; });
}

asio::awaitable<Result<Connection, EndpointError>> Endpoint::connect(EndpointAddr addr, std::string alpn) {
    auto core = h_->core;
    return core->run<quic::ConnectResult>(
        [core, addr = std::move(addr), alpn = std::move(alpn)](const quic::OpPtr<quic::ConnectResult>& op) mutable {
            core->connect(op, std::move(addr), std::move(alpn));
        },
        [] { return quic::ConnectResult(err(EndpointError::connect("cancelled"))); },
        [] { return quic::ConnectResult(err(EndpointError::connect("endpoint closed"))); });
}

asio::awaitable<Result<Connection, ConnectionError>> Endpoint::accept(std::string alpn) {
    auto core = h_->core;
    return core->run<quic::AcceptResult>(
        [core, alpn = std::move(alpn)](const quic::OpPtr<quic::AcceptResult>& op) { core->accept(op, alpn); },
        [] { return quic::AcceptResult(err(quic::conn_error(ConnectionError::Kind::Cancelled))); },
        [] { return quic::AcceptResult(err(quic::conn_error(ConnectionError::Kind::EndpointClosed))); });
}

const IdentityPublicKey& Connection::remote_id() const { return *r_->conn->remote_id; }

const std::string& Connection::alpn() const { return r_->conn->alpn; }

std::vector<PathInfo> Connection::paths() const {
    std::lock_guard<std::mutex> l(r_->conn->path_mu);
    PathInfo p;
    p.addr = TransportAddr::ip(quic::format_sock_addr(quic::to_sock_addr(r_->conn->path_snapshot)));
    return {p};
}

asio::awaitable<Result<std::pair<SendStream, RecvStream>, ConnectionError>> Connection::open_bi() {
    auto r = r_;
    return r->core->run<quic::StreamPair>(
        [r](const quic::OpPtr<quic::StreamPair>& op) { r->conn->open_bi(op); },
        [] { return quic::StreamPair(err(quic::conn_error(ConnectionError::Kind::Cancelled))); },
        [] { return quic::StreamPair(err(quic::conn_error(ConnectionError::Kind::EndpointClosed))); });
}

asio::awaitable<Result<std::pair<SendStream, RecvStream>, ConnectionError>> Connection::accept_bi() {
    auto r = r_;
    return r->core->run<quic::StreamPair>(
        [r](const quic::OpPtr<quic::StreamPair>& op) { r->conn->accept_bi(op); },
        [] { return quic::StreamPair(err(quic::conn_error(ConnectionError::Kind::Cancelled))); },
        [] { return quic::StreamPair(err(quic::conn_error(ConnectionError::Kind::EndpointClosed))); });
}

asio::awaitable<ConnectionError> Connection::closed() {
    auto r = r_;
    return r->core->run<ConnectionError>(
        [r](const quic::OpPtr<ConnectionError>& op) {
            auto& c = *r->conn;
            if (c.ended) return op->complete(*c.ended);
            c.closed_waiters.push_back(op);
            std::weak_ptr<quic::Conn> w = r->conn;
            std::weak_ptr<quic::Op<ConnectionError>> wo = op;
            op->on_cancel = [w, wo] {
                auto cc = w.lock();
                auto o = wo.lock();
                if (cc && o)
                    cc->closed_waiters.erase(std::remove(cc->closed_waiters.begin(), cc->closed_waiters.end(), o),
                                             cc->closed_waiters.end());
            };
        },
        [] { return quic::conn_error(ConnectionError::Kind::Cancelled); },
        [] { return quic::conn_error(ConnectionError::Kind::EndpointClosed); });
}

void Connection::close(uint64_t code, std::string_view reason) {
    auto c = r_->conn;
    r_->core->post([c, code, reason = std::string(reason)] {
        c->close_app(code, reason, ConnectionError::Kind::LocallyClosed);
    });
}

asio::awaitable<ConnectionStats> Connection::stats() {
    auto r = r_;
    return r->core->run<ConnectionStats>(
        [r](const quic::OpPtr<ConnectionStats>& op) {
            ConnectionStats st;
            if (auto* q = r->conn->q; q && !r->conn->ended) {
                st.send_allowance = ngtcp2_conn_get_max_data_left(q);
                st.max_datagram = ngtcp2_conn_get_path_max_tx_udp_payload_size(q);
            }
            op->complete(st);
        },
        [] { return ConnectionStats{}; }, [] { return ConnectionStats{}; });
}

SendStream::~SendStream() {
    if (!r_) return;
    auto r = std::move(r_);
    auto core = r->conn->core;
    core->post([r] { r->conn->conn->send_half_dropped(r->s); });
}

uint64_t SendStream::id() const { return static_cast<uint64_t>(r_->s->id); }

asio::awaitable<Status<StreamError>> SendStream::write_all(std::string bytes) {
    auto r = r_;
    return r->conn->core->run<quic::WriteResult>(
        [r, bytes = std::move(bytes)](const quic::OpPtr<quic::WriteResult>& op) mutable {
            r->conn->conn->stream_write(r->s, op, std::move(bytes));
        },
        [] { return quic::WriteResult(err(quic::stream_error(StreamError::Kind::Cancelled))); },
        [] { return quic::WriteResult(err(quic::lost(quic::conn_error(ConnectionError::Kind::EndpointClosed)))); });
}

asio::awaitable<Status<StreamError>> SendStream::finish() {
    auto r = r_;
    return r->conn->core->run<quic::WriteResult>(
        [r](const quic::OpPtr<quic::WriteResult>& op) { r->conn->conn->stream_finish(r->s, op); },
        [] { return quic::WriteResult(err(quic::stream_error(StreamError::Kind::Cancelled))); },
        [] { return quic::WriteResult(err(quic::lost(quic::conn_error(ConnectionError::Kind::EndpointClosed)))); });
}

RecvStream::~RecvStream() {
    if (!r_) return;
    auto r = std::move(r_);
    auto core = r->conn->core;
    core->post([r] { r->conn->conn->recv_half_dropped(r->s); });
}

uint64_t RecvStream::id() const { return static_cast<uint64_t>(r_->s->id); }

namespace {

asio::awaitable<Result<std::string, StreamError>> exact_bytes(asio::awaitable<quic::ReadResult> read) {
    auto got = co_await std::move(read);
    if (!got.ok()) co_return err(std::move(got).error());
    co_return std::move(*got.value());
}

}  // namespace

asio::awaitable<Result<std::string, StreamError>> RecvStream::read_exact(size_t n) {
    auto r = r_;
    return exact_bytes(r->conn->core->run<quic::ReadResult>(
        [r, n](const quic::OpPtr<quic::ReadResult>& op) { r->conn->conn->stream_read(r->s, op, true, n); },
        [] { return quic::ReadResult(err(quic::stream_error(StreamError::Kind::Cancelled))); },
        [] { return quic::ReadResult(err(quic::lost(quic::conn_error(ConnectionError::Kind::EndpointClosed)))); }));
}

asio::awaitable<Result<std::optional<std::string>, StreamError>> RecvStream::read_chunk(size_t max) {
    auto r = r_;
    max = std::clamp<size_t>(max, 1, kMaxReadChunk);
    return r->conn->core->run<quic::ReadResult>(
        [r, max](const quic::OpPtr<quic::ReadResult>& op) { r->conn->conn->stream_read(r->s, op, false, max); },
        [] { return quic::ReadResult(err(quic::stream_error(StreamError::Kind::Cancelled))); },
        [] { return quic::ReadResult(err(quic::lost(quic::conn_error(ConnectionError::Kind::EndpointClosed)))); });
}

}  // namespace endpoint
