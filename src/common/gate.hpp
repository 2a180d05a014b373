// A lock held by one thread at a time that any thread may let go, optionally waited for only
// up to a deadline: for a hold taken on one thread and finished on another, and for timed
// waits. Not a std::timed_mutex: its timed lock goes through pthread_mutex_clocklock, which
// the thread sanitizer cannot see, so every later unlock would be reported as an unlock of
// an unlocked mutex. Meets the standard's Lockable requirements (std::lock_guard works).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/tsa.hpp"

namespace gate {

class CAPABILITY("mutex") Gate {
public:
    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return !held_; });
        held_ = true;
    }
    bool try_lock() TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS {
        std::lock_guard l(m_);
        if (held_) return false;
        held_ = true;
        return true;
    }
    bool try_lock_until(std::chrono::steady_clock::time_point deadline) TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS {
        std::unique_lock l(m_);
        if (!cv_.wait_until(l, deadline, [&] { return !held_; })) return false;
        held_ = true;
        return true;
    }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        {
            std::lock_guard l(m_);
            held_ = false;
        }
        cv_.notify_one();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
};

}  // namespace gate
