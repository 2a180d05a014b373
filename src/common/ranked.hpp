// Mutexes that know their place in a lock order. Each is given a rank; a thread may take a
// lock only while every ranked lock it holds has a lower rank, so locks are always nested in
// rank order and two threads can never wait for each other through them. A set of ranks may
// also say which nestings it allows at all (`may_nest`, below): a leaf takes nothing under it.
//
// Builds with checks (NDEBUG not defined, or ORVO_LOCK_CHECK defined) keep, per thread, the
// ranked locks it holds, and taking one of the same or a lower rank than one held is fatal,
// naming both ranks, as is a nesting its set does not allow. A try lock cannot wait, so it is
// not checked, but what it takes counts as held. Builds without checks use a plain std::mutex
// and std::condition_variable: the ranks cost nothing there.
//
//   ranked::Mutex<Rank::Table> mu;   // taken by ranked::Lock, or ranked::UniqueLock
//   ranked::CondVar cv;              // waited on through a ranked::UniqueLock
//
// std::lock_guard and std::unique_lock work too, but the thread-safety analysis (common/tsa.hpp)
// cannot see what they hold: a field guarded by the mutex is read under ranked::Lock or
// ranked::UniqueLock.
//
// The set of ranks `E` allows only the nestings that a function found by argument-dependent
// lookup accepts:
//
//   constexpr bool may_nest(E outer, E inner);
//
// where `outer` is the highest-ranked lock of the set the thread holds. Without it, every
// nesting in rank order is allowed.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <mutex>

#include "common/tsa.hpp"

#if !defined(NDEBUG) && !defined(ORVO_LOCK_CHECK)
#define ORVO_LOCK_CHECK 1
#endif

namespace ranked {

namespace detail {

// Whether a lock of rank `inner` may be taken while the lock of rank `outer` of the same set
// is the highest of that set held.
using Nests = bool (*)(int outer, int inner);

template <class E>
concept HasNesting = requires(E e) {
    { may_nest(e, e) } -> std::convertible_to<bool>;
};

template <class E>
bool nests(int outer, int inner) {
    if constexpr (HasNesting<E>) {
        return may_nest(static_cast<E>(outer), static_cast<E>(inner));
    } else {
        return true;
    }
}

// Fatal unless every ranked lock this thread holds has a rank below `rank`, and the highest
// held of the same set (`nests`) allows it.
void check_order(int rank, Nests nests);
// This thread now holds `mu` of `rank`, or no longer holds it (fatal when it did not).
void note_held(const void* mu, int rank, Nests nests);
void note_released(const void* mu);
// As note_released, but nothing when this thread does not hold `mu`.
void note_released_if_held(const void* mu);

// A lockable `L` whose takes are checked and counted, as the two kinds below share them.
// `kHandoff`: another thread may let it go (see CheckedHandoff). The primitives carry the
// capability's attributes for their callers; their bodies hold the inner lock, which the
// analysis cannot see, so they alone are left out of it.
template <auto R, class L, bool kHandoff>
class CAPABILITY("mutex") Tracked {
public:
    static constexpr int rank = static_cast<int>(R);

    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
        check_order(rank, nests_);
        l_.lock();
        note_held(this, rank, nests_);
    }
    bool try_lock() TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS {
        if (!l_.try_lock()) return false;
        note_held(this, rank, nests_);
        return true;
    }
    // For a lockable that has it, as gate::Gate does. It waits, so it is checked.
    bool try_lock_until(std::chrono::steady_clock::time_point deadline) TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS {
        check_order(rank, nests_);
        if (!l_.try_lock_until(deadline)) return false;
        note_held(this, rank, nests_);
        return true;
    }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if constexpr (kHandoff) {
            note_released_if_held(this);
        } else {
            note_released(this);
        }
        l_.unlock();
    }

    // The hold stays taken; which thread counts it the analysis cannot follow.
    void hand_off() requires kHandoff { note_released(this); }
    void take_up() requires kHandoff { note_held(this, rank, nests_); }

private:
    static constexpr Nests nests_ = &nests<decltype(R)>;
    L l_;
};

}  // namespace detail

