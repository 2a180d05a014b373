// A connection's packets: each one read, the library's failures to read one, the work its
// callbacks noted (the handshake's end, stream readers and writers, new streams), the path as
// users see it, and the writing of packets into the endpoint's send batch. Endpoint thread
// only.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <ngtcp2/ngtcp2_crypto.h>

#include "endpoint/conn.hpp"
#include "endpoint/conn_callbacks.hpp"
#include "endpoint/core.hpp"

namespace quic {

namespace {

// Why the peer closed, from its CONNECTION_CLOSE.
ConnectionError peer_close_error(const ngtcp2_connection_close_error& cc) {
    std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
    switch (cc.type) {
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
            return conn_error(ConnectionError::Kind::ApplicationClosed, cc.error_code, std::move(reason));
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
            return conn_error(ConnectionError::Kind::TimedOut);
        default:
            if (reason.empty() && cc.error_code >= NGTCP2_CRYPTO_ERROR && cc.error_code <= NGTCP2_CRYPTO_ERROR + 0xff)
                reason = "handshake refused by peer: " +
                         tls::alert_name(static_cast<uint8_t>(cc.error_code - NGTCP2_CRYPTO_ERROR));
            else if (reason.empty())
                reason = "closed by peer";
            return conn_error(ConnectionError::Kind::TransportError, cc.error_code, std::move(reason));
    }
}

}  // namespace

void Conn::on_packet(const uint8_t* data, size_t n, const udp::endpoint& from) {
    if (state == State::Gone || state == State::Draining) return;
    if (state == State::Closing) {
        // The peer may have lost our close: answer it again, but only on the connection's
        // own path (anyone can put a known connection id into a datagram with a forged
        // source) and ever more rarely (the 1st, 2nd, 4th, 8th … packet), so the close
        // can never be turned into a flood.
        if (close_pkt.empty() || !(from == close_to)) return;
        ++close_rx;
        if ((close_rx & (close_rx - 1)) == 0)
            core->send(reinterpret_cast<const uint8_t*>(close_pkt.data()), close_pkt.size(), from);
        return;
    }
    ngtcp2_sockaddr_union from_sa{};
    std::memcpy(&from_sa, from.data(), from.size());
    ngtcp2_path p{};
    p.local = path.local;
    p.remote.addr = &from_sa.sa;
    p.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
    ngtcp2_pkt_info pi{};
    auto self = shared_from_this();
    int rv;
    {
        ReadingPacket reading(this);
        rv = ngtcp2_conn_read_pkt(q, &p, &pi, data, n, now_ts());
    }
    if (rv != 0) {
        on_read_error(rv);
        return;
    }
    process_events();
    if (!dirty) {
        dirty = true;
        core->dirty.push_back(self);
    }
}

void Conn::on_read_error(int rv) {
    switch (rv) {
        case NGTCP2_ERR_DRAINING: {
            ngtcp2_connection_close_error cc;
            ngtcp2_conn_get_connection_close_error(q, &cc);
            enter_draining(peer_close_error(cc));
            return;
        }
        case NGTCP2_ERR_DROP_CONN:
        case NGTCP2_ERR_RETRY:
            destroy(conn_error(ConnectionError::Kind::TransportError, 0, "connection dropped"));
            return;
        case NGTCP2_ERR_CRYPTO: {
            uint8_t alert = ngtcp2_conn_get_tls_alert(q);
            ngtcp2_connection_close_error cc;
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
            std::string why = reject_reason.empty() ? "handshake failed: " + tls::alert_name(alert) : reject_reason;
            close_with(cc, conn_error(ConnectionError::Kind::TransportError, cc.error_code, why));
            return;
        }
        default: {
            ngtcp2_connection_close_error cc;
            ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
            close_with(cc, conn_error(ConnectionError::Kind::TransportError, cc.error_code, ngtcp2_strerror(rv)));
            return;
        }
    }
}

void Conn::process_events() {
    if (state == State::Handshaking && q) {
        bool done = client ? hs_confirmed : hs_completed;
        if (done) {
            if (!client) {
                auto sel = tls->selected_alpn();
                if (sel) alpn = *sel;
            } else {
                auto sel = tls->selected_alpn();
                if (!sel || *sel != alpn) {
                    reject_reason = "peer did not agree on the protocol label";
                    close_app(0, "", ConnectionError::Kind::TransportError);
                    return;
                }
            }
            if (!remote_id) {
                reject_reason = "peer proved no identity";
                close_app(0, "", ConnectionError::Kind::TransportError);
                return;
            }
            state = State::Open;
            core->hs_leave(*this);
            if (rx_window) ngtcp2_conn_extend_max_offset(q, rx_window);
            update_path_snapshot();
            if (client) {
                if (connect_op) {
                    auto op = std::move(connect_op);
                    op->complete(endpoint::Connection(user_ref()));
                } else {
                    // Nobody waits any more (cancelled): drop it.
                    close_app(0, "", ConnectionError::Kind::LocallyClosed);
                    return;
                }
            } else {
                core->deliver_incoming(shared_from_this());
            }
        }
    }
    if (state != State::Open) return;
    update_path_snapshot();
    auto touched_now = std::move(touched);
    touched.clear();
    for (auto& s : touched_now) {
        service_reader(*s);
        pump_writer(*s);
    }
    if (more_streams) {
        more_streams = false;
        while (!accept_waiters.empty() && !incoming.empty()) {
            auto op = accept_waiters.front();
            accept_waiters.pop_front();
            if (!op->pending()) continue;
            auto s = incoming.front();
            incoming.pop_front();
            op->complete(make_pair(s));
        }
        auto waiting = std::move(open_waiters);
        open_waiters.clear();
        for (auto& op : waiting)
            if (op->pending()) open_bi(op);
    }
}

bool Conn::streams_granted_by_app() const {
    const auto& v = core->opts.streams_granted_by_app;
    return std::find(v.begin(), v.end(), alpn) != v.end();
}

void Conn::update_path_snapshot() {
    if (!q) return;
    const ngtcp2_path* p = ngtcp2_conn_get_path(q);
    if (p->remote.addrlen == path_seen.size() && std::memcmp(p->remote.addr, path_seen.data(), path_seen.size()) == 0)
        return;
    path_seen = from_ngtcp2(p->remote);
    if (own_pmtud) {
        // A new path has yet to show what it carries.
        tx_size = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
        probe_step = 0;
        probe_losses = 0;
        probe_id = 0;
        probe_failed = SIZE_MAX;
        probe_deadline = UINT64_MAX;
        post_flush();
    }
    std::lock_guard<std::mutex> l(path_mu);
    path_snapshot = path_seen;
}

void Conn::post_flush() {
    if (flush_posted) return;
    flush_posted = true;
    std::weak_ptr<Conn> w = shared_from_this();
    asio::post(core->ioc, [w] {
        if (auto c = w.lock()) {
            c->flush_posted = false;
            c->flush();
        }
    });
}

void Conn::flush() {
    if (!q || state == State::Closing || state == State::Draining || state == State::Gone) return;
    auto self = shared_from_this();
    if (core->tx_blocked) {
        // The socket is full: write nothing more until it drains.
        core->tx_waiters.push_back(self);
        return;
    }
    ngtcp2_tstamp ts = now_ts();
    // Packets as large as the path allows (path size discovery raises this), and a burst of
    // as many as the congestion controller's send quantum holds at that size.
    // Where the library discovers the size, the buffer offered is the largest size once the
    // handshake is confirmed: it keeps ordinary packets to the path's size itself and needs the
    // room for its size probes. Before that, no packet may be larger than 1200 bytes (RFC 9000
    // §14), loss probes and the library's size probes included.
    const size_t dest_len = !confirmed() ? NGTCP2_MAX_UDP_PAYLOAD_SIZE : own_pmtud ? tx_size : max_datagram;
    size_t pkt_size = datagram_size();
    size_t quantum = ngtcp2_conn_get_send_quantum(q);
    size_t max_pkts = std::clamp<size_t>(quantum / std::max<size_t>(pkt_size, 1), 1, kMaxPacketsPerFlush);

    // Candidates: streams with something to send, rotated for fairness between flushes.
    std::vector<std::shared_ptr<Stream>> cand;
    for (auto& s : ready) {
        if (s->has_unsent())
            cand.push_back(s);
        else
            s->ready = false;
    }
    ready.assign(cand.begin(), cand.end());
    if (ready.size() > 1) std::rotate(ready.begin(), ready.begin() + 1, ready.end());

    size_t ci = 0, pkts = 0;
    bool capped = false;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    bool drained = false;  // the library had nothing more to write
    for (;;) {
        Stream* s = ci < cand.size() ? cand[ci].get() : nullptr;
        ngtcp2_vec vec[16];
        size_t vcnt = 0;
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        int64_t sid = -1;
        if (s) {
            sid = s->id;
            uint64_t off = s->send_offset;
            for (auto& ch : s->chunks) {
                if (vcnt == 16) break;
                if (ch.off + ch.len <= off) continue;
                size_t skip = static_cast<size_t>(off - ch.off);
                vec[vcnt].base = const_cast<uint8_t*>(ch.data()) + skip;
                vec[vcnt].len = ch.len - skip;
                off += vec[vcnt].len;
                ++vcnt;
            }
            if (s->fin_requested && !s->fin_sent && off == s->write_offset) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize ndatalen = -1;
        ngtcp2_pkt_info pi{};
        // Written in place at the end of the endpoint's send batch.
        auto nwrite = ngtcp2_conn_writev_stream(q, &ps.path, &pi, core->tx.buf.data() + core->tx.len, dest_len,
                                                &ndatalen, flags, sid, vcnt ? vec : nullptr, vcnt, ts);
        auto consume = [&] {
            if (!s || ndatalen < 0) return;
            s->send_offset += static_cast<uint64_t>(ndatalen);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->send_offset == s->write_offset) s->fin_sent = true;
            if (!s->has_unsent()) ++ci;
        };
        if (nwrite < 0) {
            switch (nwrite) {
                case NGTCP2_ERR_STREAM_SHUT_WR:
                    // The peer asked us to stop (the library answered with a reset) and its
                    // frame was not seen (peer_stopped); the stream stays open while the peer
                    // still sends, so nothing else would ever wake a writer waiting for room.
                    if (s && !s->send_error) {
                        s->send_error = stream_error(StreamError::Kind::Stopped);
                        touched.push_back(cand[ci]);
                    }
                    ++ci;
                    continue;
                case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                case NGTCP2_ERR_STREAM_NOT_FOUND:
                    ++ci;
                    continue;
                case NGTCP2_ERR_WRITE_MORE:
                    consume();
                    continue;
                default: {
                    ngtcp2_connection_close_error cc;
                    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(nwrite), nullptr, 0);
                    close_with(cc, conn_error(ConnectionError::Kind::TransportError, cc.error_code,
                                              ngtcp2_strerror(static_cast<int>(nwrite))));
                    return;
                }
            }
        }
        consume();
        if (nwrite == 0) {
            drained = true;
            break;
        }
        core->queue_packet(static_cast<size_t>(nwrite), from_ngtcp2(ps.path.remote));
        if (core->tx_blocked) {
            core->tx_waiters.push_back(self);
            break;
        }
        if (++pkts >= max_pkts) {
            capped = true;
            break;
        }
    }
    // A size probe only once the library has written all it had (retransmissions above all),
    // so that the packet holds little beside the probe, and no data that a path too small for
    // it would lose.
    if (drained && !write_probe(ps, ts)) return;
    if (!core->tx_blocked) core->send_batch();
    // The call only sets when the next packet may go; unpaced, the next one may go at once.
    if (paced) ngtcp2_conn_update_pkt_tx_time(q, ts);
    process_events();
    arm_timer();
    // More may be ready than one round sends: come back after pending receives.
    if (capped && !core->tx_blocked) post_flush();
}

}  // namespace quic
