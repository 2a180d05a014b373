// The QUIC transport behind endpoint.hpp, private to the network component: one UDP socket,
// one thread that owns every ngtcp2 connection of the endpoint, and asynchronous operations
// that reach that thread from the caller's executor and complete back on it.
//
// Where things live, one object to a header named after it: the endpoint (`Core`, core.hpp)
// sets up its socket, shares its receive budget and shuts down in core.cpp, sends in
// core_send.cpp, reads and routes datagrams to connections in core_receive.cpp, admits new
// connections and keeps the accept queues in core_accept.cpp, and dials in core_dial.cpp
// (one `Dial`, dial.hpp, per dial). A connection (`Conn`, conn.hpp) is set up with its
// handshake's settings in conn.cpp, hears the library in conn_callbacks.cpp, reads and writes
// its packets in conn_packets.cpp (the peer's STOP_SENDING codes found by frame_scan.hpp),
// probes its path's datagram size in conn_probe.cpp, keeps its timer in conn_timer.cpp (the
// plan in timer_plan.hpp), closes in conn_close.cpp, and serves its streams' reads, writes
// and credit in conn_streams.cpp. A stream's state is a `Stream` (stream.hpp) holding received blocks
// (rx_block.hpp, from the pool of rx_pool.hpp) and written chunks (chunk.hpp); the handles
// users hold are `ConnRef` and `StreamRef`; an operation parked on the endpoint thread is an
// `Op` (op.hpp) completed through a `HandlerSink` (handler_sink.hpp); connection ids are
// looked up as `CidKey` (cid_key.hpp). This header holds what they all share; the public
// handles of endpoint.hpp are in endpoint.cpp.
//
// Threading: everything below `Core` (connections, streams, the socket, the timers) is
// touched only on the endpoint thread. A public operation posts its start to that thread
// and parks a one-shot completion there; the completion is posted back to the caller's
// executor. Cancellation from the caller's side is posted to the endpoint thread too, so
// there is never a second thread inside ngtcp2 or GnuTLS. Only `Core::run_mu`/`cfg_mu`, the
// connection count, each connection's path snapshot and each stream's blocks taken ahead
// (`Stream::ahead_mu`) are shared across threads.
//
// Flow control: received bytes wait in the stream's buffer and credit (MAX_STREAM_DATA,
// MAX_DATA) goes back to the peer only when a reader takes them, so a slow reader slows its
// peer instead of growing this process. Written bytes stay in the stream's chunks until the
// peer acknowledges them (ngtcp2 retransmits from them, it keeps no copy), and a writer waits
// while `Options::send_buffer` bytes are unacknowledged.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <asio.hpp>
#include <ngtcp2/ngtcp2.h>

#include "endpoint/endpoint.hpp"
#include "endpoint/quic_addr.hpp"

