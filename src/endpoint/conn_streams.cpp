// A connection's streams: opening and accepting them, the credit given back for bytes read
// (stream and connection windows, within the endpoint's receive budget), readers and the
// blocks taken ahead, writers held to the send buffer, finishing, resets and the halves a
// user let go. Endpoint thread only.
#include <algorithm>
#include <optional>
#include <string>

#include "endpoint/conn.hpp"
#include "endpoint/core.hpp"
#include "endpoint/stream_ref.hpp"

namespace quic {

std::shared_ptr<Stream> Conn::add_stream(int64_t id, bool local) {
    auto s = std::make_shared<Stream>();
    s->id = id;
    s->conn = this;
    s->pool = &core->rx_pool;
    s->local = local;
    streams[id] = s;
    return s;
}

StreamPair Conn::make_pair(const std::shared_ptr<Stream>& s) {
    auto r = std::make_shared<StreamRef>();
    r->conn = user_ref();
    r->s = s;
    return std::make_pair(endpoint::SendStream(r), endpoint::RecvStream(r));
}

void Conn::open_bi(const OpPtr<StreamPair>& op) {
    if (ended) return op->complete(err(*ended));
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(q, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
        park(shared_from_this(), &Conn::open_waiters, op);
        return;
    }
    if (rv != 0) return op->complete(err(conn_error(ConnectionError::Kind::TransportError, 0, ngtcp2_strerror(rv))));
    op->complete(make_pair(add_stream(id, true)));
}

void Conn::accept_bi(const OpPtr<StreamPair>& op) {
    if (!incoming.empty()) {
        auto s = incoming.front();
        incoming.pop_front();
        return op->complete(make_pair(s));
    }
    if (ended) return op->complete(err(*ended));
    park(shared_from_this(), &Conn::accept_waiters, op);
}

void Conn::credit(Stream& s, size_t n) {
    if (!q || n == 0) return;
    if (s.open) ngtcp2_conn_extend_max_stream_offset(q, s.id, n);
    // Returned in batches: the library sends any new connection credit at once (see
    // set_params), and a credit frame per read would cost the peer an acknowledgement each.
    // A batch never exceeds a quarter of the window, so a peer that used all of it always
    // has its credit back once the reader caught up.
    rx_owed += conn_credit(n);
    if (rx_owed > 0 && rx_owed >= std::min<uint64_t>(rx_window / 4, kCreditBatch)) {
        ngtcp2_conn_extend_max_offset(q, rx_owed);
        rx_owed = 0;
    }
}

uint64_t Conn::conn_credit(uint64_t n) {
    auto& k = *core;
    k.feed_starved();
    if (!k.rx_starved.empty()) {
        // Others wait for a window: a connection above its share gives the excess back
        // instead of to its peer.
        uint64_t share = k.fair_window();
        if (rx_window <= share) return n;
        uint64_t cut = std::min<uint64_t>(n, rx_window - share);
        rx_window -= cut;
        k.rx_committed -= cut;
        k.feed_starved();
        return n - cut;
    }
    // A reader that took a whole window's worth keeps up with its peer: double the window
    // while the budget has room (the library's own tuning is off, as it knows no budget).
    rx_read += n;
    const uint64_t cap = std::max(k.opts.conn_window, k.opts.max_conn_window);
    if (rx_read < rx_window || rx_window >= cap) return n;
    rx_read = 0;
    uint64_t more = k.take_window(std::min(std::max<uint64_t>(rx_window, kMinWindowStep), cap - rx_window));
    rx_window += more;
    return n + more;
}

void Conn::release_window() {
    core->rx_committed -= rx_window;
    rx_window = 0;
    core->feed_starved();
}

void Conn::service_reader(Stream& s) {
    if (!s.reader || !s.reader->pending()) {
        s.reader = nullptr;
        return;
    }
    std::optional<ReadResult> out;
    if (s.reader_exact) {
        size_t n = s.take(s.acc, s.want - s.acc.size());
        credit(s, s.owed(n));
        if (s.acc.size() == s.want) {
            out = ReadResult(std::optional<std::string>(std::move(s.acc)));
        } else if (s.recv_error) {
            out = ReadResult(err(*s.recv_error));
        } else if (s.fin_received && s.rbuf_bytes == 0) {
            auto e = stream_error(StreamError::Kind::FinishedEarly);
            e.got = s.acc.size();
            e.want = s.want;
            out = ReadResult(err(e));
        } else if (ended) {
            out = ReadResult(err(lost(*ended)));
        }
    } else {
        if (s.rbuf_bytes > 0) {
            std::string chunk = s.take_chunk(s.want);
            credit(s, s.owed(chunk.size()));
            if (s.reader_ahead) s.fill_ahead();
            out = ReadResult(std::optional<std::string>(std::move(chunk)));
        } else if (s.recv_error) {
            out = ReadResult(err(*s.recv_error));
        } else if (s.fin_received) {
            out = ReadResult(std::optional<std::string>());
        } else if (ended) {
            out = ReadResult(err(lost(*ended)));
        }
    }
    if (!out) return;
    auto op = std::move(s.reader);
    s.reader = nullptr;
    wipe_bytes(s.acc);
    op->complete(std::move(*out));
    if (q) post_flush();  // credit may be due
}

void Conn::mark_ready(const std::shared_ptr<Stream>& s) {
    if (s->ready || !s->has_unsent()) return;
    s->ready = true;
    ready.push_back(s);
}

void Conn::pump_writer(Stream& s) {
    if (!s.writer) return;
    if (!s.writer->pending()) {
        s.writer = nullptr;
        return;
    }
    if (s.send_error) {
        auto op = std::move(s.writer);
        s.writer = nullptr;
        s.pending.reset();
        op->complete(err(*s.send_error));
        return;
    }
    const uint64_t limit = std::max<uint64_t>(core->opts.send_buffer, 1);
    bool added = false;
    while (s.pending_pos < s.pending_size()) {
        uint64_t held = s.write_offset - s.ack_offset;
        if (held >= limit) break;
        size_t n = std::min<size_t>({s.pending_size() - s.pending_pos, static_cast<size_t>(limit - held), kMaxChunk});
        Chunk ch;
        ch.buf = s.pending;
        ch.start = s.pending_pos;
        ch.len = n;
        ch.off = s.write_offset;
        s.chunks.push_back(std::move(ch));
        s.write_offset += n;
        s.pending_pos += n;
        added = true;
    }
    if (added) {
        auto it = streams.find(s.id);
        if (it != streams.end()) mark_ready(it->second);
        post_flush();
    }
    if (s.pending_pos == s.pending_size()) {
        auto op = std::move(s.writer);
        s.writer = nullptr;
        s.pending.reset();
        s.pending_pos = 0;
        if (s.finish_after_write) {
            s.fin_requested = true;
            auto it = streams.find(s.id);
            if (it != streams.end()) mark_ready(it->second);
            post_flush();
        }
        op->complete(Unit{});
    }
}

void Conn::stream_write(const std::shared_ptr<Stream>& s, const OpPtr<WriteResult>& op, std::string bytes) {
    if (s->send_error) return op->complete(err(*s->send_error));
    if (ended) return op->complete(err(lost(*ended)));
    if (s->fin_requested) return op->complete(err(stream_error(StreamError::Kind::Finished)));
    if (s->writer && s->writer->pending()) return op->complete(err(stream_error(StreamError::Kind::Busy)));
    if (bytes.empty()) return op->complete(Unit{});
    s->writer = op;
    s->pending = std::make_shared<const std::string>(std::move(bytes));
    s->pending_pos = 0;
    std::weak_ptr<Stream> ws = s;
    // Bytes already in the send buffer stay sent; the rest is dropped.
    op->on_cancel = [ws] {
        if (auto st = ws.lock()) {
            st->writer = nullptr;
            st->pending.reset();
            st->pending_pos = 0;
            if (st->finish_after_write && st->conn && !st->send_error) {
                st->fin_requested = true;
                auto it = st->conn->streams.find(st->id);
                if (it != st->conn->streams.end()) st->conn->mark_ready(it->second);
                st->conn->post_flush();
            }
        }
    };
    pump_writer(*s);
}

void Conn::stream_finish(const std::shared_ptr<Stream>& s, const OpPtr<WriteResult>& op) {
    if (s->send_error) return op->complete(err(*s->send_error));
    if (ended) return op->complete(err(lost(*ended)));
    if (s->fin_requested) return op->complete(err(stream_error(StreamError::Kind::Finished)));
    if (s->writer && s->writer->pending()) return op->complete(err(stream_error(StreamError::Kind::Busy)));
    s->fin_requested = true;
    mark_ready(s);
    post_flush();
    op->complete(Unit{});
}

void Conn::stream_read(const std::shared_ptr<Stream>& s, const OpPtr<ReadResult>& op, bool exact, size_t n,
                       bool ahead) {
    if (s->reader && s->reader->pending()) return op->complete(err(stream_error(StreamError::Kind::Busy)));
    // What earlier chunk reads took ahead: their credit, if taken since; else read again.
    settle_ahead(*s, true);
    if (exact && n == 0) return op->complete(ReadResult(std::optional<std::string>(std::string())));
    s->reader = op;
    s->reader_exact = exact;
    s->reader_ahead = ahead && !exact;
    s->want = n;
    wipe_bytes(s->acc);
    std::weak_ptr<Stream> ws = s;
    // A cancelled read_exact puts back what it had gathered, so no byte of the stream is lost.
    op->on_cancel = [ws] {
        if (auto st = ws.lock()) {
            if (!st->acc.empty()) {
                // Their credit went back as they were gathered.
                st->put_back(st->acc);
                st->credited_ahead += st->acc.size();
            }
            wipe_bytes(st->acc);
            st->reader = nullptr;
        }
    };
    service_reader(*s);
}

void Conn::stream_reset(const std::shared_ptr<Stream>& s, uint64_t code) {
    if (s->send_error) return;
    auto e = stream_error(StreamError::Kind::LocallyReset);
    e.code = code;
    // Set first: has_unsent() turns false, so the flush pulls no more of its bytes, and the
    // waiting writer fails below instead of waiting for room that acks would never free.
    s->send_error = e;
    pump_writer(*s);
    if (!q || !s->open || ended) return;
    // RESET_STREAM: the library drops what it holds unacknowledged and never resends it, and
    // the peer's reader learns of the end now instead of when the connection closes. The
    // chunks stay until the stream's close callback, as for any other end of the stream.
    ngtcp2_conn_shutdown_stream_write(q, s->id, code);
    post_flush();
}

void Conn::send_half_dropped(const std::shared_ptr<Stream>& s) {
    if (s->fin_requested || s->send_error || !s->open || ended) return;
    if (s->writer && s->writer->pending()) {
        // A write still runs without its handle: finish after its last byte.
        s->finish_after_write = true;
        return;
    }
    s->fin_requested = true;
    mark_ready(s);
    post_flush();
}

void Conn::peer_stopped(uint64_t stream_id, uint64_t code) {
    auto it = streams.find(static_cast<int64_t>(stream_id));
    if (it == streams.end()) return;
    auto& s = it->second;
    // Every byte and the end acknowledged: nothing is lost, and the library sends no reset.
    if (s->send_error || (s->fin_sent && s->ack_offset >= s->write_offset)) return;
    auto e = stream_error(StreamError::Kind::Stopped);
    e.code = code;
    s->send_error = e;
    touched.push_back(s);
}

void Conn::settle_ahead(Stream& s, bool recall) {
    // No credit once the transport is gone (closed, or closed and forgotten).
    if (size_t due = s.settle_ahead(recall); due > 0 && q && !ended) {
        credit(s, due);
        post_flush();
    }
}

void Conn::recv_half_dropped(const std::shared_ptr<Stream>& s, uint64_t code) {
    // Blocks taken ahead and not read are unread bytes like the others.
    settle_ahead(*s, true);
    if (s->read_stopped || (s->fin_received && s->rbuf_bytes == 0)) return;
    if (s->recv_error) {
        // Reset or stopped: nothing more comes, but bytes that came before it may wait unread.
        s->read_stopped = true;
        size_t unread = s->unread_owed();
        s->drop_all();
        if (q && !ended && unread > 0) {
            credit(*s, unread);
            post_flush();
        }
        return;
    }
    s->read_stopped = true;
    size_t unread = s->unread_owed();
    s->drop_all();
    if (!q || !s->open || ended) return;
    credit(*s, unread);
    if (!s->fin_received) ngtcp2_conn_shutdown_stream_read(q, s->id, code);
    post_flush();
}

}  // namespace quic
