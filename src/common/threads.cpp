/*
 * Builds thread-start errors, simulates failed starts for tests, and implements the parked thread
 * behind Standby. The start template asks injected_failure before it creates a thread, and that
 * reads the process-wide table filled by fail_next_starts. A Standby shares a Slot with its
 * waiting thread, which wakes either to run the work handed over or to end without any.
 */
#include "common/threads.hpp"

#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace threads {

namespace {

struct Injected {
    std::mutex mu;
    // Counts stay above zero, as an entry is erased when it is used up; std::less<> allows lookup
    // by string_view without building a string.
    std::map<std::string, size_t, std::less<>> left;
    // Read on every start: no lock is taken while no test has set a failure up.
    std::atomic<bool> armed{false};
};

Injected& injected() {
    // Never destroyed: detached threads may still start threads while the process exits.
    static auto& i = *new Injected;
    return i;
}

}  // namespace

IoError start_error(std::string_view what, int code) {
    return IoError::from_errno(code, "cannot start the " + std::string(what) + " thread");
}

void fail_next_starts(std::string_view what, size_t count) {
    auto& i = injected();
    std::lock_guard l(i.mu);
    if (count == 0)
        i.left.erase(std::string(what));
    else
        i.left[std::string(what)] = count;
    i.armed.store(!i.left.empty(), std::memory_order_release);
}

namespace detail {

int injected_failure(std::string_view what) {
    auto& i = injected();
    if (!i.armed.load(std::memory_order_acquire)) return 0;
    std::lock_guard l(i.mu);
    auto it = i.left.find(what);
    if (it == i.left.end()) return 0;
    if (--it->second == 0) i.left.erase(it);
    i.armed.store(!i.left.empty(), std::memory_order_release);
    return EAGAIN;
}

}  // namespace detail

// ---- Standby ----

struct Standby::Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> work;
    bool dropped = false;
};

Result<Standby, IoError> Standby::start(std::string_view what) {
    auto slot = std::make_shared<Slot>();
    auto started = start_detached(what, [slot] {
        std::function<void()> work;
        {
            std::unique_lock l(slot->mu);
            // The predicate also covers work handed over before the thread gets here, when the
            // notification reaches nobody.
            slot->cv.wait(l, [&] { return slot->work || slot->dropped; });
            work = std::move(slot->work);
        }
        // Runs after the lock is released, so long work never holds the slot's mutex.
        if (work) work();
    });
    if (!started.ok()) return result::err(std::move(started).error());
    return Standby(std::move(slot));
}

Standby& Standby::operator=(Standby&& o) noexcept {
    if (this != &o) {
        // Releases the thread held so far, which would otherwise wait forever.
        drop();
        slot_ = std::move(o.slot_);
    }
    return *this;
}

Standby::~Standby() { drop(); }

void Standby::hand(std::function<void()> work) {
    // Emptying slot_ makes the destructor's drop do nothing, and the local pointer keeps the
    // condition variable alive through the notify even if the thread has already ended.
    auto slot = std::move(slot_);
    if (!slot) result::fatal("threads::Standby: work handed twice");
    {
        std::lock_guard l(slot->mu);
        slot->work = std::move(work);
    }
    slot->cv.notify_one();
}

void Standby::drop() {
    auto slot = std::move(slot_);
    if (!slot) return;
    {
        std::lock_guard l(slot->mu);
        slot->dropped = true;
    }
    slot->cv.notify_one();
}

}  // namespace threads
