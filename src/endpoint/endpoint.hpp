// The peer-to-peer QUIC endpoint: one UDP socket, an Ed25519 identity, and encrypted
// connections to peers known by their Ed25519 public keys (endpoint ids).
//
// Both ends of every connection present a self-signed Ed25519 certificate made from their
// identity key and verify the other's during the TLS 1.3 handshake; a dialer also checks
// that the key is the id it dialed. A handshake that fails either check never yields a
// connection. There is no session resumption and no early data.
//
// Threads: an endpoint runs its transport on one thread of its own. Every handle here is
// safe to use from any thread; the asynchronous operations are awaitables that resume on
// the caller's executor and honour cancellation (a `||` with a timer, or a cancellation
// slot), so a caller bounds any of them with its own timer. A cancelled operation leaves
// nothing behind (a cancelled connect drops its half-made connection).
//
// Lifetimes: the endpoint lives while an `Endpoint` handle does; when the last one goes,
// every connection is closed and every pending operation fails. A connection lives while a
// `Connection` or one of its stream halves does, or until it is closed; dropping the last
// handle closes it with code 0. Dropping a `SendStream` that was not finished finishes it;
// dropping a `RecvStream` before its end asks the peer to stop sending. Operations still
// pending when the endpoint goes complete on their callers' executors, so the last
// `Endpoint` handle must go before those executors' io_contexts do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/jsonrec.hpp"
#include "common/result.hpp"
#include "wire/identity.hpp"

namespace quic {
struct Core;
struct Conn;
struct ConnRef;
struct StreamRef;
}  // namespace quic

namespace endpoint {

using identity::IdentityPublicKey;
using identity::IdentitySecretKey;

// The protocol label of broker-to-broker connections.
inline constexpr std::string_view kNetAlpn = "orvo-core/net/0";

// The most bytes one `RecvStream::read_chunk` returns.
inline constexpr size_t kMaxReadChunk = 65536;

// One transport address of an endpoint. Only `Ip` can be dialed here; `Relay` and `Custom`
// are kept and written back exactly as they were read.
struct TransportAddr {
    enum class Kind { Relay = 0, Ip = 1, Custom = 2 };
    Kind kind = Kind::Ip;
    // Relay: the relay URL; Ip: the socket address as "a.b.c.d:port" or "[v6]:port".
    std::string text;
    // Custom: the whole object ({"id": …, "data": …}) as it was read.
    jsonrec::Json custom;

    static TransportAddr ip(std::string socket_addr);
    static TransportAddr relay(std::string url);
    // Set order: by kind (Relay, Ip, Custom), then by value (IPv4 before IPv6, address
    // bytes, port).
    bool operator<(const TransportAddr& o) const;
    bool operator==(const TransportAddr& o) const;
};

// An endpoint's address: its id and a set of transport addresses (sorted, no repeats).
struct EndpointAddr {
    IdentityPublicKey id;
    std::vector<TransportAddr> addrs;

    // Makes `addrs` a set: sorted by the order above, equal entries merged.
    void normalise();
};

// {"id": "<64 hex>", "addrs": [{"Ip": "127.0.0.1:4433"}, {"Relay": "…"}, {"Custom": {…}}]}.
jsonrec::Json addr_to_json(const EndpointAddr& a);
// The same form. Unknown keys beside "id" and "addrs" are ignored. Errors (a readable text):
// a value of the wrong type or shape ("invalid type: …", "invalid value: …"), an unknown
// address kind ("unknown variant …"), "invalid socket address syntax" for an Ip text, or an
// id that is not 64 hex characters of a valid key (the identity key's own texts).
Result<EndpointAddr, std::string> addr_from_json(const jsonrec::Json& v);

struct EndpointError {
    enum class Kind { Bind, Connect };
    Kind kind;
    std::string text;  // the endpoint's own text

    static EndpointError bind(std::string t) { return {Kind::Bind, std::move(t)}; }
    static EndpointError connect(std::string t) { return {Kind::Connect, std::move(t)}; }
    // "endpoint bind failed: {}" or "connect failed: {}".
    std::string to_string() const;
};

// Why a connection ended; also the error of any operation on a connection that ended.
struct ConnectionError {
    enum class Kind {
        LocallyClosed,     // this side closed it (`code`, `reason` as given)
        ApplicationClosed, // the peer closed it (`code`, `reason` as the peer gave them)
        TransportError,    // a protocol error of either side (`code`, `reason`)
        TimedOut,          // idle time-out (a vanished peer) or an unfinished handshake
        EndpointClosed,    // this endpoint was shut down
        Cancelled,         // the waiting operation was cancelled
    };
    Kind kind = Kind::LocallyClosed;
    uint64_t code = 0;
    std::string reason;

