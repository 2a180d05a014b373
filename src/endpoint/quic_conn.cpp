// A QUIC connection of the endpoint: its ngtcp2 state and callbacks, its handshake, the
// writing of its packets, its timer, closing and draining, and its streams (flow-control
// credit, readers and writers). Endpoint thread only, like everything in quic_core.hpp.
#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include "endpoint/quic_core.hpp"
#include "endpoint/quic_mem.hpp"

namespace quic {

ConnRef::~ConnRef() {
    // The last user handle is gone: close with code 0 (on the endpoint thread).
    auto c = std::move(conn);
    core->post([c] {
        if (c->state == Conn::State::Open || c->state == Conn::State::Handshaking)
            c->close_app(0, "", ConnectionError::Kind::LocallyClosed);
    });
}

// ---- ngtcp2 callbacks (user_data is the Conn) ----

namespace {

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

Conn* conn_of(void* user_data) { return static_cast<Conn*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Conn*>(static_cast<tls::PeerCheck*>(ref->user_data))->q;
}

int on_handshake_completed(ngtcp2_conn*, void* ud) {
    conn_of(ud)->hs_completed = true;
    return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* ud) {
    conn_of(ud)->hs_confirmed = true;
    return 0;
}

int on_stream_open(ngtcp2_conn*, int64_t id, void* ud) {
    Conn* c = conn_of(ud);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    auto s = c->add_stream(id, false);
    c->incoming.push_back(s);
    c->more_streams = true;
    return 0;
}

int on_recv_stream_data(ngtcp2_conn* q, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                        void* ud, void*) {
    Conn* c = conn_of(ud);
    auto it = c->streams.find(id);
    if (it == c->streams.end() || it->second->read_stopped) {
        // Nobody will read these: give the credit back at once.
        ngtcp2_conn_extend_max_stream_offset(q, id, len);
        ngtcp2_conn_extend_max_offset(q, len);
        return 0;
    }
    auto& s = it->second;
    if (len > 0) {
        s->append(data, len);
        s->received += len;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    c->touched.push_back(s);
    return 0;
}

int on_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
    Conn* c = conn_of(ud);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    auto& s = it->second;
    s->ack_offset = std::max(s->ack_offset, offset + len);
    while (!s->chunks.empty() && s->chunks.front().off + s->chunks.front().len <= s->ack_offset)
        s->chunks.pop_front();
    c->touched.push_back(s);
    return 0;
}

int on_stream_close(ngtcp2_conn* q, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
    Conn* c = conn_of(ud);
    auto it = c->streams.find(id);
    if (it != c->streams.end()) {
        auto s = it->second;
        s->open = false;
        if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
            if (!(s->fin_sent && s->ack_offset >= s->write_offset) && !s->send_error) {
                auto e = stream_error(StreamError::Kind::Stopped);
                e.code = code;
                s->send_error = e;
            }
            if (!s->fin_received && !s->recv_error) {
                auto e = stream_error(StreamError::Kind::Reset);
                e.code = code;
                s->recv_error = e;
            }
        }
        s->chunks.clear();
        c->streams.erase(it);
        c->retire(s);
        c->touched.push_back(s);
    }
    // A stream the peer opened is done: let it open another, unless the application renews
    // that credit itself.
    if (!ngtcp2_conn_is_local_stream(q, id) && ngtcp2_is_bidi_stream(id) && !c->streams_granted_by_app())
        ngtcp2_conn_extend_max_streams_bidi(q, 1);
    return 0;
}

int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t final_size, uint64_t code, void* ud, void*) {
    Conn* c = conn_of(ud);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    auto& s = it->second;
    auto e = stream_error(StreamError::Kind::Reset);
    e.code = code;
    if (!s->recv_error) s->recv_error = e;
    // The library itself gives back the bytes it never delivered (final size less those
    // received). Bytes that arrived before the reset stay readable, ahead of it: a sender that
    // resets once the peer has acknowledged all it wrote loses none of it. Their credit goes
    // back as they are read, or when the reader lets them go.
    s->received = final_size;
    s->fin_received = false;
    c->touched.push_back(s);
    return 0;
}

