// A QUIC connection of the endpoint (`Conn`): its ngtcp2 and TLS state, its handshake, its
// timer, its streams and their flow-control credit. Endpoint thread only, but for the path
// snapshot (`path_mu`). What it does is spread by kind of work over conn.cpp (set-up),
// conn_callbacks.cpp, conn_packets.cpp, conn_timer.cpp, conn_close.cpp and conn_streams.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "endpoint/cid_key.hpp"
#include "endpoint/conn_ref.hpp"
#include "endpoint/op.hpp"
#include "endpoint/quic_addr.hpp"
#include "endpoint/quic_tls.hpp"
#include "endpoint/quic_transport.hpp"
#include "endpoint/stream.hpp"

namespace quic {

struct Core;

struct Conn final : tls::PeerCheck, std::enable_shared_from_this<Conn> {
    enum class State { Handshaking, Open, Closing, Draining, Gone };

    Conn(Core* c, bool is_client, const udp::endpoint& peer);
    ~Conn();

    Core* core;
    bool client;
    State state = State::Handshaking;
    ngtcp2_conn* q = nullptr;
    std::unique_ptr<tls::Session> tls;
    ngtcp2_crypto_conn_ref ref{};
    udp::endpoint remote;
    // The largest datagram this connection writes (kLoopbackDatagram to a loopback peer).
    size_t max_datagram = kMaxDatagram;
    // Path size discovery of a loopback connection, done by the endpoint: the library's own
    // is off, and every write is given a buffer of `tx_size`, the size in use, which grows
    // only once the peer acknowledged a probe of that size (a DATAGRAM frame that fills the
    // packet). Other connections leave discovery to the library, which probes up to
    // kMaxDatagram. Either way nothing goes above 1200 bytes before the handshake is confirmed.
    bool own_pmtud = false;
    size_t tx_size = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
    size_t probe_step = 0;   // the entry of kProbeSizes probed next (all done: the end)
    int probe_losses = 0;    // of that size
    uint64_t probe_id = 0;   // the probe in flight (0: none)
    uint64_t probe_seq = 0;
    size_t probe_size = 0;   // the size it was written for
    size_t probe_len = 0;    // the size it came out at (what its acknowledgement proves)
    size_t probe_failed = SIZE_MAX;  // the smallest size lost as often as its step allows
    ngtcp2_tstamp probe_deadline = UINT64_MAX;  // when it counts as lost unanswered
    // The datagram size a write may fill now.
    size_t datagram_size() const;
    // The handshake is confirmed: a server's once it completes (the library tells a server of
    // no confirmation of its own), a client's once the server said so.
    bool confirmed() const { return client ? hs_confirmed : hs_completed; }
    void on_probe_acked(uint64_t id);
    void on_probe_lost(uint64_t id);
    // Whether its sends are spread out at the congestion controller's rate. A loopback peer's
    // are not: with no link in between, pacing only splits the sends into more, smaller bursts,
    // each a timer and a wake-up at both ends (about a tenth of a bulk stream's CPU).
    bool paced = true;
    ngtcp2_sockaddr_union local_sa{}, remote_sa{};
    ngtcp2_path path{};

    std::optional<tls::Key32> expected;  // the id a dialer asked for
    std::optional<IdentityPublicKey> remote_id;
    std::string alpn;
    std::string reject_reason;  // why this side gave the handshake up (the peer's certificate, an unreachable address)
    std::vector<CidKey> cids;
    bool hs_counted = false;            // counted in the endpoint's inbound handshakes
    std::optional<SockAddr> hs_source;  // counted per source too (its address was proved)
    SockAddr source;                    // an incoming connection's client address, no port

    std::map<int64_t, std::shared_ptr<Stream>> streams;
    // Streams out of `streams` (the library closed them, or the connection went) that kept
    // unread bytes for a handle: close_and_forget reaches them here.
    std::vector<std::weak_ptr<Stream>> retired;
    size_t retired_prune_at = 16;
    void retire(const std::shared_ptr<Stream>& s);
    std::deque<std::shared_ptr<Stream>> ready;
    std::deque<std::shared_ptr<Stream>> incoming;
    std::deque<OpPtr<StreamPair>> accept_waiters;
    std::deque<OpPtr<StreamPair>> open_waiters;
    std::vector<OpPtr<ConnectionError>> closed_waiters;
    OpPtr<ConnectResult> connect_op;
    std::optional<ConnectionError> ended;
    std::weak_ptr<ConnRef> user;

    // Work noted inside ngtcp2 callbacks and done once the library call has returned.
    std::vector<std::shared_ptr<Stream>> touched;
    bool hs_completed = false, hs_confirmed = false, more_streams = false;

    // Connection-level receive window: bytes the peer may have sent and the application has
    // not yet consumed, taken from the endpoint's receive budget. Credit for consumed bytes
    // keeps it at its size; it grows, shrinks or is topped up only through the budget.
    uint64_t rx_window = 0;
    uint64_t rx_read = 0;  // bytes consumed since the window last grew
    uint64_t rx_owed = 0;  // credit for consumed bytes not yet given back (within rx_window)

