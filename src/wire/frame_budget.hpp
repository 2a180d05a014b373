// Room for the bytes of frames still being read (`FrameBudget`), shared by the frame readers
// of many streams (a broker's connections), so what peers have begun to send cannot claim
// memory without bound. A frame longer than kUnbudgetedFrame (length bytes included) is read
// only once room for the whole of it is held; shorter frames take none, so they never wait
// for room.
//
// Who goes first: waiters are served in the order they came, with one exception: a waiter
// whose room is free goes ahead of earlier ones that do not fit yet, as long as each of them
// has not already been passed by frames of its own size in all. So a long frame never holds
// back a shorter one that fits, and a run of shorter frames passes a long one by at most its
// own size: after that the long one is next, and it gets its room as soon as the frames in
// progress are done.
//
// How long room is held (by a FrameReader, frame_reader.hpp): from the moment the frame's
// length is in, before its body is read beyond the bytes already held, while the rest of it
// arrives and while the caller handles it, until the reader is asked for the next frame or is
// gone. The buffer that a long frame grew may then keep that room for the frames after it,
// and gives it back as soon as another reader waits for room (at once between frames, at the
// next frame otherwise), once the stream has been idle for FrameReader::kKeepIdle between
// frames, or when the next long frame needs more room than it holds.
//
// Why this cannot deadlock: a reader waits for room only while it holds none (the room of the
// frame before, and of a buffer it kept, is given back first), and a reader that holds room
// needs nothing more from the budget to finish its frame. The budget always holds at least one
// frame of the largest size.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "wire/deadline.hpp"
#include "wire/frame_length.hpp"

namespace codec {

// The budget itself; see above for its rule. Any thread.
class FrameBudget {
public:
    // Frames up to this many bytes, length bytes included, take no room.
    static constexpr size_t kUnbudgetedFrame = 64 * 1024;
    // The least room a budget has: one frame of the largest size, length bytes included.
    static constexpr size_t kLeast = size_t(MAX_FRAME_LEN) + 4;

    // How a waiter waits between looks at the budget: blocks until the descriptor `wake` is
    // readable (the budget signals it when there may be room) or `until` passes, and answers
    // true when the waiter is gone and waits no more. `wake` is -1 when no descriptor could be
    // made: then it is called again every kRecheck. Called with no lock of the budget held.
    using Watch = std::function<bool(int wake, std::optional<Deadline> until)>;
    static constexpr std::chrono::milliseconds kRecheck{50};

    enum class Outcome { Taken, Gone, TimedOut, TooLarge };

    // `limit` below kLeast is raised to kLeast.
    explicit FrameBudget(size_t limit);
    ~FrameBudget();
    FrameBudget(const FrameBudget&) = delete;
    FrameBudget& operator=(const FrameBudget&) = delete;

    // Takes room for `n` bytes, waiting while it is not free to this waiter (see above).
    // Without a watch it waits until it gets room, or the deadline. Gone: the watch said so;
    // TimedOut: the deadline passed; TooLarge: `n` is above the limit. Nothing is taken then.
    Outcome acquire(size_t n, const Watch& watch = {}, std::optional<Deadline> deadline = std::nullopt);
    // Takes room for `n` bytes only when that needs no wait (nobody waits and it is free).
    bool try_acquire(size_t n);
    // Gives back room taken by acquire.
    void release(size_t n);

    size_t limit() const { return limit_; }
    // Room taken now, and the most ever taken at once.
    size_t in_use() const;
    size_t peak() const;
    // Readers waiting for room; read without the lock, for a reader that keeps room it could
    // give back.
    size_t waiting() const { return waiting_.load(std::memory_order_acquire); }
    // A descriptor that is readable while readers wait for room, for a reader that keeps room
    // it could give back and waits for its stream meanwhile; -1 when the system gave none.
    int reclaim_fd() const { return reclaim_; }

private:
    struct Waiter {
        size_t n;
        size_t allowance;  // bytes that may still pass it
        int wake;
        bool granted = false;
    };
    // Grants room to every waiter that may have it now, in order. With mu_ held.
    void grant_locked();
    void withdraw_locked(Waiter& w);

    const size_t limit_;
    mutable std::mutex mu_;
    size_t used_ = 0;
    size_t peak_ = 0;
    std::vector<Waiter*> queue_;  // first come first
    std::atomic<size_t> waiting_{0};
    const int reclaim_;
    bool reclaim_set_ = false;
};

}  // namespace codec
