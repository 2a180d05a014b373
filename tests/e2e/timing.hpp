// Test-side time bounds. Every bound is multiplied by ORVO_TEST_TIMEOUT_SCALE (default 1)
// so that slow builds (sanitizers) keep the same logic with longer waits.
#pragma once

#include <chrono>

namespace e2e {

using Clock = std::chrono::steady_clock;

// The factor from ORVO_TEST_TIMEOUT_SCALE: a positive number, 1 when unset or unreadable.
double timeout_scale();

// `d` multiplied by the scale factor.
std::chrono::nanoseconds scaled(std::chrono::nanoseconds d);

// A point in time that a wait must not pass.
class Deadline {
public:
    // Now plus `d`, scaled.
    static Deadline in(std::chrono::nanoseconds d) { return Deadline(Clock::now() + scaled(d)); }

    bool passed() const { return Clock::now() >= at_; }
    // Time left, zero once passed.
    std::chrono::nanoseconds left() const {
        auto now = Clock::now();
        return now >= at_ ? std::chrono::nanoseconds(0) : at_ - now;
    }
    Clock::time_point at() const { return at_; }
    // The earlier of the two.
    Deadline min(const Deadline& o) const { return o.at_ < at_ ? o : *this; }

private:
    explicit Deadline(Clock::time_point at) : at_(at) {}
    Clock::time_point at_;
};

}  // namespace e2e
