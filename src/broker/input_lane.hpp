// The order of a session's terminal input (`InputLane`), and the bounds of its queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "broker/lockrank.hpp"
#include "common/channel.hpp"
#include "common/ranked.hpp"
#include "common/tsa.hpp"
#include "term/pty.hpp"

namespace broker {

// The bounds of a session's input queue, each of a type of its own so that the two cannot be
// swapped: items (places held for held-back input included), and their bytes.
struct InputDepth {
    size_t items = 0;
};
struct InputMaxBytes {
    size_t bytes = 0;
};

// The order of a session's terminal input, which two threads write: the input writer thread,
// with the items it takes from the queue, and a caller's thread, with input that finds nothing
// queued and nobody writing (the direct path). The lane owns what keeps them in order: the
// write lock, the count of items queued or being written (a direct write never passes input
// taken before it), and the rest of a direct write the terminal had no room for, written
// before anything queued after it. It also counts the items and bytes held against the
// queue's bounds. Every input byte reaches the terminal through `apply`.
class InputLane {
public:
    InputLane(std::shared_ptr<pty::PtySession> pty, InputDepth depth, InputMaxBytes max_bytes)
        : pty_(std::move(pty)), depth_(depth.items), max_bytes_(max_bytes.bytes) {}

    enum class Room { Taken, FullDepth, FullBytes };

    // One item counted against the bounds and as unwritten, to be queued by `queue`, which
    // consumes it; dropped unqueued, it gives its count back. Only the lane makes one, so no
    // item reaches the queue uncounted or counted the wrong way.
    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept : lane_(std::exchange(other.lane_, nullptr)), bytes_(other.bytes_) {}
        Ticket& operator=(Ticket&&) = delete;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() {
            if (lane_) lane_->give_back(bytes_);
        }

    private:
        friend class InputLane;
        Ticket(InputLane* lane, size_t bytes) : lane_(lane), bytes_(bytes) {}
        InputLane* lane_;
        size_t bytes_;
    };
    // A ticket, or the bound that refused the item (nothing counted).
    struct Reserved {
        Room room;
        std::optional<Ticket> ticket;
    };

    // Counts an item of `n` bytes about to be queued: it counts as unwritten at once, so a
    // direct write that looks after this one waits its turn. A single item larger than the
    // byte bound is taken when nothing else waits.
    Reserved reserve_item(size_t n);
    // Counts `n` held-back bytes and, with `new_item`, the place of the item they start; as
    // reserve_item otherwise. Held-back bytes are not unwritten until `take_held` (a direct
    // write is not kept waiting by input that is still held).
    Room reserve_held(size_t n, bool new_item);
    // The ticket of held-back bytes about to be queued: `n`, all the bytes held in the place
    // that reserve_held counted. None when no held place is counted.
    std::optional<Ticket> take_held(size_t n);
    // Queues the item of `ticket` (its `bytes`). False once the writer thread has ended: the
    // ticket's count is given back.
    bool queue(Ticket ticket, channel::Sender<std::string>& queue, std::string bytes);

    // Who applies an item: the writer thread, with an item it took from the queue (it waits
    // for the lock and for the terminal), or a caller's thread, directly (it never waits).
    enum class By { Writer, Caller };
    enum class Applied {
        // Written, or lost to a failed write (that item only, some bytes may have gone out).
        Written,
        // By::Caller only: nothing written; someone writes, input taken before it still waits,
        // or the terminal had no room at all, so the queue must take it to keep the order.
        Queue,
        // By::Caller only: written in part; the rest is first in line, counted as one queued
        // item, and the writer thread must be woken for it (`queue` an empty item with `rest`).
        Rest,
    };
    // Writes one input item to the terminal under the write lock, after what is left of a
    // direct write before it. With Rest, `rest` receives the ticket of the wake-up item.
    Applied apply(By by, std::string_view bytes, std::optional<Ticket>& rest);

    // Items queued and not yet taken by the writer thread, and their bytes; what is held for
    // held-back input included.
    size_t queued_items() const { return queued_items_.load(std::memory_order_acquire); }
    size_t queued_bytes() const { return queued_bytes_.load(std::memory_order_acquire); }
    size_t depth() const { return depth_; }
    size_t max_bytes() const { return max_bytes_; }

private:
    // Counts `n` bytes and, with `new_item`, one place against the bounds; nothing is counted
    // unless Taken.
    Room count(size_t n, bool new_item);
    void give_back(size_t n);
    // What is left of a direct write, written before the writer's next item.
    void write_front() REQUIRES(write_mu_);
    // The direct path of `apply`, the write lock taken without waiting.
    Applied apply_direct(std::string_view bytes, std::optional<Ticket>& rest) REQUIRES(write_mu_);

    const std::shared_ptr<pty::PtySession> pty_;
    const size_t depth_;
    const size_t max_bytes_;
    // Whoever writes to the terminal holds it.
    ranked::Mutex<LockRank::InputLane> write_mu_;
    std::string front_ GUARDED_BY(write_mu_);
    std::atomic<size_t> unwritten_{0};
    // Items in the queue not yet taken by the writer, and places held for held-back input.
    std::atomic<size_t> queued_items_{0};
    std::atomic<size_t> queued_bytes_{0};
    // Places counted for held-back input and not yet taken to be queued.
    std::atomic<size_t> held_places_{0};
};

}  // namespace broker
