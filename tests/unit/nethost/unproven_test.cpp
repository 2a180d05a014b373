// Which incoming connection still proving membership gives way to a new one: the shares per
// source and per prefix, the choice of the group holding the most, and the shelter of those
// whose proof has begun.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nethost/unproven.hpp"

namespace {

using nethost::detail::UnprovenSet;

struct GiveWayCase {
    const char* name;
    size_t cap;
    std::vector<const char*> held;  // added in order: tickets 0, 1, …
    std::vector<int> begun;         // of those, the ones whose proof has begun
    const char* newcomer;
    int gives_way;  // the ticket, or -1: nothing gives way
};

std::ostream& operator<<(std::ostream& os, const GiveWayCase& c) { return os << c.name; }

class UnprovenGiveWay : public ::testing::TestWithParam<GiveWayCase> {};

TEST_P(UnprovenGiveWay, ChoosesTheConnectionThatGivesWay) {
    const auto& c = GetParam();
    UnprovenSet set(c.cap);
    for (size_t i = 0; i < c.held.size(); ++i) {
        auto a = set.add(c.held[i]);
        ASSERT_EQ(a.ticket, i);
        ASSERT_FALSE(a.gives_way) << "the case's held connections fit: " << c.held[i];
    }
    for (int b : c.begun) set.begun(static_cast<uint64_t>(b));
    auto a = set.add(c.newcomer);
    if (c.gives_way < 0) {
        EXPECT_FALSE(a.gives_way) << "there was room";
        EXPECT_EQ(set.size(), c.held.size() + 1);
    } else {
        ASSERT_TRUE(a.gives_way) << "the newcomer needs room";
        EXPECT_EQ(*a.gives_way, static_cast<uint64_t>(c.gives_way));
        EXPECT_EQ(set.size(), c.held.size());
    }
}

// Cap 8: a source holds at most 2, a prefix 4, all together 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnprovenGiveWay,
    ::testing::Values(
        GiveWayCase{"RoomLeft", 8, {"10.0.0.1", "10.0.1.1"}, {}, "10.0.2.1", -1},
        GiveWayCase{"SourceAtItsShareGivesUpItsOwnOldest", 8, {"10.0.0.1", "10.0.1.9", "10.0.1.9"}, {}, "10.0.1.9", 1},
        GiveWayCase{"SourceAtItsShareKeepsItsBegunOne", 8, {"10.0.1.9", "10.0.1.9"}, {0}, "10.0.1.9", 1},
        GiveWayCase{"SourceWhoseAllHaveBegunGivesUpItsOldest", 8, {"10.0.1.9", "10.0.1.9"}, {0, 1}, "10.0.1.9", 0},
        // A member in a churner's prefix: the churner's source holds the most there.
        GiveWayCase{"PrefixAtItsShareGivesUpFromItsBusiestSource",
                    8,
                    {"10.0.1.1", "10.0.1.2", "10.0.1.2", "10.0.1.3"},
                    {},
                    "10.0.1.4",
                    1},
        // The prefix holding the most, and in it the one held longest.
        GiveWayCase{"AtTheCapTheBusiestPrefixGivesWay",
                    8,
                    {"10.0.0.1", "10.0.1.2", "10.0.1.3", "10.0.2.2", "10.0.2.3", "10.0.2.4", "10.0.3.2", "10.0.3.3"},
                    {},
                    "10.0.4.2",
                    3},
        GiveWayCase{"AtTheCapABegunConnectionIsPassedOver",
                    4,
                    {"10.0.0.1", "10.0.1.1", "10.0.2.1", "10.0.3.1"},
                    {0},
                    "10.0.4.1",
                    1},
        GiveWayCase{"AtTheCapTheBusiestPrefixOfThoseNotBegun",
                    8,
                    {"10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.0.1", "10.0.2.1", "10.0.2.2", "10.0.3.1", "10.0.4.1"},
                    {0, 1, 2},
                    "10.0.5.1",
                    4},
        GiveWayCase{"AtTheCapAllBegunTheBusiestPrefixGivesWay",
                    4,
                    {"10.0.0.1", "10.0.1.1", "10.0.1.2", "10.0.2.1"},
                    {0, 1, 2, 3},
                    "10.0.3.1",
                    1},
        GiveWayCase{"IPv6SourcesShareTheirSlash64", 8,
                    {"[2001:db8::1]", "[2001:db8::2]", "[2001:db8::3]", "[2001:db8:0:1::1]", "[2001:db8::4]"}, {},
                    "[2001:db8::5]", 0},
        GiveWayCase{"IPv4MappedIsTheIPv4Source", 8, {"10.0.1.9", "[::ffff:10.0.1.9]"}, {}, "10.0.1.9", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection whose proof has begun outlasts any number of silent newcomers from a churner,
// whether they come from one source, one prefix or many.
TEST(UnprovenGiveWay, BegunConnectionOutlastsAnyChurn) {
    for (int prefixes : {1, 4, 64}) {
        SCOPED_TRACE(std::to_string(prefixes) + " churning prefixes");
        UnprovenSet set(32);
        for (int i = 0; i < 20; ++i) set.add("10.1." + std::to_string(i % prefixes) + "." + std::to_string(i));
        const uint64_t member = set.add("10.0.0.1").ticket;
        set.begun(member);
        for (int i = 0; i < 5000; ++i) {
            auto a = set.add("10.1." + std::to_string(i % prefixes) + "." + std::to_string(i % 250));
            ASSERT_NE(a.gives_way, member) << "newcomer " << i;
            EXPECT_LE(set.size(), 32u);
        }
    }
}

// A member that has not begun yet is still kept from a churner that holds more, whatever
// bound the churner reaches: its source's share, its prefix's (the member's own here) or the cap.
TEST(UnprovenGiveWay, NewMemberIsKeptFromAChurnerThatHoldsMore) {
    const std::vector<std::vector<std::string>> churners = {
        {"10.0.0.2"}, {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}, {"10.1.0.2", "10.2.0.2", "10.3.0.2", "10.4.0.2"}};
    for (const auto& churner : churners) {
        SCOPED_TRACE(churner.size() == 1 ? churner[0] : churner[0] + " and " + std::to_string(churner.size() - 1) + " more");
        UnprovenSet set(32);
        for (int i = 0; i < 40; ++i) set.add(churner[i % churner.size()]);
        const uint64_t member = set.add("10.0.0.1").ticket;
        for (int i = 0; i < 100; ++i) ASSERT_NE(set.add(churner[i % churner.size()]).gives_way, member) << "newcomer " << i;
    }
}

}  // namespace
