// What the connection bound knows of one live connection (`LiveConn`); the bound itself is
// the broker's (`Broker::admit_connection`, connection_bound.cpp).
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "broker/broker.hpp"
#include "broker/conn_state.hpp"
#include "wire/local_socket.hpp"

namespace broker {

// What the connection bound knows of one live connection; shared by its thread and the
// accepting thread.
struct LiveConn {
    local_socket::Hangup hangup;
    std::shared_ptr<ConnState> state = std::make_shared<ConnState>();
    // When it last completed a request (at first: when it was accepted), on the broker's clock.
    std::atomic<Clock::rep> done{0};
    // When the next byte of the frame it reads is due by the pace, on the steady clock; 0 while
    // it reads no frame at a pace (between frames, waiting for room, before its hello).
    std::atomic<Clock::rep> due{0};
    // A request is being handled.
    std::atomic<bool> busy{false};
    // It was hung up to make room for another connection.
    std::atomic<bool> gave_way{false};

    void mark_done(Clock::time_point t) { done.store(t.time_since_epoch().count(), std::memory_order_release); }
    Clock::time_point last_done() const {
        return Clock::time_point(Clock::duration(done.load(std::memory_order_acquire)));
    }
    void set_due(std::optional<Clock::time_point> t) {
        due.store(t ? t->time_since_epoch().count() : 0, std::memory_order_release);
    }
    std::optional<Clock::time_point> next_due() const {
        const auto d = due.load(std::memory_order_acquire);
        if (d == 0) return std::nullopt;
        return Clock::time_point(Clock::duration(d));
    }
};

}  // namespace broker
