// Path size probes of a loopback connection: the datagram size a write may fill, and the
// probes that raise it. The library's own discovery goes no higher than an Ethernet path
// carries, so a loopback connection probes its large size itself, with a DATAGRAM frame that
// fills the packet, and uses a size only once the peer acknowledged a probe of it. Endpoint
// thread only.
#include <algorithm>
#include <array>
#include <iterator>

#include <ngtcp2/ngtcp2.h>

#include "endpoint/conn.hpp"
#include "endpoint/core.hpp"

namespace quic {

size_t Conn::datagram_size() const {
    if (!confirmed()) return NGTCP2_MAX_UDP_PAYLOAD_SIZE;
    if (own_pmtud) return tx_size;
    return std::min(max_datagram, ngtcp2_conn_get_path_max_tx_udp_payload_size(q));
}

bool Conn::write_probe(ngtcp2_path_storage& ps, ngtcp2_tstamp ts) {
    if (!own_pmtud || !confirmed() || probe_id != 0 || probe_step >= std::size(kProbeSizes)) return true;
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(q);
    // Room in a probe for the packet's header and tag, the frame's own header, and an ACK
    // frame the library may put first.
    constexpr size_t kOverhead = 64;
    size_t size = 0;
    for (; probe_step < std::size(kProbeSizes); ++probe_step, probe_losses = 0) {
        size = kProbeSizes[probe_step];
        if (rp) {
            size = std::min<uint64_t>(size, rp->max_udp_payload_size);
            size = std::min<uint64_t>(size, rp->max_datagram_frame_size + kOverhead);
        }
        // A step the peer's limits cut to a size already lost is skipped.
        if (size > tx_size && size > kOverhead && size < probe_failed) break;
    }
    if (probe_step >= std::size(kProbeSizes)) return true;
    // The frame's bytes are never read by the peer.
    static const std::array<uint8_t, kLoopbackDatagram> zeros{};
    ngtcp2_vec data{const_cast<uint8_t*>(zeros.data()), size - kOverhead};
    ngtcp2_pkt_info pi{};
    int accepted = 0;
    const uint64_t id = ++probe_seq;
    auto n = ngtcp2_conn_writev_datagram(q, &ps.path, &pi, core->tx.buf.data() + core->tx.len, size, &accepted,
                                         NGTCP2_WRITE_DATAGRAM_FLAG_NONE, id, &data, 1, ts);
    if (n < 0) {
        if (ngtcp2_err_is_fatal(static_cast<int>(n))) {
            ngtcp2_connection_close_error cc;
            ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(n), nullptr, 0);
            close_with(cc, conn_error(ConnectionError::Kind::TransportError, cc.error_code,
                                      ngtcp2_strerror(static_cast<int>(n))));
            return false;
        }
        probe_step = std::size(kProbeSizes);  // the peer takes no DATAGRAM frames: no probing
        return true;
    }
    // Nothing written (the congestion window is full), or a packet of other frames only: the
    // probe goes with a later flush.
    if (n == 0) return true;
    if (accepted) {
        probe_id = id;
        probe_size = size;
        probe_len = static_cast<size_t>(n);
        // The library may never report a probe lost (it does not for a packet whose frames it
        // took into a loss probe of its own): one unanswered by then counts as lost.
        probe_deadline = ts + 3 * ngtcp2_conn_get_pto(q);
    }
    core->queue_packet(static_cast<size_t>(n), from_ngtcp2(ps.path.remote));
    return true;
}

void Conn::on_probe_acked(uint64_t id) {
    if (id != probe_id) return;  // one declared lost before: probed again since
    probe_id = 0;
    probe_deadline = UINT64_MAX;
    tx_size = std::max(tx_size, probe_len);
    // The sizes are probed largest first: the first one acknowledged is the path's.
    probe_step = std::size(kProbeSizes);
}

void Conn::on_probe_lost(uint64_t id) {
    if (id != probe_id) return;
    probe_id = 0;
    probe_deadline = UINT64_MAX;
    if (++probe_losses >= kProbeTries[probe_step]) {
        probe_failed = probe_size;
        ++probe_step;
        probe_losses = 0;
    }
    post_flush();
}

}  // namespace quic
