// The endpoint's socket and what it routes: segmented sends and their back-pressure, batched
// (receive-offloaded) reads handed to connections by connection id, new connections with
// their admission rules (Retry, per-source limits), dialing, the accept queues, the receive
// budget shared by all connections, and shutting the endpoint down.
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <system_error>

#include <fmt/format.h>
#include <sodium.h>

#include "common/threads.hpp"
#include "endpoint/quic_core.hpp"

namespace quic {

// ---- the socket ----

Status<std::string> Core::open(const udp::endpoint& ep) {
    asio::error_code ec;
    sock.open(ep.protocol(), ec);
    if (ec) return err(ec.message());
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    if (ep.address().is_v6()) sock.set_option(asio::ip::v6_only(true), ec);
    // Sends and the batch reads never wait: a full send buffer keeps the batch until it drains.
    sock.non_blocking(true, ec);
    const int fd = sock.native_handle();
    int one = 1;
    gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
    // Don't fragment: path size discovery needs its probes to fail whole.
    if (ep.address().is_v6()) {
        int v = IPV6_PMTUDISC_DO;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof v);
    } else {
        int v = IP_PMTUDISC_DO;
        ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
    }
    // Hear the ICMP answers to datagrams sent ("port unreachable" above all): without them a
    // dial to a closed port could only time out. They wait in the socket's error queue.
    if (ep.address().is_v6())
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one);
    else
        ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
    // Room for a burst of full-window data between two runs of the endpoint thread.
    sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    sock.bind(ep, ec);
    if (ec) return err(ec.message());
    local = sock.local_endpoint(ec);
    if (ec) return err(ec.message());
    std::memcpy(&local_sa, local.data(), local.size());
    local_salen = local.size();
    randombytes_buf(reset_secret, sizeof reset_secret);
    randombytes_buf(token_secret, sizeof token_secret);
    return Unit{};
}

Status<std::string> Core::start() {
    keep.emplace(ioc.get_executor());
    // The thread before the first wait: a core that cannot run is left with nothing pending.
    auto t = threads::start("endpoint", [core = shared_from_this()] {
        try {
            core->ioc.run();
        } catch (const std::exception& e) {
            fatal(std::string("endpoint thread: ") + e.what());
        }
    });
    if (!t.ok()) {
        keep.reset();
        return err(t.error().message);
    }
    thread = std::move(t).value();
    start_receive();
    return Unit{};
}

std::vector<TransportAddr> Core::interface_addrs() const {
    std::vector<TransportAddr> out;
    if (!local.address().is_unspecified()) {
        out.push_back(TransportAddr::ip(format_sock_addr(to_sock_addr(local))));
        return out;
    }
    struct ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) != 0) return out;
    for (auto* i = ifs; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
        int fam = i->ifa_addr->sa_family;
        if (fam != (local.address().is_v6() ? AF_INET6 : AF_INET)) continue;
        asio::ip::udp::endpoint ep;
        size_t len = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        std::memcpy(ep.data(), i->ifa_addr, len);
        ep.resize(len);
        ep.port(local.port());
        out.push_back(TransportAddr::ip(format_sock_addr(to_sock_addr(ep))));
    }
    freeifaddrs(ifs);
    return out;
}

void Core::send(const uint8_t* data, size_t n, const udp::endpoint& to) {
    // A lone packet (a close, a Retry): after what is batched, and lost when the socket is
    // full, which its sender recovers from.
    if (tx_blocked || ((tx.count || !spill.empty()) && !send_batch())) {
        ++send_dropped;
        return;
    }
    asio::error_code ec;
    sock.send_to(asio::buffer(data, n), to, 0, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::no_buffer_space) {
        // Most likely the error an ICMP answer to an earlier datagram left pending, which
        // took this send's place: once more.
        post_read_errors();
        sock.send_to(asio::buffer(data, n), to, 0, ec);
    }
    if (ec == asio::error::would_block || ec == asio::error::no_buffer_space) ++send_dropped;
}

