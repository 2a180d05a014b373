// Ending a connection: closing (a CONNECTION_CLOSE sent and repeated), draining after the
// peer's close, telling every waiter, and leaving the endpoint's tables. Endpoint thread only.
#include <algorithm>

#include "endpoint/conn.hpp"
#include "endpoint/core.hpp"

namespace quic {

void Conn::close_with(const ngtcp2_connection_close_error& cc, ConnectionError why) {
    if (state == State::Closing || state == State::Draining || state == State::Gone) return;
    auto self = shared_from_this();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(q, &ps.path, &pi, core->wbuf.data(), core->wbuf.size(), &cc, now_ts());
    bool sent = n > 0;
    if (sent) {
        close_pkt.assign(reinterpret_cast<const char*>(core->wbuf.data()), static_cast<size_t>(n));
        close_to = from_ngtcp2(ps.path.remote);
        core->send(core->wbuf.data(), static_cast<size_t>(n), close_to);
    }
    // With nothing sent there is nothing to repeat, and a torn-down endpoint has no socket
    // left to repeat it on: no closing period then.
    if (!sent || core->torn_down) {
        destroy(std::move(why));
        return;
    }
    end_with(std::move(why));
    state = State::Closing;
    core->hs_leave(*this);
    close_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(q);
    release_transport();
    arm_timer();
}

void Conn::close_app(uint64_t code, std::string_view reason, ConnectionError::Kind kind) {
    if (reason.size() > kMaxReason) reason = reason.substr(0, kMaxReason);
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                        reason.size());
    close_with(cc, conn_error(kind, code, std::string(reason)));
}

// The peer closed: answering its close could set two closing ends answering each other, so
// this side only waits out the period in silence.
void Conn::enter_draining(ConnectionError why) {
    if (state == State::Closing || state == State::Draining || state == State::Gone) return;
    end_with(std::move(why));
    state = State::Draining;
    core->hs_leave(*this);
    close_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(q);
    release_transport();
    arm_timer();
}

void Conn::release_transport() {
    if (q) {
        ngtcp2_conn_del(q);
        q = nullptr;
    }
    tls.reset();
}

void Conn::retire(const std::shared_ptr<Stream>& s) {
    if (!s->holds_unread()) return;
    if (retired.size() >= retired_prune_at) {
        retired.erase(std::remove_if(retired.begin(), retired.end(), [](const auto& w) { return w.expired(); }),
                      retired.end());
        retired_prune_at = std::max<size_t>(16, 2 * retired.size());
    }
    retired.push_back(s);
}

void Conn::close_and_forget(uint64_t code, std::string_view reason) {
    // What the application wrote goes out ahead of the close, so the peer reads a stream's
    // end, not a connection cut off under it.
    if (state == State::Open) flush();
    close_app(code, reason, ConnectionError::Kind::LocallyClosed);
    // Closing, draining or gone now: the library's state is freed already, or never was.
    release_transport();
    auto forget = [this](Stream& s) {
        settle_ahead(s, true);
        s.read_stopped = true;
        s.drop_all();
        wipe_bytes(s.acc);
    };
    for (auto& [id, s] : streams) forget(*s);
    for (auto& w : retired)
        if (auto s = w.lock()) forget(*s);
    retired.clear();
}

void Conn::end_with(ConnectionError why) {
    if (ended) return;
    ended = why;
    auto self = shared_from_this();
    if (connect_op) {
        auto op = std::move(connect_op);
        std::string text = !reject_reason.empty() ? reject_reason : why.to_string();
        op->complete(err(EndpointError::connect(text)));
    }
    core->forget_incoming(self);
    for (auto& op : accept_waiters) op->complete(err(why));
    accept_waiters.clear();
    for (auto& op : open_waiters) op->complete(err(why));
    open_waiters.clear();
    for (auto& op : closed_waiters) op->complete(why);
    closed_waiters.clear();
    incoming.clear();
    for (auto& [id, s] : streams) {
        if (!s->send_error) s->send_error = lost(why);
        service_reader(*s);
        pump_writer(*s);
    }
}

void Conn::destroy(std::optional<ConnectionError> why) {
    if (state == State::Gone) return;
    auto self = shared_from_this();
    core->hs_leave(*this);
    state = State::Gone;
    // Leave the endpoint's tables before anyone hears of the end, so a caller that learns of
    // it finds nothing left behind.
    for (auto& k : cids) core->by_cid.erase(k);
    cids.clear();
    if (core->conns.erase(self)) core->nconns.fetch_sub(1, std::memory_order_relaxed);
    release_window();
    if (!ended) end_with(why ? std::move(*why) : conn_error(ConnectionError::Kind::EndpointClosed));
    armed_at = UINT64_MAX;
    timer.cancel();
    for (auto& [id, s] : streams) {
        s->open = false;
        s->chunks.clear();
        retire(s);
    }
    streams.clear();
    ready.clear();
    touched.clear();
    release_transport();
}

}  // namespace quic
