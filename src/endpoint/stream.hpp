// A stream of a connection (`Stream`): what it holds to send until acknowledged, what it
// received until read, and the blocks a chunk read took ahead for the reads after it. Endpoint
// thread only, but for the blocks taken ahead (`ahead_mu`).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "endpoint/chunk.hpp"
#include "endpoint/op.hpp"
#include "endpoint/quic_transport.hpp"
#include "endpoint/rx_block.hpp"
#include "endpoint/rx_pool.hpp"

namespace quic {

struct Conn;

// Full blocks a chunk read may take beyond its own, for the reads after it: a reader that
// takes a stream chunk by chunk then crosses to the endpoint thread (a wake-up each way) once
// for up to this many more chunks, where they are already there. With its own, 512 KiB at
// most: what the network host takes in one read.
inline constexpr size_t kAheadBlocks = 7;

struct Stream {
    int64_t id = 0;
    Conn* conn = nullptr;
    bool local = false;
    bool open = true;  // known to ngtcp2 (until its close callback or the connection's end)

    // Sending: bytes [ack_offset, write_offset) are held in `chunks`, [send_offset, …) unsent.
    std::deque<Chunk> chunks;
    uint64_t write_offset = 0, send_offset = 0, ack_offset = 0;
    bool fin_requested = false, fin_sent = false;
    bool finish_after_write = false;  // the send half went while a write was still in progress
    std::optional<StreamError> send_error;
    OpPtr<WriteResult> writer;
    std::shared_ptr<const std::string> pending;  // the write in progress
    size_t pending_pos = 0;
    size_t pending_size() const { return pending ? pending->size() : 0; }
    bool ready = false;  // in the connection's list of streams with something to send

    // Receiving: bytes received and not yet taken; credit returns as they are taken.
    RxPool* pool = nullptr;  // the endpoint's, which outlives every use on its thread
    std::deque<RxBlock> rbuf;
    size_t rbuf_bytes = 0;
    // Bytes at the front of rbuf whose credit already went back (a cancelled read_exact put
    // them back after taking them): taking them again must not credit them twice.
    size_t credited_ahead = 0;
    uint64_t received = 0;
    bool fin_received = false;
    bool read_stopped = false;
    std::optional<StreamError> recv_error;
    OpPtr<ReadResult> reader;
    bool reader_exact = false;
    bool reader_ahead = false;  // a chunk read, which may take full blocks ahead
    size_t want = 0;
    std::string acc;

    // Blocks a chunk read took ahead (kAheadBlocks), which later chunk reads take on the
    // reading thread without crossing to this one. Shared with that thread, under `ahead_mu`.
    // Their bytes stay counted as buffered, and their credit is not given back, until the
    // reader has taken them (`settle_ahead`, here): the flow-control windows and the receive
    // budget bound them as they bound every unread byte. What the reader takes is settled
    // soon after, whether or not it reads on: a reader that stops keeps no credit it used.
    struct AheadBlock {
        std::string data;  // unread bytes are [start, data.size())
        size_t start = 0;
        size_t owed = 0;  // of those, the bytes whose credit is still owed
    };
    std::mutex ahead_mu;
    std::deque<AheadBlock> ahead;  // guarded by ahead_mu
    size_t ahead_taken = 0;        // guarded: bytes the reader took since the last settling
    size_t ahead_credit = 0;       // guarded: of those, the bytes whose credit is owed
    bool reading = false;          // guarded: a read of this half is in progress
    bool settle_posted = false;    // guarded: a settling of what the reader took is on its way

    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Bytes still unread when a stream goes without its reader's clean-up (the endpoint had
    // closed when the last handle let go) are wiped as every block taken from it is.
    ~Stream() {
        for (auto& b : rbuf) wipe_bytes(b.data);
        for (auto& b : ahead) wipe_bytes(b.data);
        wipe_bytes(acc);
    }

