// What one brain connection remembers for its clean-up (`ConnState`), the connection a
// request handler serves (`Conn`), and the clean-up itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

#include "broker/broker.hpp"
#include "broker/conn_writer.hpp"
#include "broker/lockrank.hpp"
#include "common/ranked.hpp"
#include "common/tsa.hpp"

namespace broker {

// What a connection remembers for its clean-up. Sets, not lists: detaching twice is harmless,
// so keeping duplicates would only let a brain grow them without bound. Shared with the
// writer's failure path (under `mu`), so a brain whose write timed out loses its
// subscriptions at once rather than at its next request.
struct ConnState {
    ranked::Mutex<LockRank::Connection> mu;
    std::set<uint64_t> session_ids GUARDED_BY(mu);
    std::set<uint64_t> stream_ids GUARDED_BY(mu);
    bool presence GUARDED_BY(mu) = false;
    bool cleaned GUARDED_BY(mu) = false;
    // The connection's writer, for what its lanes still owe it.
    std::weak_ptr<ConnWriter> writer GUARDED_BY(mu);
};

// Most stream subscriptions one connection may hold.
inline constexpr size_t kMaxStreamSubscriptions = 4096;
// Remembered session ids beyond which ids of sessions that have ended are forgotten.
inline constexpr size_t kPruneSessionIds = 4096;

// The connection a handler serves.
struct Conn {
    const Broker::Ptr& broker;
    const ConnWriterPtr& writer;
    ConnState& state;

    void remember_session(uint64_t id);
    // False when a new stream id would pass kMaxStreamSubscriptions.
    bool can_remember_stream(uint64_t id);
    void remember_stream(uint64_t id);
    void remember_presence();
};

// Detaches the connection from everything it subscribed to; runs once per connection.
void clean_up(const Broker::Ptr& broker, const ConnWriterPtr& writer, ConnState& state);

}  // namespace broker
