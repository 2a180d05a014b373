// The QUIC transport behind endpoint.hpp, private to the network component: one UDP socket,
// one thread that owns every ngtcp2 connection of the endpoint, and asynchronous operations
// that reach that thread from the caller's executor and complete back on it.
//
// Where things live: the connection, its streams and the ngtcp2 callbacks in quic_conn.cpp;
// the socket, the routing of datagrams to connections, dialing and the accept queues in
// quic_socket.cpp; the public handles of endpoint.hpp in endpoint.cpp.
//
// Threading: everything below `Core` (connections, streams, the socket, the timers) is
// touched only on the endpoint thread. A public operation posts its start to that thread
// and parks a one-shot completion there; the completion is posted back to the caller's
// executor. Cancellation from the caller's side is posted to the endpoint thread too, so
// there is never a second thread inside ngtcp2 or GnuTLS. Only `Core::run_mu`/`cfg_mu`, the
// connection count, each connection's path snapshot and each stream's blocks taken ahead
// (`Stream::ahead_mu`) are shared across threads.
//
// Flow control: received bytes wait in the stream's buffer and credit (MAX_STREAM_DATA,
// MAX_DATA) goes back to the peer only when a reader takes them, so a slow reader slows its
// peer instead of growing this process. Written bytes stay in the stream's chunks until the
// peer acknowledges them (ngtcp2 retransmits from them, it keeps no copy), and a writer waits
// while `Options::send_buffer` bytes are unacknowledged.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include "endpoint/endpoint.hpp"
#include "endpoint/quic_addr.hpp"
#include "endpoint/quic_tls.hpp"
#include "endpoint/rate_limiter.hpp"

