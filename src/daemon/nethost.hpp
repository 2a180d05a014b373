// The network host: the operations the broker's network and pairing handlers and its
// connection clean-up call (`NetHost`, which the broker holds in a set-once slot filled at
// binding), the outcome of joining a subnet, and the QUIC host that implements them
// (`make_host`): connection and stream tables, stream data and presence for brains,
// loopback streams, time-bounded operations and the seed-proof exchange on both sides.
//
// Every operation may be called from any broker connection thread at the same time, and each
// blocks its caller until it has finished; the host guards its tables with locks of its own.
// Stream and presence subscribers are broker connection writers; the host compares them by
// identity. It never writes to a brain from its network thread: each subscribing writer gets
// a bounded queue and a forwarder thread of its own, and a subscription whose queue is full
// is dropped (the brain is told with an "error" frame once the queue has drained).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"
#include "common/jsonrec.hpp"
#include "common/result.hpp"
#include "daemon/frame.hpp"
#include "daemon/msg.hpp"

namespace broker {
class ConnWriter;
}
namespace endpoint {
struct EndpointAddr;
struct EndpointError;
}
namespace seedproofx {
struct SubnetMaterial;
struct MeshHooks;
}

namespace nethost {

using frame::IoError;
using Json = jsonrec::Json;

// Endpoint addresses are the peer-to-peer endpoint's own record (net/endpoint.hpp); brains
// send them in its JSON form, which the broker reads with endpoint::addr_from_json.
using endpoint::EndpointAddr;

// How joining a subnet failed, with the class the broker reports and the display text.
class PairJoinError {
public:
    enum class Kind { NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other };

    static PairJoinError no_seed_holder(std::string detail) { return {Kind::NoSeedHolder, std::move(detail), {}}; }
    static PairJoinError wrong_code() { return {Kind::WrongCode, {}, {}}; }
    static PairJoinError rate_limited(std::optional<uint64_t> secs) { return {Kind::RateLimited, {}, secs}; }
    static PairJoinError unknown_subnet(std::string subnet) { return {Kind::UnknownSubnet, std::move(subnet), {}}; }
    static PairJoinError clock_skew() { return {Kind::ClockSkew, {}, {}}; }
    static PairJoinError other(std::string text) { return {Kind::Other, std::move(text), {}}; }

    Kind kind() const { return kind_; }
    // The seconds a rate-limited refusal asks to wait, when it says.
    std::optional<uint64_t> retry_after_secs() const { return secs_; }

    // "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet", "clock-skew", "other".
    std::string_view class_name() const;
    // "no seed-holder found: {}", "pairing confirmation failed (wrong code?)",
    // "rate-limited — retry in {}s" / "responder busy with another ceremony",
    // "responder holds no subnet '{}'", "TOTP step rejected — check this machine's clock",
    // or the carried text alone.
    std::string to_string() const;

private:
    PairJoinError(Kind k, std::string text, std::optional<uint64_t> secs)
        : kind_(k), text_(std::move(text)), secs_(secs) {}
    Kind kind_;
    std::string text_;
    std::optional<uint64_t> secs_;
};

// The text a successful join returns: "joined subnet '{}'".
std::string joined_text(std::string_view subnet);

struct Dialed {
    uint64_t conn_id = 0;
    std::string remote_id_hex;
};

using WriterPtr = std::shared_ptr<broker::ConnWriter>;

class NetHost {
public:
    virtual ~NetHost() = default;

    // The host's own endpoint id, 64 lowercase hex characters.
    virtual std::string node_id_hex() const = 0;
    // The host's own endpoint address; null when it cannot be expressed.
    virtual Json addr_json() const = 0;
    // Entries of the connection table, the loopback entry included.
    virtual uint64_t conn_count() const = 0;

    // Connects (with the seed-proof exchange when the host holds subnet material) and
    // registers the connection, all under the host's operation time bound. Errors whose text
    // the broker shows: "connect failed: {}", "seed-proof failed: peer is not a subnet
    // member", "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an
    // ordinary per-peer error" (the bound written as "5s", "1.5s", "250ms").
    virtual Result<Dialed, IoError> dial(const EndpointAddr& addr) = 0;
    // In memory only: the connection a dial operation produced (a later record replaces it).
    virtual void record_dial_op(uint64_t op_id, uint64_t conn_id) = 0;
    virtual std::optional<uint64_t> dial_op_conn(uint64_t op_id) const = 0;
    // None when the connection is not (or no longer) in the table.
    virtual std::optional<std::string> conn_remote_id_hex(uint64_t conn_id) const = 0;
    // Null when unknown, for the loopback entry, or when the address is not known.
    virtual Json conn_remote_addr(uint64_t conn_id) const = 0;
    // The first call enters a loopback entry (remote id = own key); later calls return it.
    virtual Dialed dial_loopback() = 0;

