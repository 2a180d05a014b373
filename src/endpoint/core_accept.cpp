// New inbound connections and their admission rules (Retry, per-source and per-prefix
// limits, the handshakes at once), and the accept queues with their backlog.
#include <algorithm>

#include <sodium.h>

#include "endpoint/conn.hpp"
#include "endpoint/core.hpp"

namespace quic {

// An Initial costs its sender one datagram and this endpoint a connection with TLS state
// until the handshake ends or times out. While few handshakes run and its source and prefix
// are within their rate (`fresh_limit`), an Initial is taken as it comes; otherwise an
// Initial without a token is answered with a Retry, which holds no state and which only a
// sender at its claimed address can answer, and an Initial whose token proves its address is
// taken while its source has fewer than `handshakes_per_source` such handshakes running and
// its source and prefix are within their rate of proved connections (`proved_limit`); past
// either it is dropped, and the client's next copy of it may find room. A source that has not
// proved its address is never refused for its own sake, only asked to prove it: a forged
// address would otherwise use up its owner's share. All of it is decided before any state or
// cryptography of a handshake.
void Core::accept_new(const uint8_t* data, size_t n) {
    if (conns.size() >= kMaxConns) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, n) != 0) return;
    std::optional<ngtcp2_cid> odcid;
    if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        ngtcp2_cid o;
        if (ngtcp2_crypto_verify_retry_token(&o, hd.token.base, hd.token.len, token_secret, sizeof token_secret,
                                             hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(rfrom.data()),
                                             static_cast<ngtcp2_socklen>(rfrom.size()), &hd.dcid, kRetryTokenTimeout,
                                             now_ts()) != 0)
            return;  // forged, stale or for another address
        odcid = o;
    }
    SockAddr source = to_sock_addr(rfrom);
    source.port = 0;
    if (!odcid) {
        if (handshaking >= opts.retry_threshold || !fresh_limit.take(source, now_ts())) return send_retry(hd);
    } else if (auto hs = hs_by_source.find(source); hs != hs_by_source.end() && hs->second >= opts.handshakes_per_source) {
        return;
    }
    if (handshaking >= kMaxHandshaking) return;
    if (odcid && !proved_limit.take(source, now_ts())) return;
    auto c = std::make_shared<Conn>(this, false, rfrom);
    if (!c->init_server(hd, odcid ? &*odcid : nullptr).ok()) {
        for (auto& key : c->cids) by_cid.erase(key);
        c->release_window();
        return;
    }
    conns.insert(c);
    nconns.fetch_add(1, std::memory_order_relaxed);
    c->hs_counted = true;
    c->source = source;
    handshaking++;
    if (odcid) {
        c->hs_source = source;
        hs_by_source[source]++;
    }
    c->on_packet(data, n, rfrom);
}

void Core::send_retry(const ngtcp2_pkt_hd& hd) {
    if (hd.type != NGTCP2_PKT_INITIAL) return;
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    randombytes_buf(scid.data, kCidLen);
    uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    auto tl = ngtcp2_crypto_generate_retry_token(token, token_secret, sizeof token_secret, hd.version,
                                                 reinterpret_cast<const ngtcp2_sockaddr*>(rfrom.data()),
                                                 static_cast<ngtcp2_socklen>(rfrom.size()), &scid, &hd.dcid, now_ts());
    if (tl < 0) return;
    uint8_t pkt[512];
    auto n = ngtcp2_crypto_write_retry(pkt, sizeof pkt, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                       static_cast<size_t>(tl));
    if (n > 0) send(pkt, static_cast<size_t>(n), rfrom);
}

