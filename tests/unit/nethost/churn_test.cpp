// Strangers without a seed that open connections at a steady rate from a few addresses or
// from many, closing each at once or holding it open, while members dial the host: every
// member gets in. The churn itself is stranger_churn's, which the churn benchmark shares; the
// heavier loads that shut members out are figures there.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "nethost/support/net_node.hpp"
#include "stranger_churn.hpp"

namespace {

using namespace nettest;
using stranger_churn::Load;

class StrangerChurn : public ::testing::TestWithParam<Load> {};

TEST_P(StrangerChurn, MembersGetInWhileStrangersChurn) {
    const auto out = stranger_churn::members_dial_during(GetParam(), host_config(member_of("home")), timeout_scale());
    for (const auto& fault : out.faults) ADD_FAILURE() << fault;
    EXPECT_EQ(out.admitted, stranger_churn::kMemberDials)
        << "member dials refused:" << out.refusals << "\nstranger dials " << out.stranger.dials << ", connected "
        << out.stranger.connected << ", failed " << out.stranger.failed;
    std::printf("%s: members admitted %d/%d; stranger dials %llu, connected %llu\n", GetParam().name, out.admitted,
                stranger_churn::kMemberDials, static_cast<unsigned long long>(out.stranger.dials),
                static_cast<unsigned long long>(out.stranger.connected));
}

// The strangers use /24 prefixes other than the members': four sources in four, sixty-four in one.
INSTANTIATE_TEST_SUITE_P(Cases, StrangerChurn,
                         ::testing::Values(Load{"FourSourcesClosing", 4, 4, 400, false},
                                           Load{"FourSourcesHolding", 4, 4, 400, true},
                                           Load{"SixtyFourSourcesClosing", 64, 1, 1000, false},
                                           Load{"SixtyFourSourcesHolding", 64, 1, 1000, true},
                                           Load{"FourSourcesWithinTheirRateHoldingBesideAMember", 4, 4, 24, true,
                                                false, true, 0ms, 600ms}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