    bool has_unsent() const {
        return open && !send_error && (send_offset < write_offset || (fin_requested && !fin_sent));
    }
    void append(const uint8_t* data, size_t len) {
        rbuf_bytes += len;
        pool->buffered += len;
        while (len > 0) {
            if (rbuf.empty() || rbuf.back().full()) rbuf.push_back(RxBlock{pool->get(), 0});
            auto& b = rbuf.back();
            size_t n = std::min(len, kRxBlock - b.data.size());
            b.data.append(reinterpret_cast<const char*>(data), n);
            data += n;
            len -= n;
        }
    }
    // Bytes taken from elsewhere go back in front of what is buffered.
    void put_back(const std::string& bytes) {
        size_t left = bytes.size();
        while (left > 0) {
            size_t n = std::min(left, kRxBlock);
            RxBlock b{pool->get(), 0};
            b.data.append(bytes.data() + left - n, n);
            rbuf.push_front(std::move(b));
            left -= n;
        }
        rbuf_bytes += bytes.size();
        pool->buffered += bytes.size();
    }
    // Drops every unread byte.
    void drop_all() {
        for (auto& b : rbuf) pool->put(std::move(b.data));
        rbuf.clear();
        pool->buffered -= rbuf_bytes;
        rbuf_bytes = 0;
        credited_ahead = 0;
    }
    // Appends up to `max` bytes to `out`, copying them.
    size_t take(std::string& out, size_t max) {
        // Grown by hand: a reallocation would free what `out` already gathered unwiped. At
        // least doubled (never past the `max` more it may take), so that a long read gathered
        // from many packets copies each byte a few times, not once for every packet after it.
        const size_t need = out.size() + std::min(max, rbuf_bytes);
        if (need > out.capacity() && !out.empty()) {
            std::string bigger;
            bigger.reserve(std::max(need, std::min(out.size() + max, 2 * out.capacity())));
            bigger.append(out);
            wipe_bytes(out);
            out.swap(bigger);
        } else {
            out.reserve(need);
        }
        size_t taken = 0;
        while (taken < max && !rbuf.empty()) {
            auto& f = rbuf.front();
            size_t n = std::min(max - taken, f.size());
            out.append(f.data, f.start, n);
            f.start += n;
            taken += n;
            if (f.size() == 0) {
                pool->put(std::move(f.data));
                rbuf.pop_front();
            }
        }
        consumed(taken);
        return taken;
    }
    // Up to `max` bytes in a string of their own. A front block read from its start, no larger
    // than `max` and not nearly empty is handed over whole (its spare capacity is then the
    // reader's) when it is all the read can take; anything else is copied.
    std::string take_chunk(size_t max) {
        std::string out;
        if (!rbuf.empty()) {
            auto& f = rbuf.front();
            const bool all = max <= kRxBlock || rbuf.size() == 1;
            if (all && f.start == 0 && f.data.size() <= max && f.data.size() >= kRxBlock / 4) {
                out = std::move(f.data);
                rbuf.pop_front();
                consumed(out.size());
                return out;
            }
        }
        take(out, max);
        return out;
    }
    void consumed(size_t n) {
        rbuf_bytes -= n;
        pool->buffered -= n;
    }
    // Of `n` bytes just taken, those whose credit is still owed.
    size_t owed(size_t n) {
        size_t pre = std::min(n, credited_ahead);
        credited_ahead -= pre;
        return n - pre;
    }
    // Buffered bytes not yet read whose credit is still owed.
    size_t unread_owed() const { return rbuf_bytes - std::min(rbuf_bytes, credited_ahead); }

    // Whether received bytes wait unread here, in `rbuf` or taken ahead.
    bool holds_unread() {
        if (rbuf_bytes > 0) return true;
        std::lock_guard l(ahead_mu);
        return !ahead.empty();
    }
    // Moves up to kAheadBlocks full blocks from the front of `rbuf` to `ahead`.
    void fill_ahead() {
        std::lock_guard l(ahead_mu);
        while (ahead.size() < kAheadBlocks && !rbuf.empty() && rbuf.front().full()) {
            auto& f = rbuf.front();
            const size_t n = f.size();
            ahead.push_back(AheadBlock{std::move(f.data), f.start, owed(n)});
            rbuf.pop_front();
            rbuf_bytes -= n;
        }
    }
    // On the reading thread, as a read of this half begins. Busy while another is in
    // progress. A chunk read (`chunk`: the most bytes it takes) first takes up to that from
    // what earlier ones took ahead: Taken, the bytes in `out`, or TakenSettle when the caller
    // must also have them settled on the endpoint thread (no settling is on its way yet).
    // Otherwise the read is marked in progress (Started) until `end_read`.
    enum class ReadStart { Busy, Taken, TakenSettle, Started };
    ReadStart begin_read(std::optional<size_t> chunk, std::string& out) {
        std::lock_guard l(ahead_mu);
        if (reading) return ReadStart::Busy;
        if (chunk && !ahead.empty()) {
            out = take_ahead(*chunk);
            if (settle_posted) return ReadStart::Taken;
            settle_posted = true;
            return ReadStart::TakenSettle;
        }
        reading = true;
        return ReadStart::Started;
    }
    void end_read() {
        std::lock_guard l(ahead_mu);
        reading = false;
    }

private:
    // Up to `max` bytes from the front of a non-empty `ahead`, under `ahead_mu`. A block taken
    // from its start and whole is handed over as it is, with no copy.
    std::string take_ahead(size_t max) {
        auto& b = ahead.front();
        const size_t n = std::min(max, b.data.size() - b.start);
        const size_t c = std::min(n, b.owed);
        b.owed -= c;
        ahead_credit += c;
        ahead_taken += n;
        std::string out;
        if (b.start == 0 && n == b.data.size()) {
            out = std::move(b.data);
            ahead.pop_front();
            return out;
        }
        out.assign(b.data, b.start, n);
        b.start += n;
        if (b.start == b.data.size()) {
            wipe_bytes(b.data);
            ahead.pop_front();
        }
        return out;
    }

public:
    // What the reader took from `ahead` is read now: no longer buffered. With `recall`, what
    // is left there goes back in front of what is buffered, unread as before. Returns the
    // bytes whose credit is due.
    size_t settle_ahead(bool recall) {
        std::lock_guard l(ahead_mu);
        pool->buffered -= ahead_taken;
        ahead_taken = 0;
        settle_posted = false;
        if (recall) unahead();
        return std::exchange(ahead_credit, 0);
    }

private:
    // Under `ahead_mu`.
    void unahead() {
        for (auto it = ahead.rbegin(); it != ahead.rend(); ++it) {
            const size_t n = it->data.size() - it->start;
            credited_ahead += n - it->owed;
            rbuf_bytes += n;
            rbuf.push_front(RxBlock{std::move(it->data), it->start});
        }
        ahead.clear();
    }

public:
};

}  // namespace quic