void Core::queue_packet(size_t n, const udp::endpoint& to) {
    if (tx.count > 0 && (!gso || !(to == tx.to) || n > tx.seg)) {
        // It cannot join the batch: send the batch, then start the next with this packet.
        uint8_t one[kLoopbackDatagram];
        std::memcpy(one, tx.buf.data() + tx.len, n);
        if (!send_batch()) {
            // The socket is full: the packet waits behind the batch (nothing more is written
            // until both went out).
            spill.assign(one, one + n);
            spill_to = to;
            return;
        }
        std::memcpy(tx.buf.data(), one, n);
    }
    if (tx.count == 0) {
        tx.to = to;
        tx.seg = n;
    }
    tx.len += n;
    tx.count++;
    // A shorter packet can only end a batch, and a batch that could not take one more packet
    // of its size goes now.
    if (n < tx.seg || tx.count == kMaxSegments || tx.len + tx.seg > kMaxSendBytes) send_batch();
}

bool Core::send_batch() {
    const int fd = sock.native_handle();
    bool retried = false;
    for (;;) {
    if (tx.sent == tx.len) {
        tx.len = tx.seg = tx.count = tx.sent = 0;
        if (spill.empty()) return true;
        // The packet that waited behind the batch goes next, alone.
        std::memcpy(tx.buf.data(), spill.data(), spill.size());
        tx.len = tx.seg = spill.size();
        tx.count = 1;
        tx.to = spill_to;
        spill.clear();
    }
        const size_t left = tx.len - tx.sent;
        const bool segmented = gso && left > tx.seg;
        const size_t want = segmented ? left : std::min(left, tx.seg);
        iovec iov{tx.buf.data() + tx.sent, want};
        msghdr mh{};
        mh.msg_name = tx.to.data();
        mh.msg_namelen = static_cast<socklen_t>(tx.to.size());
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
        if (segmented) {
            mh.msg_control = ctrl;
            mh.msg_controllen = sizeof ctrl;
            cmsghdr* c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const auto seg = static_cast<uint16_t>(tx.seg);
            std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        }
        ssize_t r = -1;
        if (opts.send_full_every >= 2 && ++send_attempts % opts.send_full_every == 0)
            errno = EAGAIN;
        else
            r = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (r >= 0) {
            tx.sent += want;
            retried = false;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            // Kept, not dropped: a full buffer under a burst would otherwise lose a whole
            // batch at once, and with it the congestion window.
            tx_blocked = true;
            ++send_blocked;
            wait_writable();
            return false;
        }
        if (segmented && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
            gso = false;  // no segmentation here: one datagram per send from now on
            continue;
        }
        // An ICMP answer to an earlier datagram leaves its error pending on the socket, and the
        // next send fails with it in its place, to whichever peer: that send is tried once more.
        if (!retried) {
            retried = true;
            post_read_errors();
            continue;
        }
        // An unreachable peer or a path-size probe too large for the path: lost, as on the
        // wire.
        retried = false;
        tx.sent += want;
    }
}

void Core::wait_writable() {
    auto self = shared_from_this();
    sock.async_wait(udp::socket::wait_write, [self](const asio::error_code& ec) {
        if (ec || self->torn_down) return;
        self->tx_blocked = false;
        if (!self->send_batch()) return;
        auto waiting = std::move(self->tx_waiters);
        self->tx_waiters.clear();
        for (auto& w : waiting)
            if (auto c = w.lock()) c->flush();
    });
}

void Core::feed_starved() {
    while (!rx_starved.empty()) {
        auto c = rx_starved.front().lock();
        if (!c || !c->q || c->state == Conn::State::Gone || c->ended) {
            rx_starved.pop_front();
            continue;
        }
        const uint64_t target = std::min(opts.conn_window, fair_window());
        if (c->rx_window < target) {
            uint64_t more = take_window(target - c->rx_window);
            c->rx_window += more;
            // A connection still in its handshake is granted its whole window as it opens.
            if (more > 0 && c->state == Conn::State::Open) {
                ngtcp2_conn_extend_max_offset(c->q, more);
                c->post_flush();
            }
        }
        if (c->rx_window < target) return;  // the budget ran out
        rx_starved.pop_front();
    }
}

void Core::start_receive() {
    auto self = shared_from_this();
    sock.async_wait(udp::socket::wait_read, [self](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted || self->torn_down) return;
        if (!ec) self->read_batch();
        self->start_receive();
    });
}

