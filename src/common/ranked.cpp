#include "common/ranked.hpp"

#include <cstddef>
#include <string>

#include "common/result.hpp"

namespace ranked::detail {

namespace {

struct HeldLock {
    const void* mu;
    int rank;
};

// Deeper than any nesting the lock order allows.
constexpr size_t kMostHeld = 32;

struct Held {
    HeldLock locks[kMostHeld];
    size_t count = 0;
};

thread_local Held held;

}  // namespace

void check_order(int rank) {
    for (size_t i = 0; i < held.count; ++i) {
        if (held.locks[i].rank < rank) continue;
        fatal("lock order: a lock of rank " + std::to_string(rank) + " taken while holding one of rank " +
              std::to_string(held.locks[i].rank));
    }
}

void note_held(const void* mu, int rank) {
    if (held.count == kMostHeld) fatal("lock order: more than " + std::to_string(kMostHeld) + " ranked locks held");
    held.locks[held.count++] = HeldLock{mu, rank};
}

void note_released(const void* mu) {
    // Usually the newest, but a std::unique_lock may let go out of order.
    for (size_t i = held.count; i-- > 0;) {
        if (held.locks[i].mu != mu) continue;
        for (size_t j = i + 1; j < held.count; ++j) held.locks[j - 1] = held.locks[j];
        --held.count;
        return;
    }
    fatal("lock order: a ranked lock let go by a thread that does not hold it");
}

}  // namespace ranked::detail
