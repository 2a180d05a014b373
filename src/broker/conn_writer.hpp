// The sending half of one brain connection (`ConnWriter`), shared by every thread that writes
// to that brain, and the frames it writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "broker/lockrank.hpp"
#include "common/gate.hpp"
#include "common/ranked.hpp"
#include "common/result.hpp"
#include "common/tsa.hpp"
#include "wire/codec.hpp"
#include "wire/frame.hpp"

namespace broker {

using frame::Envelope;
using frame::IoError;

// The sending half of one brain connection behind a mutex of its own, shared by every thread
// that writes to that brain (its connection thread, output forwarders, the network host's
// tasks). Each frame is written whole under the lock and within the write time-out; a
// connection is identified by the identity (address) of this object.
//
// A write that fails or times out closes the connection (both directions): the brain's
// reading thread sees the end, cleans up, and every later write fails at once without
// touching the socket.
class ConnWriter {
public:
    // `on_fail` is called once, outside the lock, after the first failed write (or `close`);
    // the broker uses it to drop the connection's subscriptions. It may be empty.
    ConnWriter(std::unique_ptr<codec::Writer> sink, std::chrono::milliseconds write_timeout,
               std::function<void()> on_fail = {});
    ConnWriter(const ConnWriter&) = delete;
    ConnWriter& operator=(const ConnWriter&) = delete;

    // Encodes and writes one frame under the lock. Errors: the codec's (TimedOut when the
    // brain read nothing for the write time-out), or BrokenPipe "connection closed" once an
    // earlier write failed. An envelope above the frame limit is not sent: an "error" frame
    // whose message is the limit's ("frame too large: {} bytes") goes in its place, and the
    // result is that InvalidData error.
    Status<IoError> send(const Envelope& env);

    // Writes the bytes of one already encoded frame (`encode_frame`) under the lock: the output
    // hot path encodes a chunk's frame once and hands the same bytes to every subscriber.
    // Errors: the codec's (TimedOut past the write time-out), BrokenPipe "connection closed"
    // once an earlier write failed.
    Status<IoError> send_encoded(std::string_view frame_bytes);

    // As send_encoded, but only when `still_wanted` holds, evaluated under the lock right before
    // the write (a replaced controller's backlog stops before its next frame). False when it
    // did not hold and nothing was written. Errors: as send_encoded.
    Result<bool, IoError> send_encoded_if(std::string_view frame_bytes, const std::function<bool()>& still_wanted);

    // Writes several already encoded frames, in order, under one hold of the lock, gathered
    // into as few socket writes as the socket takes: for a forwarder that found several frames
    // queued. As send_encoded for each frame; `whole`, when given, is set to the number of
    // leading frames written whole, also when the write failed part-way.
    Status<IoError> send_encoded_all(std::span<const std::string_view> frames, size_t* whole = nullptr);

    // The writer held by one thread and let go by the same or another one: a frame begun
    // without waiting is finished, still under the same hold, by a thread that may wait.
    // Letting it go (destruction) lets the next writer in.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& o) noexcept : w_(std::exchange(o.w_, nullptr)) {}
        Hold& operator=(Hold&& o) noexcept {
            if (this != &o) {
                release();
                w_ = std::exchange(o.w_, nullptr);
            }
            return *this;
        }
        ~Hold() { release(); }
        explicit operator bool() const { return w_ != nullptr; }

    private:
        friend class ConnWriter;
        explicit Hold(ConnWriter* w) : w_(w) {}
        // The analysis cannot follow a hold from thread to thread.
        void release() NO_THREAD_SAFETY_ANALYSIS {
            if (w_) std::exchange(w_, nullptr)->mu_.unlock();
        }
        ConnWriter* w_ = nullptr;
    };

