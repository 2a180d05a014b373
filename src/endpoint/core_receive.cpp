// The endpoint's reads: batched (receive-offloaded) reads handed to connections by
// connection id, and the socket's error queue, whose ICMP answers end the dials to an
// unreachable address.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <time.h>
// After <time.h>: its error records hold time stamps.
#include <linux/errqueue.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "endpoint/conn.hpp"
#include "endpoint/core.hpp"

namespace quic {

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
    if (int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen); rv != 0) {
        if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) send_version_negotiation(vc, n);
        return;  // not QUIC, or a version we lack
    }
    if (auto it = by_cid.find(CidKey(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
        auto c = it->second;
        c->on_packet(data, n, rfrom);
        return;
    }
    if (!(data[0] & 0x80)) return;  // a short packet of no connection of ours
    accept_new(data, n);
}

}  // namespace quic