namespace {

// A receive's header: the sender's (or the destination's) address, one buffer, control room.
msghdr recv_header(sockaddr_storage& name, iovec& iov, char* ctrl, size_t ctrl_len) {
    msghdr mh{};
    mh.msg_name = &name;
    mh.msg_namelen = sizeof name;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctrl;
    mh.msg_controllen = ctrl_len;
    return mh;
}

}  // namespace

// Takes what is queued before answering: one flush (and one ACK) per batch instead of one per
// datagram. With receive offload one read brings a run of equal datagrams from one sender.
void Core::read_batch() {
    const int fd = sock.native_handle();
    for (int i = 0; i < kReadsPerBatch && !torn_down; ++i) {
        sockaddr_storage from{};
        iovec iov{rbuf.data(), rbuf.size()};
        alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))];
        msghdr mh = recv_header(from, iov, ctrl, sizeof ctrl);
        ssize_t n = ::recvmsg(fd, &mh, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Woken with nothing to read: what woke it may be the error queue alone.
                if (i == 0) read_errors();
                break;
            }
            // The error an ICMP answer left pending took this read's place.
            read_errors();
            continue;
        }
        size_t seg = static_cast<size_t>(n);
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int g = 0;
                std::memcpy(&g, CMSG_DATA(c), sizeof g);
                if (g > 0) seg = static_cast<size_t>(g);
            }
        }
        if (mh.msg_namelen > rfrom.capacity()) continue;
        std::memcpy(rfrom.data(), &from, mh.msg_namelen);
        rfrom.resize(mh.msg_namelen);
        for (size_t off = 0; off < static_cast<size_t>(n) && !torn_down; off += seg)
            on_datagram(rbuf.data() + off, std::min(seg, static_cast<size_t>(n) - off));
    }
    auto batch = std::move(dirty);
    dirty.clear();
    for (auto& c : batch) {
        c->dirty = false;
        c->flush();
    }
}

void Core::read_errors() {
    errors_posted = false;
    const int fd = sock.native_handle();
    // Bounded: entries left over keep the socket's error set, so the next read comes back here.
    for (int i = 0; i < 4 * kReadsPerBatch && !torn_down; ++i) {
        sockaddr_storage to{};
        uint8_t byte;
        iovec iov{&byte, sizeof byte};  // the datagram that met the error: not needed
        alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in6))];
        msghdr mh = recv_header(to, iov, ctrl, sizeof ctrl);
        if (::recvmsg(fd, &mh, MSG_ERRQUEUE) < 0) {
            if (errno == EINTR) continue;
            return;  // empty
        }
        // The name is the datagram's destination.
        if (mh.msg_namelen == 0 || mh.msg_namelen > rfrom.capacity()) continue;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
            const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
            if (!v4 && !v6) continue;
            sock_extended_err ee;
            std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
            // Only what a peer's host or the network answered, and only errors that say the
            // address is not there; "too big" and the like are the path size discovery's.
            if (ee.ee_origin != SO_EE_ORIGIN_ICMP && ee.ee_origin != SO_EE_ORIGIN_ICMP6) continue;
            if (ee.ee_errno != ECONNREFUSED && ee.ee_errno != EHOSTUNREACH && ee.ee_errno != ENETUNREACH) continue;
            udp::endpoint dest;
            std::memcpy(dest.data(), &to, mh.msg_namelen);
            dest.resize(mh.msg_namelen);
            unreachable(dest, static_cast<int>(ee.ee_errno));
        }
    }
}

void Core::post_read_errors() {
    if (errors_posted) return;
    errors_posted = true;
    asio::post(ioc, [self = shared_from_this()] {
        if (!self->torn_down) self->read_errors();
    });
}

void Core::unreachable(const udp::endpoint& to, int error) {
    // An established connection is not ended by one stray answer (it may be forged, or
    // about a path it has since left): it has its idle time-out. A dial has nothing yet.
    std::vector<std::shared_ptr<Conn>> dialing;
    for (const auto& c : conns)
        if (c->client && c->state == Conn::State::Handshaking && c->remote == to) dialing.push_back(c);
    if (dialing.empty()) return;
    const std::string why =
        fmt::format("{} unreachable: {}", format_sock_addr(to_sock_addr(to)), std::generic_category().message(error));
    for (auto& c : dialing) {
        c->reject_reason = why;
        c->destroy(conn_error(ConnectionError::Kind::TransportError, 0, why));
    }
}

