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
//   ranked::Mutex<Rank::Table> mu;   // ranked::Lock (or std::lock_guard, std::unique_lock)
//   ranked::CondVar cv;              // waits on a std::unique_lock of a ranked::Mutex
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

}  // namespace detail

// The checked mutex, in every build (the tests use it directly); Mutex below is this in
// builds with checks.
template <auto R>
class CAPABILITY("mutex") Checked {
public:
    static constexpr int rank = static_cast<int>(R);

    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
        detail::check_order(rank, nests_);
        mu_.lock();
        detail::note_held(this, rank, nests_);
    }
    bool try_lock() TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS {
        if (!mu_.try_lock()) return false;
        detail::note_held(this, rank, nests_);
        return true;
    }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        detail::note_released(this);
        mu_.unlock();
    }

private:
    static constexpr detail::Nests nests_ = &detail::nests<decltype(R)>;
    std::mutex mu_;
};

// A lock that one thread takes and another may let go (such as gate::Gate). Taking it is
// checked, and what a thread takes counts as held until it lets it go or hands it off
// (ranked::hand_off): a hold handed to another thread is counted by none until that thread
// takes it up (ranked::take_up). Letting go a hold this thread does not count is allowed.
template <auto R, class Lockable>
class CAPABILITY("mutex") CheckedHandoff {
public:
    static constexpr int rank = static_cast<int>(R);

    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
        detail::check_order(rank, nests_);
        l_.lock();
        detail::note_held(this, rank, nests_);
    }
    bool try_lock() TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS {
        if (!l_.try_lock()) return false;
        detail::note_held(this, rank, nests_);
        return true;
    }
    // For a Lockable that has it, as gate::Gate does.
    bool try_lock_until(std::chrono::steady_clock::time_point deadline) TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS {
        detail::check_order(rank, nests_);
        if (!l_.try_lock_until(deadline)) return false;
        detail::note_held(this, rank, nests_);
        return true;
    }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        detail::note_released_if_held(this);
        l_.unlock();
    }

    // The hold stays taken; which thread counts it the analysis cannot follow.
    void hand_off() { detail::note_released(this); }
    void take_up() { detail::note_held(this, rank, nests_); }

private:
    static constexpr detail::Nests nests_ = &detail::nests<decltype(R)>;
    Lockable l_;
};

// This thread stops counting a hand-off lock it holds, which stays taken for another thread
// to finish with and let go. Nothing for any other lock.
template <class L>
void hand_off(L&) {}
template <auto R, class Lockable>
void hand_off(CheckedHandoff<R, Lockable>& mu) {
    mu.hand_off();
}
// This thread takes up a hold handed off to it: counted as held, never waited for.
template <class L>
void take_up(L&) {}
template <auto R, class Lockable>
void take_up(CheckedHandoff<R, Lockable>& mu) {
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

}  // namespace ranked
