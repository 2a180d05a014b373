// The error texts of the host's operations, and the tables' bookkeeping.
#include "nethost/tables.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace nethost::detail {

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
IoError stream_credit_expired_error(Ms bound, uint64_t conn_id) {
    return io_other(fmt::format("broker QUIC op exceeded the {} bound waiting for stream credit: the peer allows no "
                                "more open streams on conn {} \u2014 failing as an ordinary per-peer error",
                                text::debug_duration(bound), conn_id));
}
IoError stream_failed_error(uint64_t id) {
    return io_other(fmt::format("stream {} failed: a send was cut off part-way by the time bound", id));
}

bool HoldBudget::admits(const ConnLife& conn, size_t n) const {
    if (used == 0 || used + n <= limit) return true;
    size_t sharing = holders + (conn.held == 0 ? 1 : 0);
    return conn.held + n <= limit / sharing && used + n <= 2 * limit;
}

void HoldBudget::add(ConnLife& conn, size_t n) {
    if (n == 0) return;
    if (conn.held == 0) ++holders;
    conn.held += n;
    used += n;
}

void HoldBudget::sub(ConnLife& conn, size_t n) {
    if (n == 0) return;
    conn.held -= n;
    used -= n;
    if (conn.held == 0) --holders;
}

size_t StreamBuffer::drop_through(uint64_t seq) {
    size_t n = 0;
    while (!ring.empty() && ring.front().seq <= seq) {
        n += ring.front().bytes->size();
        ring.pop_front();
    }
    held_bytes -= n;
    return n;
}

void OpMap::put(uint64_t op, uint64_t v) {
    std::lock_guard l(mu_);
    if (map_.insert_or_assign(op, v).second) order_.push_back(op);
    while (map_.size() > cap_ && !order_.empty()) {
        map_.erase(order_.front());
        order_.pop_front();
    }
}

std::optional<uint64_t> OpMap::get(uint64_t op) const {
    std::lock_guard l(mu_);
    auto it = map_.find(op);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

}  // namespace nethost::detail
