// Mutexes that know their place in a lock order. Each is given a rank; a thread may take a
// lock only while every ranked lock it holds has a lower rank, so locks are always nested in
// rank order and two threads can never wait for each other through them.
//
// Builds with checks (NDEBUG not defined) keep, per thread, the ranked locks it holds, and
// taking one of the same or a lower rank than one held is fatal, naming both ranks. A try
// lock cannot wait, so it is not checked, but what it takes counts as held. Builds without
// checks use a plain std::mutex and std::condition_variable: the ranks cost nothing there.
//
//   ranked::Mutex<Rank::Table> mu;   // std::lock_guard, std::unique_lock work as for a mutex
//   ranked::CondVar cv;              // waits on a std::unique_lock of a ranked::Mutex
#pragma once

#include <condition_variable>
#include <mutex>

namespace ranked {

namespace detail {

// Fatal unless every ranked lock this thread holds has a rank below `rank`.
void check_order(int rank);
// This thread now holds `mu` of `rank`, or no longer holds it (fatal when it did not).
void note_held(const void* mu, int rank);
void note_released(const void* mu);

}  // namespace detail

// The checked mutex, in every build (the tests use it directly); Mutex below is this in
// builds with checks.
template <auto R>
class Checked {
public:
    static constexpr int rank = static_cast<int>(R);

    void lock() {
        detail::check_order(rank);
        mu_.lock();
        detail::note_held(this, rank);
    }
    bool try_lock() {
        if (!mu_.try_lock()) return false;
        detail::note_held(this, rank);
        return true;
    }
    void unlock() {
        detail::note_released(this);
        mu_.unlock();
    }

private:
    std::mutex mu_;
};

// A lock that one thread takes and another may let go (such as gate::Gate): taking it is
// checked against what the taking thread holds, but it is not counted as held, since the
// thread that lets it go may be another one. Locks taken under it are not checked against it.
template <auto R, class Lockable>
class CheckedHandoff : public Lockable {
public:
    void lock() {
        detail::check_order(static_cast<int>(R));
        Lockable::lock();
    }
};

#ifdef NDEBUG
template <auto R>
using Mutex = std::mutex;
template <auto R, class Lockable>
using Handoff = Lockable;
using CondVar = std::condition_variable;
#else
template <auto R>
using Mutex = Checked<R>;
template <auto R, class Lockable>
using Handoff = CheckedHandoff<R, Lockable>;
using CondVar = std::condition_variable_any;
#endif

// Whether this build checks the order.
#ifdef NDEBUG
inline constexpr bool kChecked = false;
#else
inline constexpr bool kChecked = true;
#endif

}  // namespace ranked
