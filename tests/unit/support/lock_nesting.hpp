// Lock nestings as rows of a table, for the tests of a lock order: `nest<A, B, C>` takes a
// fresh lock of each type in turn, outer first, each held while the next is taken, and a
// table of fatal nestings is checked row by row, each dying with its message, and a table of
// allowed ones, each passing.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <span>
#include <string>

namespace lock_nesting {

template <class Outer, class... Inner>
void nest() {
    Outer mu;
    std::lock_guard l(mu);
    if constexpr (sizeof...(Inner) > 0) nest<Inner...>();
}

struct Fatal {
    const char* what;
    void (*nest)();
    std::string message;
};

inline void expect_each_fatal(std::span<const Fatal> rows) {
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_DEATH(r.nest(), r.message);
    }
}

struct Allowed {
    const char* what;
    void (*nest)();
};

inline void expect_each_passes(std::span<const Allowed> rows) {
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        r.nest();
    }
}

}  // namespace lock_nesting
