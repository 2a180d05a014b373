// Setting up a QUIC connection: its path, the peer check of the handshake, the settings and
// transport parameters of its handshake, its ngtcp2 and TLS state for either side, its ids,
// and the handle a user holds. Endpoint thread only.
#include "endpoint/conn.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "endpoint/conn_callbacks.hpp"
#include "endpoint/core.hpp"
#include "endpoint/quic_mem.hpp"

namespace quic {

Conn::Conn(Core* c, bool is_client, const udp::endpoint& peer)
    : core(c), client(is_client), remote(peer), timer(c->ioc), path_snapshot(peer), path_seen(peer) {
    ref.get_conn = get_conn;
    ref.user_data = static_cast<tls::PeerCheck*>(this);
    if (c->opts.large_loopback_datagrams && peer.address().is_loopback()) {
        max_datagram = kLoopbackDatagram;
        own_pmtud = true;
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
    // Path size discovery: packets grow from 1200 bytes to what the path carries, probed by
    // the library, or on a loopback path by the endpoint (see `own_pmtud`): the library then
    // keeps each packet to the buffer it is given, the peer's limit and this one.
    s.max_tx_udp_payload_size = max_datagram;
    ngtcp2_transport_params_default(&p);
    if (own_pmtud) {
        s.no_tx_udp_payload_size_shaping = 1;
        s.no_pmtud = 1;
        // The probes are DATAGRAM frames, which a peer takes only when it says so; so does
        // this side, for the peer's probes.
        p.max_datagram_frame_size = kLoopbackDatagram;
    }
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

}  // namespace quic