void Core::on_datagram(const uint8_t* data, size_t n) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen) != 0) return;  // not QUIC, or a version we lack
    if (auto it = by_cid.find(CidKey(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
        auto c = it->second;
        c->on_packet(data, n, rfrom);
        return;
    }
    if (!(data[0] & 0x80)) return;  // a short packet of no connection of ours
    accept_new(data, n);
}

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

namespace {

// One dial of a peer with several addresses, on the endpoint thread: attempts start one
// after another, each `attempt_delay` after the one before or at once when one fails; the
// first to complete its handshake is the dial's connection and the others are closed.
struct Dial : std::enable_shared_from_this<Dial> {
    Core* core;
    OpPtr<ConnectResult> op;
    tls::Key32 expected;
    std::string alpn;
    std::vector<udp::endpoint> targets;
    // Per address (the tried ones first, in order): why it failed, empty while it runs.
    std::vector<std::string> causes;
    std::vector<std::string> skipped;  // addresses of the other family, with why
    std::vector<OpPtr<ConnectResult>> attempts;
    size_t failed = 0;
    bool done = false;
    asio::steady_timer next_timer;

    Dial(Core* c, OpPtr<ConnectResult> o) : core(c), op(std::move(o)), next_timer(c->ioc) {}

    // Routes an attempt's outcome back to the dial, outside whatever connection code ends the
    // attempt (a new attempt or a close may not run inside another connection's callback).
    struct Sink final : Op<ConnectResult>::Sink {
        std::shared_ptr<Dial> dial;
        size_t index;
        Sink(std::shared_ptr<Dial> d, size_t i) : dial(std::move(d)), index(i) {}
        void deliver(ConnectResult r) override {
            asio::post(dial->core->ioc, [d = dial, i = index, r = std::move(r)]() mutable { d->settled(i, std::move(r)); });
        }
    };

    void start_next() {
        next_timer.cancel();
        if (done || attempts.size() >= targets.size()) return;
        const size_t i = attempts.size();
        auto a = std::make_shared<Op<ConnectResult>>();
        a->cancelled = [] { return ConnectResult(err(EndpointError::connect("cancelled"))); };
        a->sink = std::make_unique<Sink>(shared_from_this(), i);
        attempts.push_back(a);
        core->attempt(a, targets[i], expected, alpn);
        if (done) return;
        if (attempts.size() < targets.size()) {
            next_timer.expires_after(core->opts.attempt_delay);
            next_timer.async_wait([w = weak_from_this()](const asio::error_code& ec) {
                if (auto d = w.lock(); d && !ec) d->start_next();
            });
        }
    }

    void settled(size_t i, ConnectResult r) {
        if (done) return;  // a late winner is dropped here, which closes it
        if (r.ok()) {
            finish(std::move(r));
            return;
        }
        causes[i] = r.error().text;
        failed++;
        if (core->torn_down) {
            finish(std::move(r));
            return;
        }
        if (failed == targets.size()) {
            finish(err(EndpointError::connect(all_failed())));
            return;
        }
        start_next();  // a failed attempt does not wait out the delay
    }

    // With one address its own cause; with several, the cause of each, each naming its address.
    std::string all_failed() const {
        if (targets.size() == 1 && skipped.empty()) return causes[0];
        std::string out = "every address failed:";
        const char* sep = " ";
        for (size_t i = 0; i < targets.size(); ++i) {
            const std::string a = format_sock_addr(to_sock_addr(targets[i]));
            out += sep;
            if (causes[i].rfind(a, 0) != 0) out += a + ": ";
            out += causes[i];
            sep = "; ";
        }
        for (const auto& s : skipped) {
            out += sep;
            out += s;
        }
        return out;
    }

    // Ends the dial: no attempt starts any more, and every one still running is cancelled
    // (which drops its half-made connection).
    void stop() {
        done = true;
        next_timer.cancel();
        for (auto& a : attempts) a->cancel();
        attempts.clear();
    }

    void finish(ConnectResult r) {
        stop();
        op->complete(std::move(r));
    }
};

}  // namespace

void Core::attempt(const OpPtr<ConnectResult>& op, const udp::endpoint& target, const tls::Key32& expected,
                   const std::string& alpn) {
    auto fail = [&](std::string text) { op->complete(err(EndpointError::connect(std::move(text)))); };
    if (torn_down) return fail("endpoint closed");
    if (conns.size() >= kMaxConns) return fail("too many connections");
    auto c = std::make_shared<Conn>(this, true, target);
    c->expected = expected;
    if (auto r = c->init_client(alpn); !r.ok()) {
        for (auto& key : c->cids) by_cid.erase(key);
        c->release_window();
        return fail(r.error());
    }
    conns.insert(c);
    nconns.fetch_add(1, std::memory_order_relaxed);
    c->connect_op = op;
    std::weak_ptr<Conn> w = c;
    // A cancelled attempt leaves nothing: the half-made connection goes at once.
    op->on_cancel = [w] {
        if (auto conn = w.lock()) {
            conn->connect_op = nullptr;
            if (conn->state == Conn::State::Handshaking) {
                conn->close_app(0, "", ConnectionError::Kind::Cancelled);
                conn->destroy();
            }
        }
    };
    c->flush();
}

void Core::connect(const OpPtr<ConnectResult>& op, EndpointAddr addr, std::string alpn) {
    auto fail = [&](std::string text) { op->complete(err(EndpointError::connect(std::move(text)))); };
    if (alpn.empty() || alpn.size() > 255) return fail("invalid protocol label");
    std::string id_hex = addr.id.to_hex();
    bool any_ip = std::any_of(addr.addrs.begin(), addr.addrs.end(),
                              [](const TransportAddr& a) { return a.kind == TransportAddr::Kind::Ip; });
    if (!any_ip) {
        endpoint::Resolver r;
        {
            std::lock_guard<std::mutex> l(cfg_mu);
            r = resolver;
        }
        if (r) {
            for (auto& a : r(addr.id)) addr.addrs.push_back(std::move(a));
        } else if (addr.addrs.empty()) {
            return fail(fmt::format("no address known for {} and no resolver", id_hex));
        }
    }
    auto dial = std::make_shared<Dial>(this, op);
    bool relay_only = !addr.addrs.empty();
    // Whether any IP address parsed: when none did, the error says so, not the family.
    bool any_parsed = false;
    for (const auto& a : addr.addrs) {
        if (a.kind != TransportAddr::Kind::Ip) continue;
        relay_only = false;
        auto sa = parse_sock_addr(a.text);
        if (!sa) continue;
        any_parsed = true;
        if (sa->v6 != local.address().is_v6()) {
            dial->skipped.push_back(a.text + ": not of this socket's address family");
            continue;
        }
        auto t = to_udp(*sa);
        if (std::find(dial->targets.begin(), dial->targets.end(), t) == dial->targets.end()) dial->targets.push_back(t);
    }
    if (dial->targets.empty()) {
        if (relay_only)
            return fail(fmt::format("no dialable address for {}: relay and custom addresses are not supported here",
                                    id_hex));
        if (addr.addrs.empty()) return fail(fmt::format("no address found for {}", id_hex));
        if (!any_parsed)
            return fail(fmt::format("no address of {} could be parsed as an IP socket address", id_hex));
        return fail(fmt::format("no address of {} is reachable from this socket's address family", id_hex));
    }
    dial->expected = addr.id.to_bytes();
    dial->alpn = std::move(alpn);
    dial->causes.resize(dial->targets.size());
    // Cancelling the dial cancels every attempt still running.
    std::weak_ptr<Dial> wd = dial;
    op->on_cancel = [wd] {
        if (auto d = wd.lock()) d->stop();
    };
    dial->start_next();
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

void Core::teardown() {
    torn_down = true;
    auto all = conns;
    for (auto& c : all) {
        c->close_app(0, "endpoint closed", ConnectionError::Kind::EndpointClosed);
        c->destroy();
    }
    for (auto& [alpn, q] : accepts) {
        for (auto& op : q.waiters) op->complete(err(conn_error(ConnectionError::Kind::EndpointClosed)));
        q.waiters.clear();
        q.ready.clear();
    }
    by_cid.clear();
    asio::error_code ec;
    sock.close(ec);
}

void Core::shutdown() {
    {
        std::lock_guard<std::mutex> l(run_mu);
        if (!running) return;
        running = false;
        auto self = shared_from_this();
        asio::post(ioc, [self] { self->teardown(); });
    }
    keep.reset();
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

}  // namespace quic