int on_extend_max_streams(ngtcp2_conn*, uint64_t, void* ud) {
    conn_of(ud)->more_streams = true;
    return 0;
}

int on_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    Conn* c = conn_of(ud);
    auto it = c->streams.find(id);
    if (it != c->streams.end()) c->mark_ready(it->second);
    return 0;
}

int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    Conn* c = conn_of(ud);
    randombytes_buf(cid->data, cidlen);
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->core->reset_secret, sizeof c->core->reset_secret, cid) !=
        0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    c->add_cid(cid->data, cid->datalen);
    return 0;
}

int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    Conn* c = conn_of(ud);
    CidKey k(cid->data, cid->datalen);
    c->core->by_cid.erase(k);
    c->cids.erase(std::remove(c->cids.begin(), c->cids.end(), k), c->cids.end());
    return 0;
}

ngtcp2_callbacks callbacks(bool client) {
    ngtcp2_callbacks cb{};
    if (client) {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = on_new_cid;
    cb.remove_connection_id = on_remove_cid;
    cb.handshake_completed = on_handshake_completed;
    cb.handshake_confirmed = on_handshake_confirmed;
    cb.recv_stream_data = on_recv_stream_data;
    cb.acked_stream_data_offset = on_acked;
    cb.stream_open = on_stream_open;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.extend_max_local_streams_bidi = on_extend_max_streams;
    cb.extend_max_stream_data = on_extend_max_stream_data;
    return cb;
}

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

// ---- Conn ----

Conn::Conn(Core* c, bool is_client, const udp::endpoint& peer)
    : core(c), client(is_client), remote(peer), timer(c->ioc), path_snapshot(peer), path_seen(peer) {
    ref.get_conn = get_conn;
    ref.user_data = static_cast<tls::PeerCheck*>(this);
    if (c->opts.large_loopback_datagrams && peer.address().is_loopback()) {
        max_datagram = kLoopbackDatagram;
        paced = false;
    }
    std::memcpy(&local_sa, &c->local_sa, sizeof local_sa);
    std::memcpy(&remote_sa, peer.data(), peer.size());
    path.local.addr = &local_sa.sa;
    path.local.addrlen = static_cast<ngtcp2_socklen>(c->local_salen);
    path.remote.addr = &remote_sa.sa;
    path.remote.addrlen = static_cast<ngtcp2_socklen>(peer.size());
}

Conn::~Conn() {
    if (q) ngtcp2_conn_del(q);
}

bool Conn::accept_peer(const tls::Key32& key, std::string& why) {
    auto pk = IdentityPublicKey::from_bytes(key);
    if (!pk.ok()) {
        why = "peer key is not a valid Ed25519 public key";
        return false;
    }
    if (expected && *expected != key) {
        auto want = IdentityPublicKey::from_bytes(*expected);
        why = fmt::format("peer id mismatch: dialed {}, peer proved {}",
                          want.ok() ? want->to_hex() : std::string("?"), pk->to_hex());
        return false;
    }
    remote_id = pk.value();
    return true;
}

void Conn::set_params(ngtcp2_settings& s, ngtcp2_transport_params& p) {
    const auto& o = core->opts;
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ts();
    // A dial's caller bounds it; a second limit here would race that bound and end the same
    // dial with either of two texts.
    s.handshake_timeout = client ? UINT64_MAX : ns(o.handshake_timeout);
    // The connection window comes out of the endpoint's budget and only the endpoint sizes
    // it: the library's tuning is off, the handshake parameters say 0 and the window is
    // granted as credit once the connection is open. The library sends new credit once it
    // exceeds half the window it knows of, so with 0 any credit goes out, and a window cut
    // below its first size can never stall the peer.
    rx_window = core->take_window(o.conn_window);
    if (rx_window < o.conn_window) core->rx_starved.push_back(weak_from_this());
    s.max_window = 0;
    s.max_stream_window = std::max(o.stream_window, o.max_stream_window);
    // Path size discovery: packets grow from 1200 bytes to what the path carries. A loopback
    // path needs none: its packets are as large as the library, the buffer and the peer's
    // limit allow.
    s.max_tx_udp_payload_size = max_datagram;
    if (max_datagram > kMaxDatagram) {
        s.no_tx_udp_payload_size_shaping = 1;
        s.no_pmtud = 1;
    }
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = o.stream_window;
    p.initial_max_stream_data_bidi_remote = o.stream_window;
    p.initial_max_stream_data_uni = 0;
    p.initial_max_data = 0;
    p.initial_max_streams_bidi = o.max_streams;
    p.initial_max_streams_uni = 0;
    p.max_idle_timeout = ns(o.idle_timeout);
    p.active_connection_id_limit = 4;
}

void Conn::add_cid(const uint8_t* data, size_t len) {
    CidKey k(data, len);
    core->by_cid[k] = shared_from_this();
    cids.push_back(k);
}

Status<std::string> Conn::init_client(const std::string& want_alpn) {
    ngtcp2_cid dcid, scid;
    dcid.datalen = kCidLen;
    scid.datalen = kCidLen;
    randombytes_buf(dcid.data, kCidLen);
    randombytes_buf(scid.data, kCidLen);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    set_params(s, p);
    auto cb = callbacks(true);
    if (int rv = ngtcp2_conn_client_new(&q, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, wiping_mem(), this);
        rv != 0) {
        q = nullptr;
        return err(std::string(ngtcp2_strerror(rv)));
    }
    auto t = tls::Session::client(*core->creds, &ref, want_alpn);
    if (!t.ok()) return err(std::move(t).error());
    tls = std::move(t).value();
    ngtcp2_conn_set_tls_native_handle(q, tls->native());
    ngtcp2_conn_set_keep_alive_timeout(q, ns(core->opts.keep_alive));
    alpn = want_alpn;
    add_cid(scid.data, scid.datalen);
    return Unit{};
}

Status<std::string> Conn::init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid) {
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    randombytes_buf(scid.data, kCidLen);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    set_params(s, p);
    if (odcid) {
        // After a Retry: the address is proved, and the client checks both ids.
        p.original_dcid = *odcid;
        p.retry_scid = hd.dcid;
        p.retry_scid_present = 1;
        s.token = hd.token;
    } else {
        p.original_dcid = hd.dcid;
    }
    p.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, core->reset_secret,
                                                     sizeof core->reset_secret, &scid) != 0)
        return err(std::string("stateless reset token"));
    auto cb = callbacks(false);
    if (int rv = ngtcp2_conn_server_new(&q, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, wiping_mem(), this);
        rv != 0) {
        q = nullptr;
        return err(std::string(ngtcp2_strerror(rv)));
    }
    auto t = tls::Session::server(*core->creds, &ref, core->alpn_list());
    if (!t.ok()) return err(std::move(t).error());
    tls = std::move(t).value();
    ngtcp2_conn_set_tls_native_handle(q, tls->native());
    ngtcp2_conn_set_keep_alive_timeout(q, ns(core->opts.keep_alive));
    add_cid(scid.data, scid.datalen);
    add_cid(hd.dcid.data, hd.dcid.datalen);
    return Unit{};
}

