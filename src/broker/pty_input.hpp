// A session's input path (`PtyInput`): its bounded queue, the writer thread that drains it
// and the direct path.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "broker/info_publisher.hpp"
#include "broker/input_lane.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"
#include "term/pty.hpp"
#include "wire/frame.hpp"

namespace broker {

using frame::IoError;

// A session's input path: a bounded queue of byte items drained into the terminal by a
// writer thread of its own. Input that finds nothing queued and nobody writing goes to the
// terminal at once from the caller's thread, as far as the terminal takes it without waiting;
// the rest is queued first in line.
class PtyInput {
public:
    // Creates the queue and starts the writer thread. Back-pressure changes go to
    // `publisher` (null: not published). Error: the thread's start error ("input writer").
    static Result<std::shared_ptr<PtyInput>, IoError> start(std::shared_ptr<pty::PtySession> pty, std::string endpoint,
                                           size_t depth, size_t max_bytes, PublisherPtr publisher);

    enum class Outcome { Queued, FullDepth, FullBytes, Closed };
    // Never blocks. FullDepth, FullBytes: the queue holds `depth` items (places held for
    // held-back input included), or the bytes would pass `max_bytes` (held-back bytes
    // included); back-pressure is raised (and published when it changes). Closed: the writer
    // thread has ended, or the program has ended (`end`). The bytes are dropped unless queued.
    Outcome try_enqueue(std::string bytes);
    // try_enqueue, true when queued.
    bool enqueue(std::string bytes) { return try_enqueue(std::move(bytes)) == Outcome::Queued; }

    // Raw input held back while a text is typed counts against the queue's bounds from the
    // moment it is held, so that releasing it later can never find the queue full: `n` more
    // bytes are counted, and a place in the queue is held when they start a new item
    // (`starts_item`: the held-back buffer was empty). Queued when counted; FullDepth or
    // FullBytes as for try_enqueue, with nothing counted. Never blocks.
    Outcome hold(size_t n, bool starts_item);
    // Queues held-back bytes as one item, in the place and within the bytes counted when
    // they were held: never refused for the bounds. False only once the writer thread has
    // ended.
    bool release_held(std::string bytes);
    // What a brain is told of input that was not queued: a full queue names the bound that
    // refused it.
    std::string refusal(Outcome outcome) const;
    void publish_backpressure(bool on) const;
    bool backpressure() const { return backpressure_.load(); }
    // Items queued and not yet taken by the writer thread, and their bytes; what is held for
    // held-back input included.
    size_t queued_items() const { return lane_->queued_items(); }
    size_t queued_bytes() const { return lane_->queued_bytes(); }

    // The program has ended: nothing is queued from now on, so no input is taken (and
    // acknowledged) for a program that can no longer read it.
    void end() { ended_.store(true, std::memory_order_release); }
    bool ended() const { return ended_.load(std::memory_order_acquire); }

    // `queue` has room for one item beyond the lane's depth (the direct path's wake-up item).
    PtyInput(channel::Sender<std::string> queue, std::string endpoint, PublisherPtr publisher,
             std::shared_ptr<InputLane> lane);

private:
    // The direct path: Queued when the bytes went to the terminal (or their rest was queued
    // first in line); none when the queue must take them.
    std::optional<Outcome> try_direct(const std::string& bytes);
    // Queued when the lane took the bytes into its count; else back-pressure is raised.
    Outcome counted(InputLane::Room room);
    void clear_backpressure();

    channel::Sender<std::string> queue_;
    const std::string endpoint_;
    std::atomic<bool> backpressure_{false};
    std::atomic<bool> ended_{false};
    const PublisherPtr publisher_;
    const std::shared_ptr<InputLane> lane_;
};
using InputPtr = std::shared_ptr<PtyInput>;

}  // namespace broker
