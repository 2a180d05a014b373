// A connection's timer: when an expiry is handled from the event loop, when the wake already
// set stays, and when the timer is set again. An expiry is never handled later than the slack
// after it is due, and the timer is not set again for an expiry that moved earlier by less.
#include <algorithm>

#include <gtest/gtest.h>

#include "endpoint/timer_plan.hpp"

namespace {

using quic::kTimerSlack;
using quic::plan_timer;
using quic::TimerPlan;
using Kind = TimerPlan::Kind;

constexpr ngtcp2_tstamp kNone = UINT64_MAX;
constexpr ngtcp2_tstamp kNow = 1'000'000'000;  // 1 s on the connection's clock
constexpr ngtcp2_tstamp kMs = 1'000'000;

struct Case {
    const char* what;
    ngtcp2_tstamp exp, armed_at;
    bool after_due;
    Kind kind;
    ngtcp2_tstamp at;  // for Arm
};

TEST(ConnectionTimer, PlanForEachExpiry) {
    const Case cases[] = {
        {"no expiry, nothing set", kNone, kNone, false, Kind::Nothing, 0},
        {"no expiry, a wake set", kNone, kNow + kMs, false, Kind::Nothing, 0},
        {"due now: from the loop", kNow, kNone, false, Kind::Post, 0},
        {"overdue: from the loop", kNow - kMs, kNow + 25 * kMs, false, Kind::Post, 0},
        {"still due after handling: the timer, a slack later", kNow, kNone, true, Kind::Arm, kNow + kTimerSlack},
        {"still due after handling, a wake set sooner", kNow, kNow + kTimerSlack / 2, true, Kind::Keep, 0},
        {"future, nothing set", kNow + 25 * kMs, kNone, false, Kind::Arm, kNow + 25 * kMs},
        {"future, wake set sooner", kNow + 25 * kMs, kNow + kMs, false, Kind::Keep, 0},
        {"future, wake set at it", kNow + 25 * kMs, kNow + 25 * kMs, false, Kind::Keep, 0},
        {"moved earlier by the slack", kNow + 25 * kMs, kNow + 25 * kMs + kTimerSlack, false, Kind::Keep, 0},
        {"moved earlier by more than the slack", kNow + 25 * kMs, kNow + 25 * kMs + kTimerSlack + 1, false,
         Kind::Arm, kNow + 25 * kMs},
        {"pacing far ahead of a loss timer", kNow + 30'000, kNow + 26 * kMs, false, Kind::Arm, kNow + 30'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto plan = plan_timer(c.exp, kNow, c.armed_at, c.after_due);
        EXPECT_EQ(static_cast<int>(plan.kind), static_cast<int>(c.kind));
        if (c.kind == Kind::Arm) {
            EXPECT_EQ(plan.at, c.at);
        }
        // Whatever the plan, the expiry is handled no later than the slack after it is due:
        // at once, by the wake already set, or by the one set now.
        if (c.exp == kNone) continue;
        const ngtcp2_tstamp due = std::max(c.exp, kNow);
        ngtcp2_tstamp handled = 0;
        switch (plan.kind) {
            case Kind::Post: handled = kNow; break;
            case Kind::Keep: handled = c.armed_at; break;
            case Kind::Arm: handled = plan.at; break;
            case Kind::Nothing: ADD_FAILURE() << "an expiry left without a wake"; continue;
        }
        EXPECT_LE(handled, due + kTimerSlack) << "an expiry handled later than the slack allows";
    }
}

}  // namespace
