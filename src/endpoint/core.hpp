// The QUIC endpoint (`Core`): one UDP socket, the endpoint thread, the table of connections
// by id, the accept queues, the send batch and the receive budget. Endpoint thread only, but
// for `run_mu`, `cfg_mu` and the connection count. What it does is spread over core.cpp
// (socket set-up, receive budget, shutdown), core_send.cpp, core_receive.cpp, core_accept.cpp
// and core_dial.cpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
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

#include "endpoint/cid_key.hpp"
#include "endpoint/handler_sink.hpp"
#include "endpoint/op.hpp"
#include "endpoint/quic_addr.hpp"
#include "endpoint/quic_tls.hpp"
#include "endpoint/quic_transport.hpp"
#include "endpoint/rate_limiter.hpp"
#include "endpoint/rx_pool.hpp"

namespace quic {

struct Conn;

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
    // Answers a datagram `n` bytes long of a version this endpoint lacks.
    void send_version_negotiation(const ngtcp2_version_cid& vc, size_t n);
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
