// The endpoint's socket set up and started, its addresses, the receive budget shared by all
// connections, and shutting the endpoint down.
#include "endpoint/core.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstring>

#include <sodium.h>

#include "common/threads.hpp"
#include "endpoint/conn.hpp"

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