    std::string to_string() const;
};

// The error of a stream operation.
struct StreamError {
    enum class Kind {
        ConnectionLost,  // `conn` says why
        Reset,           // the peer abandoned its sending side (`code`)
        Stopped,         // the peer no longer reads (`code`)
        LocallyReset,    // this side abandoned its sending side (`code`, as given to reset)
        FinishedEarly,   // read_exact: the stream ended after `got` of `want` bytes
        Finished,        // write or finish after finish
        Busy,            // another read or write of this half is in progress
        Cancelled,
    };
    Kind kind = Kind::ConnectionLost;
    uint64_t code = 0;
    size_t got = 0;
    size_t want = 0;
    ConnectionError conn;

    std::string to_string() const;
};

// Transport settings of an endpoint. The defaults suit a broker; tests shorten the times.
struct Options {
    // A connection that hears nothing for this long is dropped (a vanished peer).
    std::chrono::milliseconds idle_timeout{30000};
    // A connection that sends nothing for this long sends a ping; keep it well below
    // `idle_timeout` so a quiet but live peer is not dropped.
    std::chrono::milliseconds keep_alive{5000};
    // An incoming connection that has not completed its handshake by then is dropped. A dial
    // has no such limit: it waits as long as its caller does (the caller bounds it), so the
    // caller's bound alone decides when a silent peer is given up, and a peer that never
    // answers at all is dropped at `idle_timeout`.
    std::chrono::milliseconds handshake_timeout{10000};
    // A dial to a peer with several addresses tries them one after another, each this long
    // after the one before or at once when the one before failed; the first handshake to
    // complete wins and the others are closed.
    std::chrono::milliseconds attempt_delay{250};
    // Receive windows: the most unread bytes a peer may have in flight per stream and per
    // connection at first. Credit returns only as the application reads. A connection's first
    // window is taken from `receive_budget` as it opens and kept while its peer sends
    // nothing, so it is no larger than one stream's: connections that stay silent (a
    // stranger's, say) use up the budget only in their hundreds, not in a few dozen, and
    // leave the rest to connections that do send.
    uint64_t stream_window = 1 << 20;
    uint64_t conn_window = 1 << 20;
    // What those windows may grow to while the application keeps up with a fast peer
    // (taken as the initial size when smaller).
    uint64_t max_stream_window = 16 << 20;
    uint64_t max_conn_window = 24 << 20;
    // Received bytes that all peers together may have unread here at once: every connection's
    // window (its first one included) is taken from it. A connection that finds it used up
    // starts with less, and gets more as others' readers give some back. It bounds what the
    // endpoint holds for peers whatever their number (4096 at most) or speed.
    uint64_t receive_budget = 128 << 20;
    // Fault injection for tests: every n-th send of packets to the socket (n >= 2) fails as
    // if its buffer were full (0: never). Loopback frees the buffer at once, so a full one
    // cannot be had there otherwise.
    unsigned send_full_every = 0;
    // Connections to a peer on the loopback interface grow their datagrams to 32000 bytes, and
    // send them unpaced: that path never leaves the host, carries 64 KiB and has no link whose
    // queue pacing would spare. Like every connection they send nothing above 1200 bytes until
    // the handshake is confirmed; then they probe 32000 bytes once (and 1452, up to three
    // times, if that is lost), using a size only once the peer acknowledged a probe of it, as
    // what looks like loopback may be a relay that takes less. Off, they size their packets as
    // on any other path (the QUIC library's path size discovery from 1200 bytes up to 1452)
    // and pace them.
    bool large_loopback_datagrams = true;
    // Bidirectional streams a peer may have open at once; renewed as they close.
    uint64_t max_streams = 128;
    // Protocol labels whose connections renew that credit only when the application says so
    // (`Connection::grant_streams`), not as the peer's streams close: an application that
    // keeps a stream's data after the transport is done with it counts the stream as open
    // until it lets the data go.
    std::vector<std::string> streams_granted_by_app;
    // Bytes a stream keeps unacknowledged before `write_all` waits.
    uint64_t send_buffer = 1 << 20;
    // Connections handed to no `accept` yet, per protocol label; more are refused.
    size_t accept_backlog = 64;
    // Inbound handshakes past which a new client must first prove its address with a Retry
    // round trip (0: always). Below it a client's first Initial is taken at once.
    size_t retry_threshold = 16;
    // Inbound handshakes at once from one address that proved itself with a Retry token.
    size_t handshakes_per_source = 8;
    // New inbound connections per source address and per prefix (/24 for IPv4, /64 for IPv6):
    // `*_burst` at once, then `*_rate` a second. A new connection takes a token from its
    // source's and its prefix's bucket, decided on the first packet, before any handshake
    // state or cryptography. Half of each allowance goes to first Initials: past it, one is
    // answered with a Retry (so a forged source costs its owner one round trip, never its
    // connection). The other half goes to Initials whose Retry token proved their source:
    // past it, one is dropped (the client sends it again, and it is taken once the buckets
    // have refilled). So a party that opens connections fast from a few addresses slows
    // itself, not the others.
    double new_conn_source_rate = 8;
    double new_conn_source_burst = 16;
    double new_conn_prefix_rate = 32;
    double new_conn_prefix_burst = 64;
    // Buckets kept for each of the two limits; when all of them are still refilling, the prefix
    // holding the most buckets gives one up, so every address keeps a bucket of its own.
    size_t new_conn_table = 4096;
};

// Flow and path figures of a connection at one moment.
struct ConnectionStats {
    // Bytes the peer lets this side send now on the whole connection (its limit less what was
    // sent).
    uint64_t send_allowance = 0;
    // The largest UDP payload this side sends on the path now.
    size_t max_datagram = 0;
};

// Figures of a whole endpoint at one moment.
struct EndpointStats {
    // Of `Options::receive_budget`, what the connections' receive windows hold now.
    uint64_t receive_committed = 0;
    // Received stream bytes not yet read (or dropped) by the application.
    uint64_t receive_buffered = 0;
    // Times a send met a full socket buffer (the packets waited until it drained).
    uint64_t send_blocked = 0;
    // Packets lost because the socket buffer was full.
    uint64_t send_dropped = 0;
};

// Looks up the transport addresses of an id that was dialed without any. It runs on the
// endpoint's thread and must neither block nor call back into the endpoint.
using Resolver = std::function<std::vector<TransportAddr>(const IdentityPublicKey&)>;

// One network path of a connection: the peer's transport address and the per-path flag
// (set for paths through a relay; this endpoint has none, so it is never set here).
struct PathInfo {
    TransportAddr addr;
    bool relayed = false;
};

class Connection;
class SendStream;
class RecvStream;

class Endpoint {
public:
    // Binds one UDP socket on `local` ("127.0.0.1:0", "[::1]:4433", "0.0.0.0:0") with `key` as
    // its identity. Error: Bind, with "invalid socket address {local}", the certificate's
    // failure, or the socket's (bind, options) or the transport thread's failure.
    static Result<Endpoint, EndpointError> bind(std::string_view local, const IdentitySecretKey& key,
                                                Options options = {});