std::shared_ptr<ConnRef> Conn::user_ref() {
    if (auto r = user.lock()) return r;
    auto r = std::make_shared<ConnRef>();
    r->core = core->shared_from_this();
    r->conn = shared_from_this();
    user = r;
    return r;
}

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
    int rv = ngtcp2_conn_read_pkt(q, &p, &pi, data, n, now_ts());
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
    // The buffer offered is always the largest size: the library keeps ordinary packets to the
    // path's size itself and needs the room for its size probes.
    const size_t dest_len = max_datagram;
    size_t pkt_size = std::min(max_datagram, ngtcp2_conn_get_path_max_tx_udp_payload_size(q));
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
                    // The peer asked us to stop (the library answered with a reset); the
                    // stream stays open while the peer still sends, so nothing else would
                    // ever wake a writer waiting for room.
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
        if (nwrite == 0) break;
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
    if (!core->tx_blocked) core->send_batch();
    // The call only sets when the next packet may go; unpaced, the next one may go at once.
    if (paced) ngtcp2_conn_update_pkt_tx_time(q, ts);
    process_events();
    arm_timer();
    // More may be ready than one round sends: come back after pending receives.
    if (capped && !core->tx_blocked) post_flush();
}

void Conn::arm_timer() {
    if (state == State::Gone) return;
    const ngtcp2_tstamp next = (state == State::Closing || state == State::Draining)
                                   ? close_deadline
                                   : (q ? ngtcp2_conn_get_expiry(q) : UINT64_MAX);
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

std::shared_ptr<Stream> Conn::add_stream(int64_t id, bool local) {
    auto s = std::make_shared<Stream>();
    s->id = id;
    s->conn = this;
    s->pool = &core->rx_pool;
    s->local = local;
    streams[id] = s;
    return s;
}

StreamPair Conn::make_pair(const std::shared_ptr<Stream>& s) {
    auto r = std::make_shared<StreamRef>();
    r->conn = user_ref();
    r->s = s;
    return std::make_pair(endpoint::SendStream(r), endpoint::RecvStream(r));
}

void Conn::open_bi(const OpPtr<StreamPair>& op) {
    if (ended) return op->complete(err(*ended));
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(q, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
        park(shared_from_this(), &Conn::open_waiters, op);
        return;
    }
    if (rv != 0) return op->complete(err(conn_error(ConnectionError::Kind::TransportError, 0, ngtcp2_strerror(rv))));
    op->complete(make_pair(add_stream(id, true)));
}

void Conn::accept_bi(const OpPtr<StreamPair>& op) {
    if (!incoming.empty()) {
        auto s = incoming.front();
        incoming.pop_front();
        return op->complete(make_pair(s));
    }
    if (ended) return op->complete(err(*ended));
    park(shared_from_this(), &Conn::accept_waiters, op);
}

void Conn::credit(Stream& s, size_t n) {
    if (!q || n == 0) return;
    if (s.open) ngtcp2_conn_extend_max_stream_offset(q, s.id, n);
    // Returned in batches: the library sends any new connection credit at once (see
    // set_params), and a credit frame per read would cost the peer an acknowledgement each.
    // A batch never exceeds a quarter of the window, so a peer that used all of it always
    // has its credit back once the reader caught up.
    rx_owed += conn_credit(n);
    if (rx_owed > 0 && rx_owed >= std::min<uint64_t>(rx_window / 4, kCreditBatch)) {
        ngtcp2_conn_extend_max_offset(q, rx_owed);
        rx_owed = 0;
    }
}

uint64_t Conn::conn_credit(uint64_t n) {
    auto& k = *core;
    k.feed_starved();
    if (!k.rx_starved.empty()) {
        // Others wait for a window: a connection above its share gives the excess back
        // instead of to its peer.
        uint64_t share = k.fair_window();
        if (rx_window <= share) return n;
        uint64_t cut = std::min<uint64_t>(n, rx_window - share);
        rx_window -= cut;
        k.rx_committed -= cut;
        k.feed_starved();
        return n - cut;
    }
    // A reader that took a whole window's worth keeps up with its peer: double the window
    // while the budget has room (the library's own tuning is off, as it knows no budget).
    rx_read += n;
    const uint64_t cap = std::max(k.opts.conn_window, k.opts.max_conn_window);
    if (rx_read < rx_window || rx_window >= cap) return n;
    rx_read = 0;
    uint64_t more = k.take_window(std::min(std::max<uint64_t>(rx_window, kMinWindowStep), cap - rx_window));
    rx_window += more;
    return n + more;
}

void Conn::release_window() {
    core->rx_committed -= rx_window;
    rx_window = 0;
    core->feed_starved();
}

void Conn::service_reader(Stream& s) {
    if (!s.reader || !s.reader->pending()) {
        s.reader = nullptr;
        return;
    }
    std::optional<ReadResult> out;
    if (s.reader_exact) {
        size_t n = s.take(s.acc, s.want - s.acc.size());
        credit(s, s.owed(n));
        if (s.acc.size() == s.want) {
            out = ReadResult(std::optional<std::string>(std::move(s.acc)));
        } else if (s.recv_error) {
            out = ReadResult(err(*s.recv_error));
        } else if (s.fin_received && s.rbuf_bytes == 0) {
            auto e = stream_error(StreamError::Kind::FinishedEarly);
            e.got = s.acc.size();
            e.want = s.want;
            out = ReadResult(err(e));
        } else if (ended) {
            out = ReadResult(err(lost(*ended)));
        }
    } else {
        if (s.rbuf_bytes > 0) {
            std::string chunk = s.take_chunk(s.want);
            credit(s, s.owed(chunk.size()));
            if (s.reader_ahead) s.fill_ahead();
            out = ReadResult(std::optional<std::string>(std::move(chunk)));
        } else if (s.recv_error) {
            out = ReadResult(err(*s.recv_error));
        } else if (s.fin_received) {
            out = ReadResult(std::optional<std::string>());
        } else if (ended) {
            out = ReadResult(err(lost(*ended)));
        }
    }
    if (!out) return;
    auto op = std::move(s.reader);
    s.reader = nullptr;
    wipe_bytes(s.acc);
    op->complete(std::move(*out));
    if (q) post_flush();  // credit may be due
}

void Conn::mark_ready(const std::shared_ptr<Stream>& s) {
    if (s->ready || !s->has_unsent()) return;
    s->ready = true;
    ready.push_back(s);
}

void Conn::pump_writer(Stream& s) {
    if (!s.writer) return;
    if (!s.writer->pending()) {
        s.writer = nullptr;
        return;
    }
    if (s.send_error) {
        auto op = std::move(s.writer);
        s.writer = nullptr;
        s.pending.reset();
        op->complete(err(*s.send_error));
        return;
    }
    const uint64_t limit = std::max<uint64_t>(core->opts.send_buffer, 1);
    bool added = false;
    while (s.pending_pos < s.pending_size()) {
        uint64_t held = s.write_offset - s.ack_offset;
        if (held >= limit) break;
        size_t n = std::min<size_t>({s.pending_size() - s.pending_pos, static_cast<size_t>(limit - held), kMaxChunk});
        Chunk ch;
        ch.buf = s.pending;
        ch.start = s.pending_pos;
        ch.len = n;
        ch.off = s.write_offset;
        s.chunks.push_back(std::move(ch));
        s.write_offset += n;
        s.pending_pos += n;
        added = true;
    }
    if (added) {
        auto it = streams.find(s.id);
        if (it != streams.end()) mark_ready(it->second);
        post_flush();
    }
    if (s.pending_pos == s.pending_size()) {
        auto op = std::move(s.writer);
        s.writer = nullptr;
        s.pending.reset();
        s.pending_pos = 0;
        if (s.finish_after_write) {
            s.fin_requested = true;
            auto it = streams.find(s.id);
            if (it != streams.end()) mark_ready(it->second);
            post_flush();
        }
        op->complete(Unit{});
    }
}

void Conn::stream_write(const std::shared_ptr<Stream>& s, const OpPtr<WriteResult>& op, std::string bytes) {
    if (s->send_error) return op->complete(err(*s->send_error));
    if (ended) return op->complete(err(lost(*ended)));
    if (s->fin_requested) return op->complete(err(stream_error(StreamError::Kind::Finished)));
    if (s->writer && s->writer->pending()) return op->complete(err(stream_error(StreamError::Kind::Busy)));
    if (bytes.empty()) return op->complete(Unit{});
    s->writer = op;
    s->pending = std::make_shared<const std::string>(std::move(bytes));
    s->pending_pos = 0;
    std::weak_ptr<Stream> ws = s;
    // Bytes already in the send buffer stay sent; the rest is dropped.
    op->on_cancel = [ws] {
        if (auto st = ws.lock()) {
            st->writer = nullptr;
            st->pending.reset();
            st->pending_pos = 0;
            if (st->finish_after_write && st->conn && !st->send_error) {
                st->fin_requested = true;
                auto it = st->conn->streams.find(st->id);
                if (it != st->conn->streams.end()) st->conn->mark_ready(it->second);
                st->conn->post_flush();
            }
        }
    };
    pump_writer(*s);
}

void Conn::stream_finish(const std::shared_ptr<Stream>& s, const OpPtr<WriteResult>& op) {
    if (s->send_error) return op->complete(err(*s->send_error));
    if (ended) return op->complete(err(lost(*ended)));
    if (s->fin_requested) return op->complete(err(stream_error(StreamError::Kind::Finished)));
    if (s->writer && s->writer->pending()) return op->complete(err(stream_error(StreamError::Kind::Busy)));
    s->fin_requested = true;
    mark_ready(s);
    post_flush();
    op->complete(Unit{});
}

void Conn::stream_read(const std::shared_ptr<Stream>& s, const OpPtr<ReadResult>& op, bool exact, size_t n,
                       bool ahead) {
    if (s->reader && s->reader->pending()) return op->complete(err(stream_error(StreamError::Kind::Busy)));
    // What earlier chunk reads took ahead: their credit, if taken since; else read again.
    settle_ahead(*s, true);
    if (exact && n == 0) return op->complete(ReadResult(std::optional<std::string>(std::string())));
    s->reader = op;
    s->reader_exact = exact;
    s->reader_ahead = ahead && !exact;
    s->want = n;
    wipe_bytes(s->acc);
    std::weak_ptr<Stream> ws = s;
    // A cancelled read_exact puts back what it had gathered, so no byte of the stream is lost.
    op->on_cancel = [ws] {
        if (auto st = ws.lock()) {
            if (!st->acc.empty()) {
                // Their credit went back as they were gathered.
                st->put_back(st->acc);
                st->credited_ahead += st->acc.size();
            }
            wipe_bytes(st->acc);
            st->reader = nullptr;
        }
    };
    service_reader(*s);
}

void Conn::stream_reset(const std::shared_ptr<Stream>& s, uint64_t code) {
    if (s->send_error) return;
    auto e = stream_error(StreamError::Kind::LocallyReset);
    e.code = code;
    // Set first: has_unsent() turns false, so the flush pulls no more of its bytes, and the
    // waiting writer fails below instead of waiting for room that acks would never free.
    s->send_error = e;
    pump_writer(*s);
    if (!q || !s->open || ended) return;
    // RESET_STREAM: the library drops what it holds unacknowledged and never resends it, and
    // the peer's reader learns of the end now instead of when the connection closes. The
    // chunks stay until the stream's close callback, as for any other end of the stream.
    ngtcp2_conn_shutdown_stream_write(q, s->id, code);
    post_flush();
}

void Conn::send_half_dropped(const std::shared_ptr<Stream>& s) {
    if (s->fin_requested || s->send_error || !s->open || ended) return;
    if (s->writer && s->writer->pending()) {
        // A write still runs without its handle: finish after its last byte.
        s->finish_after_write = true;
        return;
    }
    s->fin_requested = true;
    mark_ready(s);
    post_flush();
}

void Conn::settle_ahead(Stream& s, bool recall) {
    // No credit once the transport is gone (closed, or closed and forgotten).
    if (size_t due = s.settle_ahead(recall); due > 0 && q && !ended) {
        credit(s, due);
        post_flush();
    }
}

void Conn::recv_half_dropped(const std::shared_ptr<Stream>& s) {
    // Blocks taken ahead and not read are unread bytes like the others.
    settle_ahead(*s, true);
    if (s->read_stopped || (s->fin_received && s->rbuf_bytes == 0)) return;
    if (s->recv_error) {
        // Reset or stopped: nothing more comes, but bytes that came before it may wait unread.
        s->read_stopped = true;
        size_t unread = s->unread_owed();
        s->drop_all();
        if (q && !ended && unread > 0) {
            credit(*s, unread);
            post_flush();
        }
        return;
    }
    s->read_stopped = true;
    size_t unread = s->unread_owed();
    s->drop_all();
    if (!q || !s->open || ended) return;
    credit(*s, unread);
    if (!s->fin_received) ngtcp2_conn_shutdown_stream_read(q, s->id, 0);
    post_flush();
}

}  // namespace quic
