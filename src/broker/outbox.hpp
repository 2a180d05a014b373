// One subscriber's outgoing lane: a bounded queue drained by the subscriber's forwarder
// thread, which the thread that produces the frames may pass by and write a frame itself
// when nothing is queued and nobody is writing. That saves the forwarder's wake-up per frame
// on the main road, where the subscriber keeps up; a subscriber that falls behind is served
// by its forwarder alone, as if the lane had no such shortcut.
//
// Order is the queue's: one party writes at a time (the lane's holder), a frame is passed by
// only when nothing is queued, and what the producer could not write without waiting goes to
// the forwarder ahead of anything queued: the frame it began (`Carry`, with the writer hold
// that began it, so nothing can come between its parts) and the frames after it. A producer
// that holds the lane may claim further frames and write them together. The forwarder holds
// the lane from the start, so that whatever it writes before its live phase comes first.
//
// Lock order: the producer offers with its own state lock held, and this lane's lock is
// taken inside it (a leaf). No writer is taken under either.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "broker/lockrank.hpp"
#include "common/ranked.hpp"
#include "common/result.hpp"
#include "common/tsa.hpp"

namespace outbox {

// What a forwarder must finish before anything queued: an item the producer began (`offset`
// bytes of it are out, under `hold`) or could not start (offset 0, no hold).
template <class T, class Hold>
struct Carry {
    T item;
    size_t offset = 0;
    Hold hold;
};

template <class T, class Hold>
class Outbox {
public:
    enum class Offer {
        Claimed,  // the caller writes the item itself, then says direct_done or hand_over,
                  // before it blocks: until then the forwarder cannot write to the lane
        Queued,
        Deferred,  // queued, and the forwarder is left asleep until `wake`
        Full,      // nothing queued: the queue holds `capacity` items
        Closed,   // nothing queued: the forwarder is gone
    };

    struct Batch {
        std::optional<Carry<T, Hold>> carry;
        std::vector<T> items;
    };

    explicit Outbox(size_t capacity) : capacity_(capacity) {}
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // ---- the producer's side ----

    // Claims the lane for the caller (or keeps the caller's claim) when `may_claim`, the
    // forwarder is not writing and nothing waits; queues `item` otherwise, unless the queue is
    // full or its forwarder gone. Never blocks. A sleeping forwarder is woken once `wake_at`
    // items are queued; below that the offer is Deferred the first time, and the caller owes
    // the lane a `wake` (later offers that leave it asleep say Queued).
    Offer offer(const T& item, bool may_claim, size_t wake_at = 1) {
        {
            ranked::Lock l(mu_);
            if (!receiver_alive_ || closed_) return Offer::Closed;
            if (may_claim && holder_ != Holder::Forwarder && !carry_ && items_.empty()) {
                holder_ = Holder::Producer;
                return Offer::Claimed;
            }
            if (items_.size() >= capacity_) return Offer::Full;
            items_.push_back(item);
            if (holder_ != Holder::None) return Offer::Queued;  // taken once the holder is done
            if (items_.size() < wake_at) {
                if (wake_owed_) return Offer::Queued;
                wake_owed_ = true;
                return Offer::Deferred;
            }
            wake_owed_ = false;
        }
        cv_.notify_one();
        return Offer::Queued;
    }

    // Wakes the forwarder for what was queued without waking it.
    void wake() {
        {
            ranked::Lock l(mu_);
            if (!wake_owed_) return;
            wake_owed_ = false;
        }
        cv_.notify_one();
    }

    // The claimed items went out whole: the lane is free again.
    void direct_done() {
        bool wake;
        {
            ranked::Lock l(mu_);
            holder_ = Holder::None;
            wake = !items_.empty() || closed_;
        }
        if (wake) cv_.notify_one();
    }

