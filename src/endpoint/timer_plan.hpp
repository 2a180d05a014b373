// When a connection's timer wakes: the plan for its next expiry, which saves the system calls
// of setting the timer again for an expiry that moved by little.
#pragma once

#include <cstdint>

#include <ngtcp2/ngtcp2.h>

namespace quic {

// How late a connection's timer may wake for an expiry that moved earlier, rather than be set
// again (a system call): a tenth of the library's timer granularity (1 ms), so loss detection
// and acknowledgement timers keep their precision.
inline constexpr ngtcp2_duration kTimerSlack = 100 * 1000;  // ns

// What a connection does for its next expiry `exp` (UINT64_MAX: none) at time `now`, with its
// timer set to wake at `armed_at` (UINT64_MAX: not set). Setting the timer costs a system call,
// and its wake two more, while the expiry moves with nearly every packet:
// - Nothing: there is no expiry.
// - Post: the expiry is due; it is handled once the events queued now are done, without the
//   timer. Not right after a due expiry was handled (`after_due`): an expiry still due then is
//   given to the timer kTimerSlack later, so one the library does not clear cannot spin.
// - Keep: the wake already set comes no later than kTimerSlack after the expiry (a wake that
//   comes early only checks and sets the timer again).
// - Arm: set the timer for `at`.
// So an expiry is handled at most kTimerSlack after it is due.
struct TimerPlan {
    enum class Kind { Nothing, Post, Keep, Arm };
    Kind kind = Kind::Nothing;
    ngtcp2_tstamp at = 0;
};

inline TimerPlan plan_timer(ngtcp2_tstamp exp, ngtcp2_tstamp now, ngtcp2_tstamp armed_at, bool after_due) {
    if (exp == UINT64_MAX) return {};
    if (exp <= now) {
        if (!after_due) return {TimerPlan::Kind::Post};
        exp = now + kTimerSlack;
    }
    if (armed_at != UINT64_MAX && armed_at <= exp + kTimerSlack) return {TimerPlan::Kind::Keep};
    return {TimerPlan::Kind::Arm, exp};
}

}  // namespace quic