namespace quic {

using endpoint::ConnectionError;
using endpoint::EndpointAddr;
using endpoint::EndpointError;
using endpoint::StreamError;
using endpoint::TransportAddr;
using identity::IdentityPublicKey;
using udp = asio::ip::udp;

inline constexpr size_t kCidLen = 18;
inline constexpr size_t kMaxChunk = 64 * 1024;
inline constexpr size_t kMaxPacketsPerFlush = 64;
// Packets of one segmented send (the kernel's limit for UDP segmentation is 64).
inline constexpr size_t kMaxSegments = 64;
// The largest datagram written: the path size discovery may reach (IPv6 on a 1500-byte link).
inline constexpr size_t kMaxDatagram = 1452;
// The datagram written to a peer on the loopback interface once the path proved it carries
// it. Such a path never leaves the host and carries datagrams of 64 KiB: packets this large
// cut the per-packet cost (system calls, packet protection, the library's own work) of a bulk
// transfer about twentyfold. Two make one segmented send.
inline constexpr size_t kLoopbackDatagram = 32000;
// The sizes a loopback connection probes, largest first, once its handshake is confirmed
// (the library's own discovery goes no higher than kMaxDatagram), and how often each is lost
// before the next is tried. What seems to be loopback may still be a relay or a tunnel that
// takes less. The largest size is tried once: the library may keep a lost probe counted
// against the congestion window long after it was lost (it does not always declare it lost),
// and three lost probes of 32000 bytes filled the whole window and stalled the connection.
// Probes of kMaxDatagram are small beside the window and are tried three times.
inline constexpr size_t kProbeSizes[] = {kLoopbackDatagram, kMaxDatagram};
inline constexpr int kProbeTries[] = {1, 3};
static_assert(std::size(kProbeSizes) == std::size(kProbeTries));
// The most bytes one send hands the kernel: a UDP datagram, segmented or not, carries at most
// 65507 bytes.
inline constexpr size_t kMaxSendBytes = 65000;
// Reads per receive batch before the connections that read get to answer.
inline constexpr int kReadsPerBatch = 64;
// Inbound handshakes at once, whatever their source; a Retry-validated Initial past this is
// dropped.
inline constexpr size_t kMaxHandshaking = 256;
// How long a Retry token stays good: one round trip is all it needs.
inline constexpr ngtcp2_duration kRetryTokenTimeout = 10ull * 1000000000ull;
inline constexpr size_t kMaxConns = 4096;
inline constexpr size_t kMaxReason = 1024;
// The least a receive window grows by at once.
inline constexpr uint64_t kMinWindowStep = 64 * 1024;
// The most connection credit held back to be returned in one piece.
inline constexpr uint64_t kCreditBatch = 256 * 1024;

inline ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

inline uint64_t ns(std::chrono::milliseconds d) { return static_cast<uint64_t>(d.count()) * 1000000ull; }

inline SockAddr to_sock_addr(const udp::endpoint& ep) {
    SockAddr a;
    a.port = ep.port();
    if (ep.address().is_v4()) {
        auto b = ep.address().to_v4().to_bytes();
        std::copy(b.begin(), b.end(), a.bytes.begin());
    } else {
        a.v6 = true;
        auto v6 = ep.address().to_v6();
        auto b = v6.to_bytes();
        std::copy(b.begin(), b.end(), a.bytes.begin());
        a.scope = static_cast<uint32_t>(v6.scope_id());
    }
    return a;
}

inline udp::endpoint to_udp(const SockAddr& a) {
    if (!a.v6) {
        asio::ip::address_v4::bytes_type b;
        std::copy_n(a.bytes.begin(), 4, b.begin());
        return {asio::ip::address_v4(b), a.port};
    }
    asio::ip::address_v6::bytes_type b;
    std::copy_n(a.bytes.begin(), 16, b.begin());
    return {asio::ip::address_v6(b, a.scope), a.port};
}

inline udp::endpoint from_ngtcp2(const ngtcp2_addr& a) {
    udp::endpoint ep;
    size_t n = std::min<size_t>(a.addrlen, ep.capacity());
    std::memcpy(ep.data(), a.addr, n);
    ep.resize(n);
    return ep;
}

inline ConnectionError conn_error(ConnectionError::Kind k, uint64_t code = 0, std::string reason = {}) {
    ConnectionError e;
    e.kind = k;
    e.code = code;
    e.reason = std::move(reason);
    return e;
}

inline StreamError stream_error(StreamError::Kind k) {
    StreamError e;
    e.kind = k;
    return e;
}

inline StreamError lost(const ConnectionError& c) {
    StreamError e;
    e.kind = StreamError::Kind::ConnectionLost;
    e.conn = c;
    return e;
}

using StreamPair = Result<std::pair<endpoint::SendStream, endpoint::RecvStream>, ConnectionError>;
using ReadResult = Result<std::optional<std::string>, StreamError>;
using WriteResult = Status<StreamError>;
using ConnectResult = Result<endpoint::Connection, EndpointError>;
using AcceptResult = Result<endpoint::Connection, ConnectionError>;

}  // namespace quic
