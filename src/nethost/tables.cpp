// The error texts of the host's operations, and the tables' bookkeeping.
#include "nethost/tables.hpp"

#include <vector>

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

// Zeroing the source leaves one holder answerable for the bytes, so the moved-from object's
// destructor gives nothing back.
Hold::Hold(Hold&& o) noexcept : budget_(std::move(o.budget_)), life_(std::move(o.life_)), n_(o.n_) { o.n_ = 0; }

Hold& Hold::operator=(Hold&& o) noexcept {
    if (this == &o) return *this;
    // The old room goes back before budget_ and life_ are replaced, because give needs both. Since
    // give takes the budget's lock, a Hold that still has bytes must not be overwritten or
    // destroyed under that lock.
    shrink_to(0);
    budget_ = std::move(o.budget_);
    life_ = std::move(o.life_);
    n_ = o.n_;
    o.n_ = 0;
    return *this;
}

void Hold::shrink_to(size_t keep) {
    if (n_ <= keep) return;
    const size_t back = n_ - keep;
    n_ = keep;
    budget_->give(*life_, back);
}

size_t HoldBudget::widen(Hold& room, const EntryPtr& e, size_t most) {
    ranked::Lock l(mu_);
    size_t added = 0;
    // The check is repeated each round because add has just raised the figures admits looks at.
    // The growth stays in the same Hold and leaves reads_ alone.
    while (added < most && admits(*e->life, room_)) {
        add(*e->life, room_);
        room.n_ += room_;
        ++added;
    }
    return added;
}

std::optional<Hold> HoldBudget::take(const EntryPtr& e, bool drained) {
    ranked::Lock l(mu_);
    // Room handed over by give is already counted in used_ and reads_, so it is passed on without
    // counting it again. The move empties e->granted.
    if (e->granted.size() != 0) return std::move(e->granted);
    // A drained stream skips admits, so used_ can pass even twice the limit here.
    if (drained || admits(*e->life, room_)) {
        add(*e->life, room_);
        ++reads_;
        e->budget_waits = false;
        return Hold(shared_from_this(), e->life, room_);
    }
    if (!e->budget_waits) {
        e->budget_waits = true;
        waiting_.push_back(e);
    }
    return std::nullopt;
}

void HoldBudget::leave(const EntryPtr& e) {
    Hold had;  // goes back once the lock is released
    ranked::Lock l(mu_);
    e->budget_waits = false;
    // give counted a read when it handed this room over. That read will not happen, so the count
    // is undone here.
    if (e->granted.size() != 0) --reads_;
    had = std::move(e->granted);
}

size_t HoldBudget::used() const {
    ranked::Lock l(mu_);
    return used_;
}

void HoldBudget::read_done() {
    ranked::Lock l(mu_);
    --reads_;
}

HoldBudget::Now HoldBudget::now() const {
    std::vector<EntryPtr> seen;  // let go after the lock, as in `give`
    ranked::Lock l(mu_);
    Now n{used_, reads_, 0};
    for (const auto& w : waiting_) {
        auto e = w.lock();
        if (!e) continue;
        if (e->budget_waits) ++n.waiting;
        seen.push_back(std::move(e));
    }
    return n;
}

// With limit 100, used 90 and n 16, let A hold 80 and B hold 10: the share is 50, so A is refused
// (96) and B admitted (26, total 106 of at most 200). A newcomer counts itself as a third sharer,
// which also keeps the divisor above zero. An empty budget admits even a read larger than the
// limit.
bool HoldBudget::admits(const ConnLife& conn, size_t n) const {
    if (used_ == 0 || used_ + n <= limit_) return true;
    size_t sharing = holders_ + (conn.held == 0 ? 1 : 0);
    return conn.held + n <= limit_ / sharing && used_ + n <= 2 * limit_;
}

void HoldBudget::add(ConnLife& conn, size_t n) {
    if (n == 0) return;
    if (conn.held == 0) ++holders_;
    conn.held += n;
    used_ += n;
}

void HoldBudget::give(ConnLife& conn, size_t n) {
    std::vector<std::weak_ptr<asio::steady_timer>> wake_now;
    // Entries looked at are let go only after the lock: the last reference may go with them,
    // and their rings' holdings then come back here.
    std::vector<EntryPtr> seen;
    {
        ranked::Lock l(mu_);
        // Checked before subtracting, since the unsigned counts would wrap.
        if (n > conn.held || n > used_) fatal("hold budget: more bytes given back than were held");
        conn.held -= n;
        used_ -= n;
        if (conn.held == 0) --holders_;
        // Every waiting reader that may read now is handed its room, oldest first; the others
        // keep their places.
        std::deque<std::weak_ptr<StreamEntry>> still;
        for (auto& w : waiting_) {
            auto e = w.lock();
            if (!e || !e->budget_waits) continue;
            seen.push_back(e);
            // A closed connection's reader is woken with no room granted and leaves the line.
            if (e->life->closed.load()) {
                e->budget_waits = false;
                wake_now.push_back(e->wakeup);
                continue;
            }
            // A refusal does not end the scan: a later reader whose connection is under its share
            // may still fit. Each grant is added at once, so the next check sees it.
            if (!admits(*e->life, room_)) {
                still.push_back(std::move(w));
                continue;
            }
            add(*e->life, room_);
            ++reads_;
            e->budget_waits = false;
            // An entry waits only while its granted is empty, so this assignment gives nothing
            // back and does not take the lock again.
            e->granted = Hold(shared_from_this(), e->life, room_);
            wake_now.push_back(e->wakeup);
        }
        waiting_.swap(still);
    }
    // Wakes run after the lock is released, so the callback is free to use the budget.
    if (wake_)
        for (auto& wt : wake_now) wake_(wt);
}

std::deque<RingChunk> StreamBuffer::drop_through(uint64_t seq) {
    std::deque<RingChunk> out;
    while (!ring.empty() && ring.front().seq <= seq) {
        // The ring's count falls at once, but the budget gets a block back only when its last
        // chunk is let go.
        held_bytes -= ring.front().len;
        out.push_back(std::move(ring.front()));
        ring.pop_front();
    }
    return out;
}

void OpMap::put(uint64_t op, uint64_t v) {
    ranked::Lock l(mu_);
    // Rewriting an op keeps its original age, so order_ lists each key once. With cap 2, putting
    // 1, 2, 1, 3 evicts 1.
    if (map_.insert_or_assign(op, v).second) order_.push_back(op);
    while (map_.size() > cap_ && !order_.empty()) {
        map_.erase(order_.front());
        order_.pop_front();
    }
}

std::optional<uint64_t> OpMap::get(uint64_t op) const {
    ranked::Lock l(mu_);
    auto it = map_.find(op);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

}  // namespace nethost::detail