    // The producer leaves claimed items to the forwarder, which finishes `carry` (when there
    // is one) and then writes `rest`, before anything queued. With `wake` false the forwarder
    // is left asleep and the caller owes the lane a `wake`.
    void hand_over(std::optional<Carry<T, Hold>> carry, std::vector<T> rest, bool wake = true) {
        {
            ranked::Lock l(mu_);
            // A claim is never granted while a carry waits, so there is never a second one.
            if (carry_) fatal("outbox: a second carry");
            carry_ = std::move(carry);
            items_.insert(items_.begin(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
            holder_ = Holder::None;
            wake_owed_ = !wake;
        }
        if (wake) cv_.notify_one();
    }

    // No more offers: the forwarder drains what is left, then ends. Closed twice is once.
    void close() {
        {
            ranked::Lock l(mu_);
            closed_ = true;
        }
        cv_.notify_one();
    }

    // ---- the forwarder's side ----

    // Waits until the lane is free and there is something to write, takes it into `out` (the
    // carry and up to `most` queued items) and marks the lane busy; false once the lane is
    // closed and everything is written.
    bool take(size_t most, Batch& out) {
        out.carry.reset();
        out.items.clear();
        ranked::Lock l(mu_);
        while (!(holder_ == Holder::None && (carry_ || !items_.empty() || closed_))) wait();
        if (!carry_ && items_.empty()) return false;
        out.carry.swap(carry_);
        while (!items_.empty() && out.items.size() < most) {
            out.items.push_back(std::move(items_.front()));
            items_.pop_front();
        }
        holder_ = Holder::Forwarder;
        return true;
    }

    // The forwarder is done writing for now: the producer may pass by again.
    void release() {
        ranked::Lock l(mu_);
        holder_ = Holder::None;
    }

    // The forwarder ends: later offers are Closed, and whatever is queued is dropped.
    void receiver_gone() {
        std::deque<T> dropped;
        std::optional<Carry<T, Hold>> carry;
        {
            ranked::Lock l(mu_);
            receiver_alive_ = false;
            dropped.swap(items_);
            carry.swap(carry_);
        }
    }

private:
    // Waits for a notice on `cv_`, the lock let go meanwhile and held again after. The wait
    // takes a std::unique_lock, which the analysis cannot see: it is made to adopt the hold
    // of the caller's scope and to give it back, never to let go of it itself.
    void wait() REQUIRES(mu_) {
        std::unique_lock l(mu_, std::adopt_lock);
        cv_.wait(l);
        l.release();
    }

    const size_t capacity_;
    ranked::Mutex<broker::LockRank::Lane> mu_;
    ranked::CondVar cv_;
    std::deque<T> items_ GUARDED_BY(mu_);
    std::optional<Carry<T, Hold>> carry_ GUARDED_BY(mu_);
    enum class Holder { None, Producer, Forwarder };
    Holder holder_ GUARDED_BY(mu_) = Holder::Forwarder;  // until the forwarder first lets go
    bool closed_ GUARDED_BY(mu_) = false;
    bool receiver_alive_ GUARDED_BY(mu_) = true;
    bool wake_owed_ GUARDED_BY(mu_) = false;  // items were queued without waking the forwarder
};

// The producer's handle: closes the lane when it goes, as a queue's last sender would.
template <class T, class Hold>
class Sender {
public:
    explicit Sender(std::shared_ptr<Outbox<T, Hold>> box) : box_(std::move(box)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            if (box_) box_->close();
            box_ = std::move(o.box_);
        }
        return *this;
    }
    ~Sender() {
        if (box_) box_->close();
    }
    Outbox<T, Hold>* operator->() const { return box_.get(); }
    const std::shared_ptr<Outbox<T, Hold>>& shared() const { return box_; }

private:
    std::shared_ptr<Outbox<T, Hold>> box_;
};

// The forwarder's handle: its lane refuses offers once it goes.
template <class T, class Hold>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<Outbox<T, Hold>> box) : box_(std::move(box)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
        if (box_) box_->receiver_gone();
    }
    Outbox<T, Hold>* operator->() const { return box_.get(); }

private:
    std::shared_ptr<Outbox<T, Hold>> box_;
};

template <class T, class Hold>
std::pair<Sender<T, Hold>, Receiver<T, Hold>> make(size_t capacity) {
    auto box = std::make_shared<Outbox<T, Hold>>(capacity);
    return {Sender<T, Hold>(box), Receiver<T, Hold>(box)};
}

}  // namespace outbox