// The checked mutex, in every build (the tests use it directly); Mutex below is this in
// builds with checks.
template <auto R>
using Checked = detail::Tracked<R, std::mutex, false>;

// A lock that one thread takes and another may let go (such as gate::Gate). Taking it is
// checked, and what a thread takes counts as held until it lets it go or hands it off
// (ranked::hand_off): a hold handed to another thread is counted by none until that thread
// takes it up (ranked::take_up). Letting go a hold this thread does not count is allowed.
template <auto R, class Lockable>
using CheckedHandoff = detail::Tracked<R, Lockable, true>;

// This thread stops counting a hand-off lock it holds, which stays taken for another thread
// to finish with and let go. Nothing for any other lock.
template <class L>
void hand_off(L&) {}
template <auto R, class Lockable>
void hand_off(detail::Tracked<R, Lockable, true>& mu) {
    mu.hand_off();
}
// This thread takes up a hold handed off to it: counted as held, never waited for.
template <class L>
void take_up(L&) {}
template <auto R, class Lockable>
void take_up(detail::Tracked<R, Lockable, true>& mu) {
    mu.take_up();
}

#ifdef ORVO_LOCK_CHECK
template <auto R>
using Mutex = Checked<R>;
template <auto R, class Lockable>
using Handoff = CheckedHandoff<R, Lockable>;
using CondVar = std::condition_variable_any;
inline constexpr bool kChecked = true;
#else
template <auto R>
using Mutex = std::mutex;
template <auto R, class Lockable>
using Handoff = Lockable;
using CondVar = std::condition_variable;
inline constexpr bool kChecked = false;
#endif

// Holds a lock for its scope, as std::lock_guard does, and says so to the thread-safety
// analysis.
template <class M>
class SCOPED_CAPABILITY Lock {
public:
    explicit Lock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~Lock() RELEASE() { mu_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    M& mu_;
};

// As std::unique_lock, for what a scoped lock cannot do: a timed take, letting go and taking
// again within the scope, and waiting on a ranked::CondVar. The analysis follows each: the
// fields the lock guards may be read only while it is held, and a wait hands the lock back
// held.
//
//   ranked::UniqueLock l(mu, std::defer_lock);
//   if (!l.try_lock_until(deadline)) return expired;
//   l.wait(cv, [&]() REQUIRES(mu) { return ready; });
template <class M>
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(M& mu) ACQUIRE(mu) : l_(mu) {}
    UniqueLock(M& mu, std::defer_lock_t) EXCLUDES(mu) : l_(mu, std::defer_lock) {}
    // Lets go only what it holds then.
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() { l_.lock(); }
    bool try_lock_until(std::chrono::steady_clock::time_point deadline) TRY_ACQUIRE(true) {
        return l_.try_lock_until(deadline);
    }
    void unlock() RELEASE() { l_.unlock(); }
    bool owns_lock() const { return l_.owns_lock(); }

    // Waits on `cv` until `done()` holds, which is called with the lock held: a lambda that
    // reads guarded fields says so (`[&]() REQUIRES(mu) {...}`). The lock is held on return.
    template <class CV, class Pred>
    void wait(CV& cv, Pred done) {
        cv.wait(l_, std::move(done));
    }
    // As wait, giving up at `deadline`; what `done()` says then.
    template <class CV, class Clock, class Dur, class Pred>
    bool wait_until(CV& cv, const std::chrono::time_point<Clock, Dur>& deadline, Pred done) {
        return cv.wait_until(l_, deadline, std::move(done));
    }
    template <class CV, class Rep, class Per, class Pred>
    bool wait_for(CV& cv, const std::chrono::duration<Rep, Per>& d, Pred done) {
        return cv.wait_for(l_, d, std::move(done));
    }

private:
    std::unique_lock<M> l_;
};

}  // namespace ranked