    // One timer serves every deadline of the connection: ngtcp2's expiry (loss detection,
    // acknowledgement delay, pacing, keep-alive, idle and handshake time-outs) while it is
    // open, and the end of the closing or draining period after. `armed_at` is the deadline it
    // is set for (UINT64_MAX: not set); a wait that fires for a deadline since replaced does
    // nothing. An expiry already due is handled from the event loop (`expiry_posted`) without
    // the timer.
    asio::steady_timer timer;
    ngtcp2_tstamp armed_at = UINT64_MAX;
    bool expiry_posted = false;
    bool expiry_running = false;  // a posted expiry is being handled
    // Closing and draining: the connection keeps its ids until then (three probe time-outs, by
    // which any packet the peer sent before it learnt of the close has arrived), so that such
    // packets meet the connection rather than count as strangers' packets.
    ngtcp2_tstamp close_deadline = 0;
    std::string close_pkt;  // the CONNECTION_CLOSE sent, repeated to a peer that missed it
    udp::endpoint close_to;  // the path the close went out on, the only one it is repeated on
    uint64_t close_rx = 0;   // packets that arrived while closing
    bool flush_posted = false;
    bool dirty = false;  // read packets in this receive batch, flush once at its end

    mutable std::mutex path_mu;  // guards path_snapshot, read by user threads
    udp::endpoint path_snapshot;
    udp::endpoint path_seen;     // the endpoint thread's copy: the lock is taken only on a change

    // PeerCheck
    bool accept_peer(const tls::Key32& key, std::string& why) override;
    void reject_certificate(std::string why) override { reject_reason = std::move(why); }

    // Sets up the QUIC and TLS state of a dial. Error: the QUIC library's text for a refused
    // set-up, or the TLS session's ("tls session: …", "alpn: …").
    Status<std::string> init_client(const std::string& want_alpn);
    // `odcid`: the client's first destination id when its Initial carried a valid Retry token.
    // Error: "stateless reset token", the QUIC library's text, or the TLS session's.
    Status<std::string> init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid);
    void set_params(ngtcp2_settings& s, ngtcp2_transport_params& p);
    void add_cid(const uint8_t* data, size_t len);

    void on_packet(const uint8_t* data, size_t n, const udp::endpoint& from);
    void on_read_error(int rv);
    void process_events();
    void flush();
    // Writes the next path size probe when one is due. False when the connection was closed.
    bool write_probe(ngtcp2_path_storage& ps, ngtcp2_tstamp ts);
    void post_flush();
    void arm_timer();
    // Handles the expiry from the event loop, after the work queued before it.
    void post_expiry();
    void on_timer();
    // Ending a connection. `close_with` sends a CONNECTION_CLOSE and enters Closing;
    // `enter_draining` follows the peer's close (nothing more is sent); both report the end at
    // once through `end_with` and leave the connection to its timer, after which `destroy`
    // takes it out of the endpoint's tables. `destroy` alone ends it without a word to the
    // peer (time-outs, teardown, a refused handshake that never got keys).
    void close_with(const ngtcp2_connection_close_error& cc, ConnectionError why);
    void close_app(uint64_t code, std::string_view reason, ConnectionError::Kind kind);
    void end_with(ConnectionError why);
    void enter_draining(ConnectionError why);
    void destroy(std::optional<ConnectionError> why = std::nullopt);
    // Frees the library's and the TLS session's state, once nothing more is read or written
    // through them (closing, draining, gone). Their allocator wipes what it frees: every packet
    // the peer sent was decrypted into their buffers, so a connection that carried a secret
    // keeps none of it through its closing period.
    void release_transport();
    // Closes (as close_app with LocallyClosed) and drops every received byte still unread in
    // its streams, wiping it: once it returns, the endpoint holds nothing the peer sent.
    void close_and_forget(uint64_t code, std::string_view reason);

    std::shared_ptr<ConnRef> user_ref();
    StreamPair make_pair(const std::shared_ptr<Stream>& s);
    std::shared_ptr<Stream> add_stream(int64_t id, bool local);
    void open_bi(const OpPtr<StreamPair>& op);
    void accept_bi(const OpPtr<StreamPair>& op);
    void credit(Stream& s, size_t n);
    // The connection-level credit to give back for `n` bytes consumed (see `rx_window`).
    uint64_t conn_credit(uint64_t n);
    // Gives the whole receive window back to the endpoint's budget.
    void release_window();
    void service_reader(Stream& s);
    void pump_writer(Stream& s);
    void mark_ready(const std::shared_ptr<Stream>& s);
    void stream_write(const std::shared_ptr<Stream>& s, const OpPtr<WriteResult>& op, std::string bytes);
    void stream_finish(const std::shared_ptr<Stream>& s, const OpPtr<WriteResult>& op);
    // `ahead`: a chunk read, which may take full blocks ahead for the reads after it.
    void stream_read(const std::shared_ptr<Stream>& s, const OpPtr<ReadResult>& op, bool exact, size_t n,
                     bool ahead = false);
    // Gives back the credit of what the reader took from the blocks taken ahead; with
    // `recall`, the rest goes back to the stream's buffer (Stream::settle_ahead).
    void settle_ahead(Stream& s, bool recall);
    void stream_reset(const std::shared_ptr<Stream>& s, uint64_t code);
    void send_half_dropped(const std::shared_ptr<Stream>& s);
    // The peer's STOP_SENDING for `stream_id` with `code`, read inside the library's decrypt
    // callback: only noted, the writer hears of it once the packet has been read.
    void peer_stopped(uint64_t stream_id, uint64_t code);
    // `code`: the one the STOP_SENDING carries.
    void recv_half_dropped(const std::shared_ptr<Stream>& s, uint64_t code = 0);
    void update_path_snapshot();
    bool streams_granted_by_app() const;
};

}  // namespace quic