namespace quic {

using endpoint::ConnectionError;
using endpoint::EndpointAddr;
using endpoint::EndpointError;
using endpoint::StreamError;
using endpoint::TransportAddr;
using identity::IdentityPublicKey;
using udp = asio::ip::udp;

inline constexpr size_t kCidLen = 18;
inline constexpr size_t kMaxChunk = 64 * 1024;
inline constexpr size_t kMaxPacketsPerFlush = 64;
// Packets of one segmented send (the kernel's limit for UDP segmentation is 64).
inline constexpr size_t kMaxSegments = 64;
// The largest datagram written: the path size discovery may reach (IPv6 on a 1500-byte link).
inline constexpr size_t kMaxDatagram = 1452;
// The datagram written to a peer on the loopback interface. Such a path never leaves the host
// and carries datagrams of 64 KiB, so there is no size to discover: every packet is this large
// from the first, which cuts the per-packet cost (system calls, packet protection, the
// library's own work) of a bulk transfer about twentyfold. Two make one segmented send.
inline constexpr size_t kLoopbackDatagram = 32000;
// The most bytes one send hands the kernel: a UDP datagram, segmented or not, carries at most
// 65507 bytes.
inline constexpr size_t kMaxSendBytes = 65000;
// Reads per receive batch before the connections that read get to answer.
inline constexpr int kReadsPerBatch = 64;
// Inbound handshakes at once, whatever their source; a Retry-validated Initial past this is
// dropped.
inline constexpr size_t kMaxHandshaking = 256;
// How long a Retry token stays good: one round trip is all it needs.
inline constexpr ngtcp2_duration kRetryTokenTimeout = 10ull * 1000000000ull;
inline constexpr size_t kMaxConns = 4096;
inline constexpr size_t kMaxReason = 1024;
// The least a receive window grows by at once.
inline constexpr uint64_t kMinWindowStep = 64 * 1024;
// The most connection credit held back to be returned in one piece.
inline constexpr uint64_t kCreditBatch = 256 * 1024;
// How late a connection's timer may wake for an expiry that moved earlier, rather than be set
// again (a system call): a tenth of the library's timer granularity (1 ms), so loss detection
// and acknowledgement timers keep their precision.
inline constexpr ngtcp2_duration kTimerSlack = 100 * 1000;  // ns

inline ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// What a connection does for its next expiry `exp` (UINT64_MAX: none) at time `now`, with its
// timer set to wake at `armed_at` (UINT64_MAX: not set). Setting the timer costs a system call,
// and its wake two more, while the expiry moves with nearly every packet:
// - Nothing: there is no expiry.
// - Post: the expiry is due; it is handled once the events queued now are done, without the
//   timer. Not right after a due expiry was handled (`after_due`): an expiry still due then is
//   given to the timer kTimerSlack later, so one the library does not clear cannot spin.
// - Keep: the wake already set comes no later than kTimerSlack after the expiry (a wake that
//   comes early only checks and sets the timer again).
// - Arm: set the timer for `at`.
// So an expiry is handled at most kTimerSlack after it is due.
struct TimerPlan {
    enum class Kind { Nothing, Post, Keep, Arm };
    Kind kind = Kind::Nothing;
    ngtcp2_tstamp at = 0;
};

inline TimerPlan plan_timer(ngtcp2_tstamp exp, ngtcp2_tstamp now, ngtcp2_tstamp armed_at, bool after_due) {
    if (exp == UINT64_MAX) return {};
    if (exp <= now) {
        if (!after_due) return {TimerPlan::Kind::Post};
        exp = now + kTimerSlack;
    }
    if (armed_at != UINT64_MAX && armed_at <= exp + kTimerSlack) return {TimerPlan::Kind::Keep};
    return {TimerPlan::Kind::Arm, exp};
}

inline uint64_t ns(std::chrono::milliseconds d) { return static_cast<uint64_t>(d.count()) * 1000000ull; }


inline SockAddr to_sock_addr(const udp::endpoint& ep) {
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

inline udp::endpoint to_udp(const SockAddr& a) {
    if (!a.v6) {
        asio::ip::address_v4::bytes_type b;
        std::copy_n(a.bytes.begin(), 4, b.begin());
        return {asio::ip::address_v4(b), a.port};
    }
    asio::ip::address_v6::bytes_type b;
    std::copy_n(a.bytes.begin(), 16, b.begin());
    return {asio::ip::address_v6(b, a.scope), a.port};
}

inline udp::endpoint from_ngtcp2(const ngtcp2_addr& a) {
    udp::endpoint ep;
    size_t n = std::min<size_t>(a.addrlen, ep.capacity());
    std::memcpy(ep.data(), a.addr, n);
    ep.resize(n);
    return ep;
}

inline ConnectionError conn_error(ConnectionError::Kind k, uint64_t code = 0, std::string reason = {}) {
    ConnectionError e;
    e.kind = k;
    e.code = code;
    e.reason = std::move(reason);
    return e;
}

inline StreamError stream_error(StreamError::Kind k) {
    StreamError e;
    e.kind = k;
    return e;
}

inline StreamError lost(const ConnectionError& c) {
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
        asio::post(ex, [h = std::move(handler), v = Carried{std::move(v)}, w = std::move(work)]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(std::move(v.value));
        });
    }
    // A result on its way to a waiter that may never run it (its executor stopped first):
    // received bytes it still holds then are wiped, as every received block is.
    struct Carried {
        T value;
        Carried(T v) : value(std::move(v)) {}
        Carried(Carried&&) = default;
        ~Carried() {
            if constexpr (std::is_same_v<T, Result<std::optional<std::string>, StreamError>>) {
                if (value.ok() && *value && !(*value)->empty()) sodium_memzero((*value)->data(), (*value)->size());
            }
        }
    };
    H handler;
    decltype(asio::prefer(std::declval<asio::associated_executor_t<H>>(),
                          asio::execution::outstanding_work.tracked)) work;
};

