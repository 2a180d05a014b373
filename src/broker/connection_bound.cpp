// The connection bound: which connections are live, and which one gives way to a new one.
#include "broker/connection_bound.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include "broker/session_table.hpp"

namespace broker {

namespace {

// Whether a connection holds more than its socket: a subscription to a session that is still
// there (the sessions it spawned included), a stream subscription, the presence log, or frames
// its lanes have still to write to it (output queued before its session ended, and the
// "exit" after it). The table before the connection's own lock, as everywhere.
bool holds_anything(const Broker& b, ConnState& state) {
    auto& table = b.sessions();
    ranked::Lock tl(table.mu);
    ranked::Lock l(state.mu);
    if (state.presence || !state.stream_ids.empty()) return true;
    if (auto w = state.writer.lock(); w && w->owes_frames()) return true;
    for (uint64_t id : state.session_ids)
        if (table.subscribed_output(id)) return true;
    return false;
}

}  // namespace

bool Broker::admit_connection(const std::shared_ptr<LiveConn>& c) {
    ranked::Lock l(live_mu_);
    if (live_.size() < options_.max_connections) {
        live_.push_back(c);
        return true;
    }
    // Brains that connect and then hold their place without using it must not shut every new
    // brain out for as long as they stay. One gives way: a connection whose frame has fallen
    // below the pace (its own thread is about to close it), or else the one that has completed
    // no request for longest, once that is as long as a connection is given for its hello.
    // Never one in a request, or reading a frame at the pace, or holding anything.
    const auto now = this->now();
    const auto steady = Clock::now();
    // (below the pace first, then by the time of its last request); read once: their threads
    // move them on.
    std::vector<std::tuple<bool, Clock::time_point, size_t>> idle;
    for (size_t i = 0; i < live_.size(); ++i) {
        const auto& o = *live_[i];
        if (o.busy.load(std::memory_order_acquire)) continue;
        const auto due = o.next_due();
        const bool slow = due && steady > *due;
        const auto done = o.last_done();
        if (slow || (!due && now - done >= options_.hello_timeout)) idle.emplace_back(!slow, done, i);
    }
    std::sort(idle.begin(), idle.end());
    for (const auto& [paced, done, i] : idle) {
        if (holds_anything(*this, *live_[i]->state)) continue;
        // Its own thread sees the end of its stream and ends as for a brain that left.
        live_[i]->gave_way.store(true, std::memory_order_release);
        live_[i]->hangup();
        live_[i] = c;
        return true;
    }
    return false;
}

size_t Broker::busy_connections() {
    ranked::Lock l(live_mu_);
    return static_cast<size_t>(std::count_if(live_.begin(), live_.end(), [](const auto& o) {
        return o->busy.load(std::memory_order_acquire);
    }));
}

size_t Broker::paced_connections() {
    ranked::Lock l(live_mu_);
    const auto now = Clock::now();
    return static_cast<size_t>(std::count_if(live_.begin(), live_.end(), [&](const auto& o) {
        const auto due = o->next_due();
        return due && *due > now;
    }));
}

void Broker::connection_left(const LiveConn* c) {
    ranked::Lock l(live_mu_);
    auto it = std::find_if(live_.begin(), live_.end(), [&](const auto& o) { return o.get() == c; });
    if (it == live_.end()) return;  // it gave way to another
    *it = std::move(live_.back());
    live_.pop_back();
}

}  // namespace broker