// A client that offered a version this endpoint lacks learns which it has, so it can try
// again with that. Only a datagram large enough to begin a connection is answered (a smaller
// one may be anything), and the answer is always smaller than it. Like a Retry it costs no
// state, and it is counted in the same per-source and per-prefix buckets as first Initials:
// a forged source can make it answer a third party only as often as those allow.
void Core::send_version_negotiation(const ngtcp2_version_cid& vc, size_t n) {
    if (n < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
    SockAddr source = to_sock_addr(rfrom);
    source.port = 0;
    if (!fresh_limit.take(source, now_ts())) return;
    uint8_t unused;
    randombytes_buf(&unused, sizeof unused);
    const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    // Room for the longest ids a long header can carry.
    uint8_t pkt[1 + 4 + 2 * (1 + 255) + sizeof versions];
    auto w = ngtcp2_pkt_write_version_negotiation(pkt, sizeof pkt, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                  versions, std::size(versions));
    if (w > 0) send(pkt, static_cast<size_t>(w), rfrom);
}

void Core::hs_leave(Conn& c) {
    if (!c.hs_counted) return;
    c.hs_counted = false;
    handshaking--;
    if (c.hs_source) {
        auto it = hs_by_source.find(*c.hs_source);
        if (it != hs_by_source.end() && --it->second == 0) hs_by_source.erase(it);
        c.hs_source.reset();
    }
}

void Core::accept(const OpPtr<AcceptResult>& op, const std::string& alpn) {
    auto& q = accepts[alpn];
    while (!q.ready.empty()) {
        auto c = q.ready.front();
        q.ready.pop_front();
        if (c->state != Conn::State::Open) continue;
        return op->complete(endpoint::Connection(c->user_ref()));
    }
    if (torn_down) return op->complete(err(conn_error(ConnectionError::Kind::EndpointClosed)));
    q.waiters.push_back(op);
    std::weak_ptr<Core> wc = shared_from_this();
    std::weak_ptr<Op<AcceptResult>> wo = op;
    op->on_cancel = [wc, wo, alpn] {
        auto c = wc.lock();
        auto o = wo.lock();
        if (!c || !o) return;
        auto& w = c->accepts[alpn].waiters;
        w.erase(std::remove(w.begin(), w.end(), o), w.end());
    };
}

void Core::deliver_incoming(const std::shared_ptr<Conn>& c) {
    auto& q = accepts[c->alpn];
    while (!q.waiters.empty()) {
        auto op = q.waiters.front();
        q.waiters.pop_front();
        if (!op->pending()) continue;
        return op->complete(endpoint::Connection(c->user_ref()));
    }
    if (q.ready.size() >= opts.accept_backlog) {
        auto gives_way = backlog_gives_way(q.ready, c);
        if (gives_way == q.ready.end()) {
            c->close_app(0, "accept backlog full", ConnectionError::Kind::LocallyClosed);
            return;
        }
        auto old = *gives_way;
        q.ready.erase(gives_way);
        old->close_app(0, "accept backlog full", ConnectionError::Kind::LocallyClosed);
    }
    q.ready.push_back(c);
}

// The backlog is a share, as the handshakes are: when it is full, the prefix holding the most
// of it gives way, and in that prefix the source holding the most, its oldest connection
// first. A newcomer whose own prefix holds the most is refused instead, so one party that
// fills the backlog keeps out only itself, and a newcomer from elsewhere still gets in.
std::deque<std::shared_ptr<Conn>>::iterator Core::backlog_gives_way(std::deque<std::shared_ptr<Conn>>& ready,
                                                                    const std::shared_ptr<Conn>& newcomer) {
    std::map<SockAddr, size_t> by_prefix, by_source;
    for (const auto& r : ready) {
        by_prefix[prefix_of(r->source)]++;
        by_source[r->source]++;
    }
    const SockAddr own = prefix_of(newcomer->source);
    const size_t own_count = by_prefix[own] + 1;
    auto most = ready.end();
    size_t most_prefix = 0, most_source = 0;
    for (auto it = ready.begin(); it != ready.end(); ++it) {
        const size_t p = by_prefix[prefix_of((*it)->source)], s = by_source[(*it)->source];
        // Oldest first, so a tie keeps the one found first.
        if (p > most_prefix || (p == most_prefix && s > most_source)) {
            most = it;
            most_prefix = p;
            most_source = s;
        }
    }
    if (most == ready.end() || own_count >= most_prefix) return ready.end();
    return most;
}

void Core::forget_incoming(const std::shared_ptr<Conn>& c) {
    if (c->client) return;
    auto it = accepts.find(c->alpn);
    if (it == accepts.end()) return;
    auto& r = it->second.ready;
    r.erase(std::remove(r.begin(), r.end(), c), r.end());
}

}  // namespace quic