// Parks `op` in the queue `owner->*queue` until someone completes it; cancelling it takes it
// out of the queue again, so a cancelled wait leaves nothing behind.
template <class Owner, class Queue, class T>
void park(const std::shared_ptr<Owner>& owner, Queue Owner::*queue, const OpPtr<T>& op) {
    ((*owner).*queue).push_back(op);
    std::weak_ptr<Owner> wowner = owner;
    std::weak_ptr<Op<T>> wop = op;
    op->on_cancel = [wowner, wop, queue] {
        auto o = wowner.lock();
        auto p = wop.lock();
        if (!o || !p) return;
        auto& q = (*o).*queue;
        q.erase(std::remove(q.begin(), q.end(), p), q.end());
    };
}

using StreamPair = Result<std::pair<endpoint::SendStream, endpoint::RecvStream>, ConnectionError>;
using ReadResult = Result<std::optional<std::string>, StreamError>;
using WriteResult = Status<StreamError>;
using ConnectResult = Result<endpoint::Connection, EndpointError>;
using AcceptResult = Result<endpoint::Connection, ConnectionError>;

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

// Received stream bytes are kept in blocks of up to this size, strings taken from and given
// back to the endpoint's pool, so a STREAM frame costs a copy and no allocation. A block is as
// large as the most one read hands out: a chunk read takes a block that holds at least a
// quarter of that whole, moving the string to the reader instead of copying its bytes.
inline constexpr size_t kRxBlock = endpoint::kMaxReadChunk;
// Blocks the pool keeps for reuse; more are freed.
inline constexpr size_t kRxPoolKeep = 64;
// Full blocks a chunk read may take beyond its own, for the reads after it: a reader that
// takes a stream chunk by chunk then crosses to the endpoint thread (a wake-up each way) once
// for up to this many more chunks, where they are already there. With its own, 512 KiB at
// most: what the network host takes in one read.
inline constexpr size_t kAheadBlocks = 7;

// Wipes what a string held, then empties it: a stream may carry secrets.
inline void wipe_bytes(std::string& b) {
    if (!b.empty()) sodium_memzero(b.data(), b.size());
    b.clear();
}

struct RxBlock {
    std::string data;  // received bytes; capacity kRxBlock, so appends never reallocate
    size_t start = 0;  // unread bytes are [start, data.size())
    size_t size() const { return data.size() - start; }
    bool full() const { return data.size() >= kRxBlock; }
};

