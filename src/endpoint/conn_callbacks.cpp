// What the QUIC library reports about a connection while it reads and writes its packets:
// handshake progress, stream data, acknowledgements, stream ends and resets, more credit,
// connection ids. A callback notes the work; the connection does it once the library call
// has returned (Conn::process_events). Endpoint thread only.
#include "endpoint/conn_callbacks.hpp"

#include <algorithm>
#include <utility>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include "endpoint/conn.hpp"
#include "endpoint/core.hpp"
#include "endpoint/frame_scan.hpp"

namespace quic {

// The connection whose packet the library reads on this thread: its decrypt callback is
// given no user data.
thread_local Conn* t_reading = nullptr;

ReadingPacket::ReadingPacket(Conn* c) : outer_(std::exchange(t_reading, c)) {}
ReadingPacket::~ReadingPacket() { t_reading = outer_; }

// ---- ngtcp2 callbacks (user_data is the Conn) ----

namespace {

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

Conn* conn_of(void* user_data) { return static_cast<Conn*>(user_data); }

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

// Decrypts as the library's own callback does, then finds the peer's STOP_SENDING frames in
// the plaintext (the library keeps their codes to itself).
int decrypt_cb(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
               const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
               const uint8_t* aad, size_t aadlen) {
    int rv = ngtcp2_crypto_decrypt_cb(dest, aead, ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
    if (rv == 0 && t_reading && ciphertextlen >= aead->max_overhead)
        scan_stop_sending(
            dest, ciphertextlen - aead->max_overhead,
            [](void* c, const StopSendingFrame& f) { static_cast<Conn*>(c)->peer_stopped(f.stream_id, f.code); },
            t_reading);
    return rv;
}

int on_ack_datagram(ngtcp2_conn*, uint64_t id, void* ud) {
    conn_of(ud)->on_probe_acked(id);
    return 0;
}

int on_lost_datagram(ngtcp2_conn*, uint64_t id, void* ud) {
    conn_of(ud)->on_probe_lost(id);
    return 0;
}

// A peer's DATAGRAM frames carry nothing for this endpoint (it sends them only as probes).
int on_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t*, size_t, void*) { return 0; }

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

}  // namespace

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Conn*>(static_cast<tls::PeerCheck*>(ref->user_data))->q;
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
    cb.decrypt = decrypt_cb;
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
    cb.ack_datagram = on_ack_datagram;
    cb.lost_datagram = on_lost_datagram;
    cb.recv_datagram = on_recv_datagram;
    return cb;
}

}  // namespace quic