    // "no such conn {}" for an unknown connection; "conn {} has reached its limit of {}
    // streams" at once past the host's cap; "broker QUIC op exceeded the {} bound waiting for
    // stream credit: the peer allows no more open streams on conn {} — failing as an ordinary
    // per-peer error" when the peer keeps that many of this side's streams open all the bound.
    virtual Result<uint64_t, IoError> stream_open(uint64_t conn_id) = 0;
    virtual void record_stream_op(uint64_t op_id, uint64_t stream_id) = 0;
    virtual std::optional<uint64_t> stream_op_stream(uint64_t op_id) const = 0;
    // "no such stream {}" for an unknown stream; the bound's text or the stream's write error.
    // A send cut off by the bound after it began writing leaves the stream failed: the peer
    // may hold part of the bytes, so every later send on it (a retry of the same operation
    // included) fails with "stream {} failed: a send was cut off part-way by the time bound"
    // rather than write bytes twice, and the stream is never finished. Every byte handed over
    // before the cut stays sent: the peer's brain reads it all, and its stream then ends only
    // when the connection does.
    virtual Status<IoError> stream_send(uint64_t stream_id, std::string_view bytes, bool finish) = 0;
    // One row per stream, in no particular order.
    virtual std::vector<msg::NetStreamInfo> streams() const = 0;

    // "no such stream {}" for an unknown stream; otherwise `writer` becomes the stream's only
    // subscriber and receives buffered data from `from_seq` on, then live data. Also the start
    // error of the writer's forwarder thread, subscribing nothing.
    virtual Status<IoError> stream_subscribe(uint64_t stream_id, WriterPtr writer, uint64_t from_seq) = 0;
    // Clears the subscriber when it is that same writer object.
    virtual void stream_unsubscribe(uint64_t stream_id, const WriterPtr& writer) = 0;
    // `writer` becomes the only presence subscriber; kept events from `from_seq` on, then live.
    // Error: as for stream_subscribe, the forwarder thread's start error.
    virtual Status<IoError> presence_subscribe(WriterPtr writer, uint64_t from_seq) = 0;
    virtual void presence_unsubscribe(const WriterPtr& writer) = 0;

    // Runs the joining side of the pairing ceremony to its end (no operation time bound):
    // joined_text(subnet) or how it failed.
    // `responder` may be null (found by rendezvous instead).
    virtual Result<std::string, PairJoinError> pair_join(const std::string& subnet, const std::string& code,
                                                         const EndpointAddr* responder) = 0;
};

// ---- the QUIC host ----

// The subnets this machine belongs to, asked once per exchange.
using SubnetSource = std::function<std::vector<seedproofx::SubnetMaterial>()>;

struct HostConfig {
    // Where the endpoint's UDP socket is bound.
    std::string bind = "127.0.0.1:0";
    // The endpoint's identity; 32 secret bytes, a fresh key when empty.
    std::string secret_key;
    // Transport settings of the endpoint (idle time-out, windows).
    std::chrono::milliseconds idle_timeout{30000};
    std::chrono::milliseconds keep_alive{5000};
    // The time bound of one dial, QUIC stream open or send, and of an incoming connection's
    // seed-proof exchange.
    std::chrono::milliseconds op_bound{5000};
    // Presence events kept for late subscribers.
    size_t presence_capacity = 4096;
    // Received chunks a stream holds undelivered before its reader stops taking data from
    // the peer (whose sends then wait on flow control), and the bytes they may add up to.
    size_t stream_hold_chunks = 64;
    size_t stream_hold_bytes = 4u << 20;
    // Received bytes all streams together may hold undelivered, whatever the number of peers
    // and streams; past it every reader stops taking data until brains take some.
    size_t hold_budget = 128u << 20;
    // Streams one connection may register over its life; further ones the peer opens are
    // dropped at once. The endpoint lets a peer hold this many streams open at once.
    size_t max_streams_per_conn = 1024;
    // Finished streams of closed connections kept listed; older ones are forgotten.
    size_t max_closed_streams = 256;
    // Entries of each op-id map; the oldest are forgotten first.
    size_t max_op_ids = 65536;
    // Incoming connections still in their seed-proof exchange at once; more are closed.
    size_t max_unproven_conns = 32;
    // Frames queued for one subscribing brain connection.
    size_t subscriber_queue = 4096;
    // With a source the host proves membership on every dial and accepts incoming
    // connections that prove theirs; without one it dials with no exchange and refuses
    // every incoming connection.
    SubnetSource subnet_source;
    std::shared_ptr<seedproofx::MeshHooks> hooks;
};

// Gives `config` this machine's subnets as the store under the data home `src` names holds
// them: the subnet file is read at every exchange, so a subnet a "pair-join" saved (joins save
// under the process's data home) counts from the next dial or incoming connection on, with no
// restart; the hooks are seedproofx::store_hooks over the same files. `src` must outlive the
// host.
void use_store(HostConfig& config, const env::Source& src = env::process());

// Binds the endpoint and starts the host's network thread. Error: "endpoint bind failed: {}".
Result<std::shared_ptr<NetHost>, std::string> make_host(HostConfig config);

}  // namespace nethost