// Endpoint thread only.
struct RxPool {
    std::vector<std::string> free;
    uint64_t buffered = 0;  // bytes unread in all streams' blocks
    std::string get() {
        if (free.empty()) {
            std::string b;
            b.reserve(kRxBlock);
            return b;
        }
        auto b = std::move(free.back());
        free.pop_back();
        return b;
    }
    void put(std::string b) {
        // A stream may carry secrets (a subnet's seed in a pairing ceremony): what a block
        // held is wiped before it waits for another stream or goes back to the heap.
        wipe_bytes(b);
        if (free.size() >= kRxPoolKeep || b.capacity() < kRxBlock) return;
        free.push_back(std::move(b));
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
    bool reader_ahead = false;  // a chunk read, which may take full blocks ahead
    size_t want = 0;
    std::string acc;

    // Blocks a chunk read took ahead (kAheadBlocks), which later chunk reads take on the
    // reading thread without crossing to this one. Shared with that thread, under `ahead_mu`.
    // Their bytes stay counted as buffered, and their credit is not given back, until the
    // reader has taken them (`settle_ahead`, here): the flow-control windows and the receive
    // budget bound them as they bound every unread byte. What the reader takes is settled
    // soon after, whether or not it reads on: a reader that stops keeps no credit it used.
    struct AheadBlock {
        std::string data;  // unread bytes are [start, data.size())
        size_t start = 0;
        size_t owed = 0;  // of those, the bytes whose credit is still owed
    };
    std::mutex ahead_mu;
    std::deque<AheadBlock> ahead;  // guarded by ahead_mu
    size_t ahead_taken = 0;        // guarded: bytes the reader took since the last settling
    size_t ahead_credit = 0;       // guarded: of those, the bytes whose credit is owed
    bool reading = false;          // guarded: a read of this half is in progress
    bool settle_posted = false;    // guarded: a settling of what the reader took is on its way

    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Bytes still unread when a stream goes without its reader's clean-up (the endpoint had
    // closed when the last handle let go) are wiped as every block taken from it is.
    ~Stream() {
        for (auto& b : rbuf) wipe_bytes(b.data);
        for (auto& b : ahead) wipe_bytes(b.data);
        wipe_bytes(acc);
    }

    bool has_unsent() const {
        return open && !send_error && (send_offset < write_offset || (fin_requested && !fin_sent));
    }
    void append(const uint8_t* data, size_t len) {
        rbuf_bytes += len;
        pool->buffered += len;
        while (len > 0) {
            if (rbuf.empty() || rbuf.back().full()) rbuf.push_back(RxBlock{pool->get(), 0});
            auto& b = rbuf.back();
            size_t n = std::min(len, kRxBlock - b.data.size());
            b.data.append(reinterpret_cast<const char*>(data), n);
            data += n;
            len -= n;
        }
    }
    // Bytes taken from elsewhere go back in front of what is buffered.
    void put_back(const std::string& bytes) {
        size_t left = bytes.size();
        while (left > 0) {
            size_t n = std::min(left, kRxBlock);
            RxBlock b{pool->get(), 0};
            b.data.append(bytes.data() + left - n, n);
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
    // Appends up to `max` bytes to `out`, copying them.
    size_t take(std::string& out, size_t max) {
        // Grown by hand: a reallocation would free what `out` already gathered unwiped. At
        // least doubled (never past the `max` more it may take), so that a long read gathered
        // from many packets copies each byte a few times, not once for every packet after it.
        const size_t need = out.size() + std::min(max, rbuf_bytes);
        if (need > out.capacity() && !out.empty()) {
            std::string bigger;
            bigger.reserve(std::max(need, std::min(out.size() + max, 2 * out.capacity())));
            bigger.append(out);
            wipe_bytes(out);
            out.swap(bigger);
        } else {
            out.reserve(need);
        }
        size_t taken = 0;
        while (taken < max && !rbuf.empty()) {
            auto& f = rbuf.front();
            size_t n = std::min(max - taken, f.size());
            out.append(f.data, f.start, n);
            f.start += n;
            taken += n;
            if (f.size() == 0) {
                pool->put(std::move(f.data));
                rbuf.pop_front();
            }
        }
        consumed(taken);
        return taken;
    }
    // Up to `max` bytes in a string of their own. A front block read from its start, no larger
    // than `max` and not nearly empty is handed over whole (its spare capacity is then the
    // reader's) when it is all the read can take; anything else is copied.
    std::string take_chunk(size_t max) {
        std::string out;
        if (!rbuf.empty()) {
            auto& f = rbuf.front();
            const bool all = max <= kRxBlock || rbuf.size() == 1;
            if (all && f.start == 0 && f.data.size() <= max && f.data.size() >= kRxBlock / 4) {
                out = std::move(f.data);
                rbuf.pop_front();
                consumed(out.size());
                return out;
            }
        }
        take(out, max);
        return out;
    }
    void consumed(size_t n) {
        rbuf_bytes -= n;
        pool->buffered -= n;
    }
    // Of `n` bytes just taken, those whose credit is still owed.
    size_t owed(size_t n) {
        size_t pre = std::min(n, credited_ahead);
        credited_ahead -= pre;
        return n - pre;
    }
    // Buffered bytes not yet read whose credit is still owed.
    size_t unread_owed() const { return rbuf_bytes - std::min(rbuf_bytes, credited_ahead); }

    // Whether received bytes wait unread here, in `rbuf` or taken ahead.
    bool holds_unread() {
        if (rbuf_bytes > 0) return true;
        std::lock_guard l(ahead_mu);
        return !ahead.empty();
    }
    // Moves up to kAheadBlocks full blocks from the front of `rbuf` to `ahead`.
    void fill_ahead() {
        std::lock_guard l(ahead_mu);
        while (ahead.size() < kAheadBlocks && !rbuf.empty() && rbuf.front().full()) {
            auto& f = rbuf.front();
            const size_t n = f.size();
            ahead.push_back(AheadBlock{std::move(f.data), f.start, owed(n)});
            rbuf.pop_front();
            rbuf_bytes -= n;
        }
    }
    // On the reading thread, as a read of this half begins. Busy while another is in
    // progress. A chunk read (`chunk`: the most bytes it takes) first takes up to that from
    // what earlier ones took ahead: Taken, the bytes in `out`, or TakenSettle when the caller
    // must also have them settled on the endpoint thread (no settling is on its way yet).
    // Otherwise the read is marked in progress (Started) until `end_read`.
    enum class ReadStart { Busy, Taken, TakenSettle, Started };
    ReadStart begin_read(std::optional<size_t> chunk, std::string& out) {
        std::lock_guard l(ahead_mu);
        if (reading) return ReadStart::Busy;
        if (chunk && !ahead.empty()) {
            out = take_ahead(*chunk);
            if (settle_posted) return ReadStart::Taken;
            settle_posted = true;
            return ReadStart::TakenSettle;
        }
        reading = true;
        return ReadStart::Started;
    }
    void end_read() {
        std::lock_guard l(ahead_mu);
        reading = false;
    }

private:
    // Up to `max` bytes from the front of a non-empty `ahead`, under `ahead_mu`. A block taken
    // from its start and whole is handed over as it is, with no copy.
    std::string take_ahead(size_t max) {
        auto& b = ahead.front();
        const size_t n = std::min(max, b.data.size() - b.start);
        const size_t c = std::min(n, b.owed);
        b.owed -= c;
        ahead_credit += c;
        ahead_taken += n;
        std::string out;
        if (b.start == 0 && n == b.data.size()) {
            out = std::move(b.data);
            ahead.pop_front();
            return out;
        }
        out.assign(b.data, b.start, n);
        b.start += n;
        if (b.start == b.data.size()) {
            wipe_bytes(b.data);
            ahead.pop_front();
        }
        return out;
    }

public:
    // What the reader took from `ahead` is read now: no longer buffered. With `recall`, what
    // is left there goes back in front of what is buffered, unread as before. Returns the
    // bytes whose credit is due.
    size_t settle_ahead(bool recall) {
        std::lock_guard l(ahead_mu);
        pool->buffered -= ahead_taken;
        ahead_taken = 0;
        settle_posted = false;
        if (recall) unahead();
        return std::exchange(ahead_credit, 0);
    }

private:
    // Under `ahead_mu`.
    void unahead() {
        for (auto it = ahead.rbegin(); it != ahead.rend(); ++it) {
            const size_t n = it->data.size() - it->start;
            credited_ahead += n - it->owed;
            rbuf_bytes += n;
            rbuf.push_front(RxBlock{std::move(it->data), it->start});
        }
        ahead.clear();
    }

public:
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
    // The largest datagram this connection writes (kLoopbackDatagram to a loopback peer).
    size_t max_datagram = kMaxDatagram;
    // Whether its sends are spread out at the congestion controller's rate. A loopback peer's
    // are not: with no link in between, pacing only splits the sends into more, smaller bursts,
    // each a timer and a wake-up at both ends (about a tenth of a bulk stream's CPU).
    bool paced = true;
    ngtcp2_sockaddr_union local_sa{}, remote_sa{};
    ngtcp2_path path{};

    std::optional<tls::Key32> expected;  // the id a dialer asked for
    std::optional<IdentityPublicKey> remote_id;
    std::string alpn;
    std::string reject_reason;  // why this side gave the handshake up (the peer's certificate, an unreachable address)
    std::vector<CidKey> cids;
    bool hs_counted = false;            // counted in the endpoint's inbound handshakes
    std::optional<SockAddr> hs_source;  // counted per source too (its address was proved)
    SockAddr source;                    // an incoming connection's client address, no port

    std::map<int64_t, std::shared_ptr<Stream>> streams;
    // Streams out of `streams` (the library closed them, or the connection went) that kept
    // unread bytes for a handle: close_and_forget reaches them here.
    std::vector<std::weak_ptr<Stream>> retired;
    size_t retired_prune_at = 16;
    void retire(const std::shared_ptr<Stream>& s);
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

    // One timer serves every deadline of the connection: ngtcp2's expiry (loss detection,
    // acknowledgement delay, pacing, keep-alive, idle and handshake time-outs) while it is
    // open, and the end of the closing or draining period after. `armed_at` is the deadline it
    // is set for (UINT64_MAX: not set); a wait that fires for a deadline since replaced does
    // nothing. An expiry already due is handled from the event loop (`expiry_posted`) without
    // the timer.
    asio::steady_timer timer;
    ngtcp2_tstamp armed_at = UINT64_MAX;
    bool expiry_posted = false;
    bool expiry_running = false;  // a posted expiry is being handled
    // Closing and draining: the connection keeps its ids until then (three probe time-outs, by
    // which any packet the peer sent before it learnt of the close has arrived), so that such
    // packets meet the connection rather than count as strangers' packets.
    ngtcp2_tstamp close_deadline = 0;
    std::string close_pkt;  // the CONNECTION_CLOSE sent, repeated to a peer that missed it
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

    // Sets up the QUIC and TLS state of a dial. Error: the QUIC library's text for a refused
    // set-up, or the TLS session's ("tls session: …", "alpn: …").
    Status<std::string> init_client(const std::string& want_alpn);
    // `odcid`: the client's first destination id when its Initial carried a valid Retry token.
    // Error: "stateless reset token", the QUIC library's text, or the TLS session's.
    Status<std::string> init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid);
    void set_params(ngtcp2_settings& s, ngtcp2_transport_params& p);
    void add_cid(const uint8_t* data, size_t len);

    void on_packet(const uint8_t* data, size_t n, const udp::endpoint& from);
    void on_read_error(int rv);
    void process_events();
    void flush();
    void post_flush();
    void arm_timer();
    // Handles the expiry from the event loop, after the work queued before it.
    void post_expiry();
    void on_timer();
    // Ending a connection. `close_with` sends a CONNECTION_CLOSE and enters Closing;
    // `enter_draining` follows the peer's close (nothing more is sent); both report the end at
    // once through `end_with` and leave the connection to its timer, after which `destroy`
    // takes it out of the endpoint's tables. `destroy` alone ends it without a word to the
    // peer (time-outs, teardown, a refused handshake that never got keys).
    void close_with(const ngtcp2_connection_close_error& cc, ConnectionError why);
    void close_app(uint64_t code, std::string_view reason, ConnectionError::Kind kind);
    void end_with(ConnectionError why);
    void enter_draining(ConnectionError why);
    void destroy(std::optional<ConnectionError> why = std::nullopt);
    // Frees the library's and the TLS session's state, once nothing more is read or written
    // through them (closing, draining, gone). Their allocator wipes what it frees: every packet
    // the peer sent was decrypted into their buffers, so a connection that carried a secret
    // keeps none of it through its closing period.
    void release_transport();
    // Closes (as close_app with LocallyClosed) and drops every received byte still unread in
    // its streams, wiping it: once it returns, the endpoint holds nothing the peer sent.
    void close_and_forget(uint64_t code, std::string_view reason);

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
    // `ahead`: a chunk read, which may take full blocks ahead for the reads after it.
    void stream_read(const std::shared_ptr<Stream>& s, const OpPtr<ReadResult>& op, bool exact, size_t n,
                     bool ahead = false);
    // Gives back the credit of what the reader took from the blocks taken ahead; with
    // `recall`, the rest goes back to the stream's buffer (Stream::settle_ahead).
    void settle_ahead(Stream& s, bool recall);
    void stream_reset(const std::shared_ptr<Stream>& s, uint64_t code);
    void send_half_dropped(const std::shared_ptr<Stream>& s);
    void recv_half_dropped(const std::shared_ptr<Stream>& s);
    void update_path_snapshot();
    bool streams_granted_by_app() const;
};

// ---- the endpoint ----

struct Core : std::enable_shared_from_this<Core> {
    Core(const identity::IdentitySecretKey& k, endpoint::Options o)
        : key(k), opts(o), fresh_limit(new_conn_limits(o)), proved_limit(new_conn_limits(o)) {}
    ~Core() = default;

    identity::IdentitySecretKey key;
    endpoint::Options opts;
    std::unique_ptr<tls::Credentials> creds;
    // Run by the endpoint thread alone, which the hint tells Asio: the thread's own posts
    // then skip the queue's lock. Other threads still post (under the lock).
    asio::io_context ioc{1};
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
        // A batch is sent before it would outgrow kMaxSendBytes; the room beyond is for the
        // packet being written when it does.
        std::vector<uint8_t> buf = std::vector<uint8_t>(kMaxSendBytes + kLoopbackDatagram);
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
    // New inbound connections per source and prefix (Options::new_conn_*), half the allowance
    // each: those begun on a first Initial (a source not proved, which may be forged) and those
    // whose Retry token proved it, counted apart so that forged first Initials never use up a
    // proved source's allowance.
    RateLimiter fresh_limit, proved_limit;
    static RateLimits new_conn_limits(const endpoint::Options& o) {
        return RateLimits{o.new_conn_source_rate / 2, o.new_conn_source_burst / 2, o.new_conn_prefix_rate / 2,
                          o.new_conn_prefix_burst / 2, o.new_conn_table};
    }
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

    // Opens, sets up and binds the socket and makes the endpoint's secrets. Error: the
    // socket's own text for the failed open, option or bind (e.g. "Address already in use").
    Status<std::string> open(const udp::endpoint& ep);
    // Starts the endpoint thread and reading. Error: the thread's start error.
    Status<std::string> start();
    // The bound address, or each interface address of its family with the bound port when it
    // is unspecified.
    std::vector<TransportAddr> interface_addrs() const;
    void start_receive();
    void read_batch();
    void on_datagram(const uint8_t* data, size_t n);
    // Reads what the kernel queued on the socket about datagrams sent (an ICMP answer such
    // as "port unreachable"): a dial still in its handshake to the address that answered so
    // fails at once instead of waiting out its time-out. Empties the queue, which would
    // otherwise keep the socket reporting an error and hold receive-buffer memory.
    void read_errors();
    // Reads the queue soon, outside whatever runs now (a send found an error pending).
    void post_read_errors();
    // A datagram to `to` met `error`: ends the dials to `to` still in their handshake.
    void unreachable(const udp::endpoint& to, int error);
    bool errors_posted = false;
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
    // One attempt of a dial: a new connection to `target` whose handshake completes `op`.
    void attempt(const OpPtr<ConnectResult>& op, const udp::endpoint& target, const tls::Key32& expected,
                 const std::string& alpn);
    void accept(const OpPtr<AcceptResult>& op, const std::string& alpn);
    void deliver_incoming(const std::shared_ptr<Conn>& c);
    // The connection in `ready` that gives way to `newcomer` at a full backlog, or end() when
    // the newcomer is refused.
    std::deque<std::shared_ptr<Conn>>::iterator backlog_gives_way(std::deque<std::shared_ptr<Conn>>& ready,
                                                                  const std::shared_ptr<Conn>& newcomer);
    void forget_incoming(const std::shared_ptr<Conn>& c);
    void teardown();
    void shutdown();
    std::vector<std::string> alpn_list() {
        std::lock_guard<std::mutex> l(cfg_mu);
        return alpns;
    }
};


}  // namespace quic
