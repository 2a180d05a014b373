// The endpoint's sends: lone packets, the batch of packets written by the connections (one
// segmented send where the kernel allows it), and waiting for a full socket to drain.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "endpoint/conn.hpp"
#include "endpoint/core.hpp"

namespace quic {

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

}  // namespace quic
