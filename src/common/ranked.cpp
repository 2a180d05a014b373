/*
 * Keeps a per-thread array of held locks, so the checks need no lock of their own. Tracked calls
 * check_order before it may block, note_held once the lock is taken, and a release function before
 * the inner unlock. Entries sit in the order taken, which a try lock can make differ from rank
 * order.
 */
#include "common/ranked.hpp"

#include <cstddef>
#include <string>

#include "common/result.hpp"

namespace ranked::detail {

namespace {

struct HeldLock {
    const void* mu;
    int rank;
    Nests nests;
};

// Deeper than any nesting the lock order allows.
constexpr size_t kMostHeld = 32;

struct Held {
    HeldLock locks[kMostHeld];
    size_t count = 0;
};

thread_local Held held;

}  // namespace

void check_order(int rank, Nests nests) {
    const HeldLock* outer = nullptr;  // the highest held of the same set
    for (size_t i = 0; i < held.count; ++i) {
        const HeldLock& h = held.locks[i];
        if (h.rank >= rank)
            fatal("lock order: a lock of rank " + std::to_string(rank) + " taken while holding one of rank " +
                  std::to_string(h.rank));
        // Ranks are compared across all sets, but only locks with the same nests pointer reach the
        // nesting rule. With 10 and 20 of one set held, taking 30 asks only nests(20, 30).
        if (h.nests == nests && (!outer || h.rank > outer->rank)) outer = &h;
    }
    if (outer && !nests(outer->rank, rank))
        fatal("lock order: a lock of rank " + std::to_string(rank) + " taken under one of rank " +
              std::to_string(outer->rank) + ", a nesting the order does not allow");
}

void note_held(const void* mu, int rank, Nests nests) {
    if (held.count == kMostHeld) fatal("lock order: more than " + std::to_string(kMostHeld) + " ranked locks held");
    held.locks[held.count++] = HeldLock{mu, rank, nests};
}

namespace {

bool release(const void* mu) {
    // Usually the newest, but a std::unique_lock may let go out of order.
    for (size_t i = held.count; i-- > 0;) {
        if (held.locks[i].mu != mu) continue;
        // Closes the gap, since the scans read every slot below count.
        for (size_t j = i + 1; j < held.count; ++j) held.locks[j - 1] = held.locks[j];
        --held.count;
        return true;
    }
    return false;
}

}  // namespace

void note_released(const void* mu) {
    if (!release(mu)) fatal("lock order: a ranked lock let go by a thread that does not hold it");
}

void note_released_if_held(const void* mu) { (void)release(mu); }

}  // namespace ranked::detail
