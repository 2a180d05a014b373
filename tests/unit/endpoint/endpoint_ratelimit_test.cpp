// New inbound connections per source address and per prefix: the token buckets themselves
// (refill, grouping of addresses, the bounded table), and an endpoint that refuses a source or
// a prefix past its limit while others still get in.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/rate_limiter.hpp"
#include "support/endpoint_support.hpp"

namespace {

using namespace endpoint_test;
using endpoint::Endpoint;
using quic::RateLimiter;
using quic::RateLimits;

quic::SockAddr addr(const std::string& text) {
    auto a = quic::parse_sock_addr(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(quic::SockAddr{});
}

constexpr uint64_t kSec = 1'000'000'000;

// How many of `n` new connections from `source` at `now` are let through.
int taken(RateLimiter& l, const std::string& source, int n, uint64_t now) {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += l.take(addr(source), now);
    return ok;
}

TEST(RateLimiter, SourceGetsItsBurstThenItsRate) {
    RateLimiter l(RateLimits{2, 4, 100, 100, 64});
    EXPECT_EQ(taken(l, "10.0.1.2:1", 10, kSec), 4) << "the burst";
    EXPECT_EQ(taken(l, "10.0.1.2:2", 10, kSec + kSec / 4), 0) << "half a token has come back";
    EXPECT_EQ(taken(l, "10.0.1.2:3", 10, kSec + kSec), 2) << "two tokens a second";
    EXPECT_EQ(taken(l, "10.0.1.2:4", 10, 100 * kSec), 4) << "refilled to the burst, never beyond";
    EXPECT_EQ(taken(l, "10.0.1.3:1", 1, 100 * kSec), 1) << "another source of the prefix is not refused";
}

// Which addresses share a prefix: /24 for IPv4 (an IPv4 address mapped into IPv6 included),
// /64 for IPv6; the port plays no part.
TEST(RateLimiter, SourcesOfOnePrefixShareItsBucket) {
    struct Case {
        const char* name;
        std::vector<const char*> sources;  // one new connection each, in turn, 12 rounds
        const char* other;                 // then one more from here
        bool other_refused;
    };
    const std::vector<Case> cases = {
        {"IPv4Slash24", {"10.0.1.2:5", "10.0.1.3:5", "10.0.1.200:9"}, "10.0.1.77:1", true},
        {"IPv4NextPrefix", {"10.0.1.2:5", "10.0.1.3:5", "10.0.1.200:9"}, "10.0.2.2:5", false},
        {"IPv4Mapped", {"[::ffff:10.0.1.2]:5", "10.0.1.3:5", "[::ffff:10.0.1.4]:5"}, "10.0.1.9:1", true},
        {"IPv6Slash64", {"[2001:db8::1]:5", "[2001:db8::ffff:1]:5", "[2001:db8::2:3]:5"}, "[2001:db8::9]:1", true},
        {"IPv6NextPrefix", {"[2001:db8::1]:5", "[2001:db8::ffff:1]:5", "[2001:db8::2:3]:5"}, "[2001:db8:0:1::1]:1",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A prefix takes 24 at once, a source 100.
        RateLimiter l(RateLimits{0, 100, 0, 24, 64});
        int ok = 0;
        for (int round = 0; round < 12; ++round)
            for (const char* s : c.sources) ok += l.take(addr(s), kSec);
        EXPECT_EQ(ok, 24) << "the prefix's burst, whichever of its sources asks";
        EXPECT_EQ(l.take(addr(c.other), kSec), !c.other_refused);
    }
}

// The table keeps at most its size; while every bucket in it is still refilling, addresses
// without one share one bucket, so that many new addresses cannot each start afresh.
TEST(RateLimiter, TableIsBoundedAndNewAddressesShareOneBucket) {
    // Each source its own prefix: two buckets per source, so the table holds two sources.
    RateLimiter l(RateLimits{1, 1, 100, 100, 4});
    EXPECT_TRUE(l.take(addr("10.0.1.1:1"), kSec));
    EXPECT_TRUE(l.take(addr("10.0.2.1:1"), kSec));
    EXPECT_EQ(l.size(), 4u);
    EXPECT_TRUE(l.take(addr("10.0.3.1:1"), kSec)) << "the first newcomer takes the shared bucket's token";
    EXPECT_FALSE(l.take(addr("10.0.4.1:1"), kSec)) << "the next finds it empty";
    EXPECT_FALSE(l.take(addr("10.0.1.1:1"), kSec)) << "a source in the table keeps its own, empty, bucket";
    EXPECT_EQ(l.size(), 4u);
    // Two seconds on every bucket has refilled: they are forgotten to make room.
    EXPECT_TRUE(l.take(addr("10.0.5.1:1"), 3 * kSec));
    EXPECT_TRUE(l.take(addr("10.0.6.1:1"), 3 * kSec));
    EXPECT_LE(l.size(), 4u);
    for (int i = 0; i < 1000; ++i) l.take(addr("10.1." + std::to_string(i % 250) + "." + std::to_string(i / 250) + ":1"), 4 * kSec);
    EXPECT_LE(l.size(), 4u);
}

// An endpoint past a source's or a prefix's limit drops that party's new connections (a first
// Initial past the limit is sent a Retry, a proved one past its own limit is dropped) and lets
// every other party in.
struct Dial {
    const char* from;
    bool connects;
};
struct LimitCase {
    const char* name;
    double source_burst, prefix_burst;
    std::vector<Dial> dials;
};

std::ostream& operator<<(std::ostream& os, const LimitCase& c) { return os << c.name; }

class EndpointRateLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(EndpointRateLimit, RefusesOnlyThePartyPastItsLimit) {
    const auto& c = GetParam();
    Runtime rt;
    endpoint::Options o;
    // Nothing refills within the test.
    o.new_conn_source_rate = 0.001;
    o.new_conn_prefix_rate = 0.001;
    o.new_conn_source_burst = c.source_burst;
    o.new_conn_prefix_burst = c.prefix_burst;
    Endpoint a = bind_endpoint(o);
    a.listen(kAlpn);
    asio::co_spawn(rt.ioc(), echo_server(a), asio::detached);
    std::map<std::string, Endpoint> clients;
    std::vector<endpoint::Connection> held;  // every connection stays up: only new ones count
    for (size_t i = 0; i < c.dials.size(); ++i) {
        const auto& d = c.dials[i];
        auto it = clients.find(d.from);
        if (it == clients.end()) {
            auto e = Endpoint::bind(std::string(d.from) + ":0", endpoint::IdentitySecretKey::generate());
            ASSERT_TRUE(e.ok()) << e.error().to_string();
            it = clients.emplace(d.from, *e).first;
        }
        // A refused dial never completes: it is given up after a while.
        auto r = rt.run(
            [&]() -> asio::awaitable<std::optional<endpoint::Connection>> {
                auto r = co_await (it->second.connect(a.addr(), kAlpn) || sleep_for(d.connects ? bound(10000) : bound(1500)));
                if (r.index() != 0 || !std::get<0>(r).ok()) co_return std::nullopt;
                co_return std::get<0>(r).value();
            }(),
            30000ms, "dial");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->has_value(), d.connects) << "dial " << i << " from " << d.from;
        if (*r) held.push_back(**r);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointRateLimit,
    ::testing::Values(
        // Two first Initials taken as they come, two more after their Retry.
        LimitCase{"SourcePastItsLimit",
                  4,
                  100,
                  {{"127.0.1.2", true},
                   {"127.0.1.2", true},
                   {"127.0.1.2", true},
                   {"127.0.1.2", true},
                   {"127.0.1.2", false},
                   {"127.0.1.3", true},
                   {"127.0.2.2", true},
                   {"127.0.1.2", false}}},
        LimitCase{"PrefixPastItsLimit",
                  100,
                  4,
                  {{"127.0.1.2", true},
                   {"127.0.1.3", true},
                   {"127.0.1.4", true},
                   {"127.0.1.5", true},
                   {"127.0.1.6", false},
                   {"127.0.1.2", false},
                   {"127.0.2.2", true},
                   {"127.0.3.2", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
