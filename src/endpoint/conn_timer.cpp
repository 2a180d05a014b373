// A connection's timer: setting it for the library's next expiry (or the end of the closing
// period, or a size probe's deadline), handling an expiry already due from the event loop, and what an expiry does.
// Endpoint thread only.
#include <algorithm>
#include <chrono>

#include "endpoint/conn.hpp"
#include "endpoint/core.hpp"
#include "endpoint/timer_plan.hpp"

namespace quic {

void Conn::arm_timer() {
    if (state == State::Gone) return;
    const ngtcp2_tstamp next = (state == State::Closing || state == State::Draining)
                                   ? close_deadline
                                   : std::min(q ? ngtcp2_conn_get_expiry(q) : UINT64_MAX, probe_deadline);
    if (next == UINT64_MAX) return;
    const auto plan = plan_timer(next, now_ts(), armed_at, expiry_running);
    if (plan.kind == TimerPlan::Kind::Post) post_expiry();
    if (plan.kind != TimerPlan::Kind::Arm) return;
    const ngtcp2_tstamp exp = plan.at;
    armed_at = exp;
    timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(exp)));
    std::weak_ptr<Conn> w = shared_from_this();
    timer.async_wait([w, exp](const asio::error_code& ec) {
        if (ec) return;
        auto c = w.lock();
        if (!c || c->armed_at != exp) return;
        c->armed_at = UINT64_MAX;
        c->on_timer();
    });
}

void Conn::post_expiry() {
    if (expiry_posted) return;
    expiry_posted = true;
    std::weak_ptr<Conn> w = shared_from_this();
    asio::post(core->ioc, [w] {
        if (auto c = w.lock()) {
            c->expiry_posted = false;
            c->expiry_running = true;
            c->on_timer();
            c->expiry_running = false;
        }
    });
}

void Conn::on_timer() {
    if (state == State::Gone) return;
    if (state == State::Closing || state == State::Draining) {
        // A wait set while the connection was open may fire before the period ends.
        if (now_ts() < close_deadline) return arm_timer();
        destroy();
        return;
    }
    auto self = shared_from_this();
    if (probe_id != 0 && now_ts() >= probe_deadline) on_probe_lost(probe_id);
    int rv = ngtcp2_conn_handle_expiry(q, now_ts());
    if (rv == 0) {
        process_events();
        flush();
        return;
    }
    // Time-outs end the connection silently: a peer that went quiet would not hear a close.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        destroy(conn_error(ConnectionError::Kind::TimedOut, 0,
                           state == State::Handshaking ? "no answer from the peer" : ""));
        return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        destroy(conn_error(ConnectionError::Kind::TimedOut, 0, "handshake did not complete"));
        return;
    }
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    close_with(cc, conn_error(ConnectionError::Kind::TransportError, cc.error_code, ngtcp2_strerror(rv)));
}

}  // namespace quic
