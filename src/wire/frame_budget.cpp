/*
 * Shares a fixed number of bytes among threads. acquire takes room at once when nobody waits, else
 * queues a Waiter and sleeps on its own eventfd; release and withdrawals run grant_locked, which
 * hands out room, sets the granted flag and wakes the waiter. The mutex guards counters, queue and
 * flags, and is let go before sleeping.
 */
#include "wire/frame_budget.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "wire/reader.hpp"

namespace codec {

namespace {

// The descriptor a waiter is woken on; -1 when the system gives none.
int make_wake() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
void signal_wake(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}
void drain_wake(int fd) {
    if (fd < 0) return;
    uint64_t v;
    (void)!::read(fd, &v, sizeof v);
}

}  // namespace

FrameBudget::FrameBudget(size_t limit) : limit_(limit < kLeast ? kLeast : limit), reclaim_(make_wake()) {}

FrameBudget::~FrameBudget() {
    if (reclaim_ >= 0) ::close(reclaim_);
}

void FrameBudget::grant_locked() {
    size_t free = limit_ - used_;
    // The least a waiter ahead of the one looked at may still be passed by.
    size_t ahead = std::numeric_limits<size_t>::max();
    for (size_t i = 0; i < queue_.size() && free > 0;) {
        Waiter& w = *queue_[i];
        // With 25 free, a first waiter for 30 stays and sets ahead to 30; a second for 20 is
        // granted, cutting the first's allowance and ahead to 10. A third for 15 must then wait
        // even if 15 were free. Since a grant never exceeds ahead, the subtractions below cannot
        // wrap.
        if (w.n > free || w.n > ahead) {
            ahead = std::min(ahead, w.allowance);
            ++i;
            continue;
        }
        for (size_t j = 0; j < i; ++j) queue_[j]->allowance -= w.n;
        if (i > 0) ahead -= w.n;
        used_ += w.n;
        free -= w.n;
        peak_ = std::max(peak_, used_);
        w.granted = true;
        signal_wake(w.wake);
        queue_.erase(queue_.begin() + static_cast<ptrdiff_t>(i));
    }
    waiting_.store(queue_.size(), std::memory_order_release);
    // Readable while anyone waits: readers that keep room between frames give it back.
    if (queue_.empty() == reclaim_set_) {
        if (reclaim_set_)
            drain_wake(reclaim_);
        else
            signal_wake(reclaim_);
        reclaim_set_ = !reclaim_set_;
    }
}

void FrameBudget::withdraw_locked(Waiter& w) {
    // A grant can land just before the caller takes the lock; the waiter has then left the queue,
    // and its room is returned instead.
    if (w.granted) {
        used_ -= std::min(w.n, used_);
    } else {
        queue_.erase(std::find(queue_.begin(), queue_.end(), &w));
    }
    // Its room, or the allowance it kept others to, may let the next ones in.
    grant_locked();
}

FrameBudget::Outcome FrameBudget::acquire(size_t n, const Watch& watch, std::optional<Deadline> deadline) {
    if (n > limit_) return Outcome::TooLarge;
    if (try_acquire(n)) return Outcome::Taken;
    // The queue points at this stack object, so each return below follows a grant or
    // withdraw_locked, which takes it out.
    Waiter me{n, n, make_wake()};
    struct CloseWake {
        int fd;
        ~CloseWake() {
            if (fd >= 0) ::close(fd);
        }
    } close_wake{me.wake};
    {
        std::lock_guard l(mu_);
        queue_.push_back(&me);
        // Room may have come free since try_acquire, or a smaller request may pass those waiting;
        // no later release is certain to grant it.
        grant_locked();
    }
    for (;;) {
        {
            std::lock_guard l(mu_);
            if (me.granted) return Outcome::Taken;
            if (deadline && Clock::now() >= *deadline) {
                withdraw_locked(me);
                return Outcome::TimedOut;
            }
        }
        std::optional<Deadline> until = deadline;
        if (me.wake < 0) {
            const auto recheck = Clock::now() + kRecheck;
            until = until ? std::min(*until, recheck) : recheck;
        }
        bool gone = false;
        if (watch)
            gone = watch(me.wake, until);
        else
            wait_readable(me.wake, until);
        // Drained before granted is looked at again: the flag is set ahead of its signal, so a
        // wake swallowed here is still noticed.
        drain_wake(me.wake);
        if (gone) {
            std::lock_guard l(mu_);
            withdraw_locked(me);
            return Outcome::Gone;
        }
    }
}

bool FrameBudget::try_acquire(size_t n) {
    std::lock_guard l(mu_);
    // Free room is refused while others queue, so a newcomer cannot slip past their allowances
    // uncounted.
    if (!queue_.empty() || limit_ - used_ < n) return false;
    used_ += n;
    peak_ = std::max(peak_, used_);
    return true;
}

void FrameBudget::release(size_t n) {
    if (n == 0) return;
    std::lock_guard l(mu_);
    used_ -= std::min(n, used_);
    grant_locked();
}

size_t FrameBudget::in_use() const {
    std::lock_guard l(mu_);
    return used_;
}

size_t FrameBudget::peak() const {
    std::lock_guard l(mu_);
    return peak_;
}

}  // namespace codec
