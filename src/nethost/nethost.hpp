// The network host: the QUIC host (`make_host`) that implements the operations the broker
// calls (`broker::NetPort`, broker/netport.hpp): connection and stream tables, stream data and
// presence for brains, loopback streams, time-bounded operations and the seed-proof exchange
// on both sides.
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

#include "broker/netport.hpp"
#include "common/env.hpp"
#include "common/jsonrec.hpp"
#include "common/result.hpp"

namespace pairhost {
class PairJoinError;
}
namespace seedproofx {
struct SubnetMaterial;
struct MeshHooks;
}

namespace nethost {

// A network host, as `make_host` hands it out: the broker's port, implemented here.
using NetHost = broker::NetPort;
using broker::Dialed;
using broker::JoinFailure;
using WriterPtr = broker::ConnWriterPtr;
using frame::IoError;
using Json = jsonrec::Json;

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
    // Received bytes all streams together may hold undelivered, shared between connections:
    // one that holds less than its share (the budget divided among the connections holding
    // data) reads on while the host holds up to twice the budget; one over its share waits
    // once all together hold the budget. A stream whose subscribed brain took all it held
    // may always read one more chunk.
    size_t hold_budget = 128u << 20;
    // Streams this host may have open at once on one connection; an open past it is refused
    // at once. The peer may have as many of its own open at once: the endpoint's stream
    // credit, renewed as they retire. A stream stops counting once both its directions have
    // ended and brains have taken its bytes.
    size_t max_streams_per_conn = 1024;
    // Rows kept listed of streams that no longer count, per live connection, and of finished
    // streams of closed connections whose bytes brains have taken, over the host; older ones
    // are forgotten. A row holding bytes no brain has taken is never forgotten.
    size_t max_closed_streams = 256;
    // Entries of each op-id map; the oldest are forgotten first.
    size_t max_op_ids = 65536;
    // Incoming connections still in their seed-proof exchange at once, a quarter of them per
    // source address and half per prefix. A new one past a share or past the cap takes the
    // place of one held, which is closed: of those whose proof has not begun, one of the
    // prefix and source holding the most (nethost/unproven.hpp).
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

// Binds the endpoint and starts the host's network thread. Errors: "endpoint bind failed: {}"
// (the endpoint's reason, or "the secret key is not 32 bytes"), or the network thread's
// start error ("cannot start the network host thread: ...").
Result<std::shared_ptr<NetHost>, std::string> make_host(HostConfig config);

// Bytes the host's streams hold now against its hold budget: received bytes no brain has
// taken yet, and room set aside for reads under way. 0 for a host not made by make_host.
size_t held_bytes(const NetHost& host);

// For tests that wait until a host takes nothing more from its peers, at one moment: the
// bytes held (as held_bytes), the reads under way, each holding room, and the readers that
// read nothing until a brain takes what their stream holds or the budget has room for them.
// No read under way and held bytes within one read of the budget: a host with one peer
// takes nothing more until a brain takes some. All zero for a host not made by make_host.
struct Taking {
    size_t held = 0;
    size_t reads = 0;
    size_t waiting = 0;
};
Taking taking(const NetHost& host);

// How a join failed, in the broker's record: the pairing flow's class and text, and the
// seconds a rate-limited refusal asks to wait.
JoinFailure join_failure(const pairhost::PairJoinError& e);

}  // namespace nethost