    const IdentityPublicKey& id() const;
    // The bound socket address, e.g. "127.0.0.1:40123".
    std::string local_addr() const;
    // The own address: the id and the bound socket address (each interface address of the
    // socket's family with the bound port when bound to an unspecified address).
    EndpointAddr addr() const;

    // Incoming connections are accepted for the labels registered here (others are refused
    // in the handshake with "no application protocol").
    void listen(std::string alpn);
    // The resolver for addresses without transport addresses (none by default).
    void set_resolver(Resolver r);
    // Whether a resolver is set: without one, an address without transport addresses (a
    // rendezvous id, say) cannot be dialed.
    bool has_resolver() const;

    // Connects to `addr` under `alpn`; completes when the handshake is confirmed and the
    // peer proved it holds `addr.id`. Every IP address of the socket's family is tried (see
    // `Options::attempt_delay`); the dial fails when each has failed, and its text then gives
    // the cause of each. No time limit of its own. Error: Connect, with
    //   before any attempt: "invalid protocol label" (empty or above 255 bytes), "no address
    //     known for {id} and no resolver", "no dialable address for {id}: relay and custom
    //     addresses are not supported here", "no address found for {id}" (the resolver found
    //     none), "no address of {id} could be parsed as an IP socket address", "no address of
    //     {id} is reachable from this socket's address family";
    //   from the attempts: one address's cause ("{addr} unreachable: {}", "timed out: no
    //     answer from the peer", "peer id mismatch: …", "no application protocol", "too many
    //     connections", a handshake failure), or "every address failed: " and each address's
    //     cause, `; `-separated;
    //   "endpoint closed" (it was shut down), "cancelled".
    asio::awaitable<Result<Connection, EndpointError>> connect(EndpointAddr addr, std::string alpn);
    // The next incoming connection under `alpn` (registered with `listen`), handshake done.
    // Errors: EndpointClosed (the endpoint was shut down, also while waiting), Cancelled.
    asio::awaitable<Result<Connection, ConnectionError>> accept(std::string alpn);