    // How a write that may not wait went: the first `whole` frames went out whole, then
    // `begun` bytes of the next one, which must be finished under `hold` (held only when
    // `begun` is above 0). Nothing goes out while another thread holds the writer or the
    // socket has no room. `failed`: the write failed, and the connection is closed as by any
    // failed write.
    struct NowOutcome {
        bool failed = false;
        size_t whole = 0;
        size_t begun = 0;
        Hold hold;
    };
    // Writes already encoded frames, in order and gathered, as far as the writer is free and
    // the socket takes them without waiting. Never waits, for the writer or for room.
    NowOutcome send_encoded_now(std::span<const std::string_view> frames) NO_THREAD_SAFETY_ANALYSIS;
    // Writes the rest of a frame begun by send_encoded_now, under its hold, within the write
    // time-out; the hold is let go after it. Errors: as send_encoded.
    Status<IoError> finish_encoded(Hold hold, std::string_view rest) NO_THREAD_SAFETY_ANALYSIS;

    // Whether an earlier write failed (the connection is closed or closing).
    bool failed() const { return failed_.load(std::memory_order_acquire); }

    // A share in what is still owed to this brain: held by each subscriber lane of this
    // connection until its forwarder has written everything queued for it, the session's
    // "exit" last. While any is held the connection is owed frames, so it never gives way
    // at the connection bound, whether or not the session is still there.
    class Owed {
    public:
        explicit Owed(std::shared_ptr<std::atomic<size_t>> count) : count_(std::move(count)) {
            count_->fetch_add(1, std::memory_order_acq_rel);
        }
        Owed(const Owed&) = delete;
        Owed& operator=(const Owed&) = delete;
        ~Owed() { count_->fetch_sub(1, std::memory_order_acq_rel); }

    private:
        std::shared_ptr<std::atomic<size_t>> count_;
    };
    std::unique_ptr<Owed> owe() const { return std::make_unique<Owed>(owed_); }
    // Whether a lane of this connection still has frames to write to it.
    bool owes_frames() const { return owed_->load(std::memory_order_acquire) != 0; }

    // Closes the connection as a failed write would.
    void close();

    // Replaces the failure callback (before the writer is shared with other threads).
    void set_on_fail(std::function<void()> on_fail);

private:
    // Errors: as send_encoded_all.
    Status<IoError> write_locked(std::span<const std::string_view> frames, size_t* whole) REQUIRES(mu_);
    // With the lock held: the write's failure closes the connection; the callback to run
    // once the lock is let go.
    std::function<void()> fail_locked() REQUIRES(mu_);

    // Taken by one thread and possibly let go by another (see Hold).
    ranked::Handoff<LockRank::Writer, gate::Gate> mu_;
    std::unique_ptr<codec::Writer> sink_ GUARDED_BY(mu_);
    std::chrono::milliseconds write_timeout_;
    std::function<void()> on_fail_ GUARDED_BY(mu_);
    std::atomic<bool> failed_{false};
    // Shared with the Owed shares, which may outlive this writer.
    const std::shared_ptr<std::atomic<size_t>> owed_ = std::make_shared<std::atomic<size_t>>(0);
};
using ConnWriterPtr = std::shared_ptr<ConnWriter>;

// One frame as it goes on the wire: the 4-byte big-endian length and the compact JSON body.
// Error: InvalidData "frame too large: {} bytes" above codec::MAX_FRAME_LEN.
Result<std::string, IoError> encode_frame(const Envelope& env);

// Locks the writer, writes the envelope as one frame, unlocks; a write failure is ignored
// (it has closed the connection already).
void send_envelope(ConnWriter& writer, const Envelope& env);
// An "error" envelope with an ErrorEvent carrying `message`, sent with send_envelope.
void send_error(ConnWriter& writer, std::string_view message);

// One encoded frame, shared by every subscriber it goes to.
using FramePtr = std::shared_ptr<const std::string>;
// The frame bytes of an envelope; fatal when it cannot be encoded (the broker's own events
// are far below the frame limit).
FramePtr encode_shared(const Envelope& env);

}  // namespace broker