    // Connections alive now (handshaking, open or closing).
    size_t connection_count() const;
    // The endpoint's figures now (all zero once it was shut down).
    asio::awaitable<EndpointStats> stats();

    Endpoint(const Endpoint&) = default;
    Endpoint& operator=(const Endpoint&) = default;

private:
    struct Holder;
    explicit Endpoint(std::shared_ptr<Holder> h) : h_(std::move(h)) {}
    std::shared_ptr<Holder> h_;
};

class Connection {
public:
    // The peer's id (proved in the handshake).
    const IdentityPublicKey& remote_id() const;
    // The protocol label negotiated.
    const std::string& alpn() const;
    // The current network paths.
    std::vector<PathInfo> paths() const;

    // Opens a bidirectional stream, waiting while the peer allows no more. The peer learns
    // of it with the first bytes (or the finish) written on it. Errors: why the connection
    // ended (before or while waiting: LocallyClosed, ApplicationClosed, TransportError,
    // TimedOut, EndpointClosed), Cancelled.
    asio::awaitable<Result<std::pair<SendStream, RecvStream>, ConnectionError>> open_bi();
    // The next bidirectional stream the peer opened. Errors: as open_bi.
    asio::awaitable<Result<std::pair<SendStream, RecvStream>, ConnectionError>> accept_bi();
    // Lets the peer open `n` more bidirectional streams (on a connection whose label renews
    // its credit through the application). Does not wait; nothing happens once it has ended.
    void grant_streams(uint64_t n);
    // Completes when the connection has ended, with the reason.
    asio::awaitable<ConnectionError> closed();
    // Closes now with an application code and a reason the peer reads (at most 1024 bytes
    // are sent). Unsent stream data is dropped. Does not wait.
    void close(uint64_t code, std::string_view reason);
    // Closes as close() does, but sends what was written and not yet sent first, so the peer
    // reads the streams' ends; and lets go of all the endpoint holds of what the peer sent: the
    // transport's buffers and keys, and every byte received and not yet read (a reader then
    // sees the connection's end). Each is wiped as it goes. Completes with true once that is
    // done on the endpoint thread, so that a caller whose peer sent a secret knows no copy
    // waits there; false when cancelled, or when the endpoint had been shut down (which
    // wipes them as it goes).
    asio::awaitable<bool> close_and_forget(uint64_t code, std::string_view reason);
    // The connection's figures now (all zero once it ended).
    asio::awaitable<ConnectionStats> stats();

private:
    friend struct quic::Core;
    friend struct quic::Conn;
    explicit Connection(std::shared_ptr<quic::ConnRef> r) : r_(std::move(r)) {}
    std::shared_ptr<quic::ConnRef> r_;
};

class SendStream {
public:
    SendStream(SendStream&&) noexcept = default;
    SendStream& operator=(SendStream&&) noexcept = default;
    ~SendStream();

    uint64_t id() const;
    // Completes when every byte is in the stream's send buffer (kept until acknowledged);
    // waits while the buffer is full, which the peer's reading drains. Errors:
    //   Stopped (`code`): the peer no longer reads, before or during the write;
    //   LocallyReset (`code`): this side reset the sending side, before or during the write;
    //   ConnectionLost (`conn`): the connection ended, or the endpoint was shut down;
    //   Finished: the sending side was finished before;
    //   Busy: another write of this half is in progress;
    //   Cancelled: the write was cancelled (the bytes already in the buffer stay sent).
    asio::awaitable<Status<StreamError>> write_all(std::string bytes);
    // Ends the sending side after the bytes written; completes at once. Errors: as
    // write_all (Finished for a second finish; Busy while a write is in progress).
    asio::awaitable<Status<StreamError>> finish();
    // Completes once the peer has acknowledged every byte written so far (a write in
    // progress counts as not yet written whole). Errors: Stopped or LocallyReset (the
    // sending side failed), ConnectionLost (the connection ended first), Cancelled.
    asio::awaitable<Status<StreamError>> acknowledged();
    // Abandons the sending side with an application `code`, which the peer's reader gets as
    // a Reset error: bytes not yet acknowledged are dropped, and a write in progress and
    // every later write or finish fail with LocallyReset. Does not wait. Nothing happens on
    // a stream whose sending side already failed.
    void reset(uint64_t code);

private:
    friend struct quic::Conn;
    explicit SendStream(std::shared_ptr<quic::StreamRef> r) : r_(std::move(r)) {}
    std::shared_ptr<quic::StreamRef> r_;
};

class RecvStream {
public:
    RecvStream(RecvStream&&) noexcept = default;
    RecvStream& operator=(RecvStream&&) noexcept = default;
    ~RecvStream();

    uint64_t id() const;
    // Exactly `n` bytes. Errors:
    //   FinishedEarly (`got`, `want`): the stream ended first;
    //   Reset (`code`): the peer abandoned its sending side (bytes it sent before stay
    //     readable, ahead of the error);
    //   ConnectionLost (`conn`): the connection ended, or the endpoint was shut down;
    //   Busy: another read of this half is in progress;
    //   Cancelled: the read was cancelled (the bytes it had gathered go back to the stream).
    asio::awaitable<Result<std::string, StreamError>> read_exact(size_t n);
    // The next bytes in stream order, at most `max` (capped at kMaxReadChunk); none at the
    // end of the stream. With `max` 0 it waits the same way and takes nothing: an empty
    // string once bytes are there to read, so a caller can make room for them first.
    // A read of a whole chunk also takes the next few whole chunks already received, which
    // the chunk reads after it return at once, on the caller's thread; they stay counted as
    // unread, and their credit goes back, only as they are returned.
    // Errors: Reset, ConnectionLost, Busy, Cancelled, as read_exact.
    asio::awaitable<Result<std::optional<std::string>, StreamError>> read_chunk(size_t max = kMaxReadChunk);
    // As read_chunk, but `max` is not capped: what is there, up to `max`, in one string, so a
    // reader that has room for several chunks takes them in one operation. Errors: as read_chunk.
    asio::awaitable<Result<std::optional<std::string>, StreamError>> read_some(size_t max);
    // Lets go of the receiving half as dropping it does, but asks the peer to stop sending
    // with an application `code`, which the peer's writer gets as a Stopped error (dropping
    // the handle asks with 0). Nothing is sent once the stream's end or reset arrived.
    void stop(uint64_t code) &&;

private:
    friend struct quic::Conn;
    explicit RecvStream(std::shared_ptr<quic::StreamRef> r) : r_(std::move(r)) {}
    std::shared_ptr<quic::StreamRef> r_;
};

// ---- the operations the network host and pairing use ----

// Endpoint::connect on a copy of `ep`. Errors: as Endpoint::connect.
asio::awaitable<Result<Connection, EndpointError>> connect_alpn(Endpoint ep, EndpointAddr addr,
                                                                std::string alpn);
// `connect_alpn` with kNetAlpn. Errors: as Endpoint::connect.
asio::awaitable<Result<Connection, EndpointError>> connect_net(Endpoint ep, EndpointAddr addr);
IdentityPublicKey endpoint_verifying_key(const Endpoint& ep);
// 64 lowercase hex characters.
std::string endpoint_id_hex(const Endpoint& ep);
EndpointAddr own_addr(const Endpoint& ep);
// The peer's id and the addresses of the connection's unflagged paths (possibly none).
EndpointAddr remote_addr(const Connection& c);
Endpoint endpoint_clone(const Endpoint& ep);

}  // namespace endpoint
