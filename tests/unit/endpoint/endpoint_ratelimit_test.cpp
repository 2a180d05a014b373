// New inbound connections per source address and per prefix: the token buckets themselves
// (refill, grouping of addresses, the bounded table), and an endpoint that refuses a source or
// a prefix past its limit while others still get in.
#include <algorithm>
#include <cstdio>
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

// The table keeps at most its size, and every address in it has buckets of its own: a
// newcomer to a full table makes room rather than drawing on a bucket some other party uses.
TEST(RateLimiter, TableIsBoundedAndEveryAddressHasItsOwnBucket) {
    // Each source its own prefix: two buckets per source, so the table holds two sources.
    RateLimiter l(RateLimits{1, 1, 100, 100, 4});
    EXPECT_TRUE(l.take(addr("10.0.1.1:1"), kSec));
    EXPECT_TRUE(l.take(addr("10.0.2.1:1"), kSec));
    EXPECT_EQ(l.size(), 4u);
    EXPECT_TRUE(l.take(addr("10.0.3.1:1"), kSec)) << "a newcomer gets a bucket of its own";
    EXPECT_TRUE(l.take(addr("10.0.4.1:1"), kSec)) << "and so does the next: none of them shares one";
    EXPECT_FALSE(l.take(addr("10.0.4.1:1"), kSec)) << "a source in the table keeps its own, empty, bucket";
    EXPECT_EQ(l.size(), 4u);
    // Two seconds on every bucket has refilled: they are forgotten to make room.
    EXPECT_TRUE(l.take(addr("10.0.5.1:1"), 3 * kSec));
    EXPECT_TRUE(l.take(addr("10.0.6.1:1"), 3 * kSec));
    EXPECT_LE(l.size(), 4u);
    for (int i = 0; i < 1000; ++i) l.take(addr("10.1." + std::to_string(i % 250) + "." + std::to_string(i / 250) + ":1"), 4 * kSec);
    EXPECT_LE(l.size(), 4u);
}

// A stranger's address: source `s` of its prefix `p` (a /24 or a /64 of its own per `p`).
std::string stranger(bool v6, int p, int s) {
    char b[64];
    if (v6)
        std::snprintf(b, sizeof b, "[2001:db8:%x::%x:%x]:4433", p, s >> 16, s & 0xffff);
    else
        std::snprintf(b, sizeof b, "10.%d.%d.%d:4433", p >> 8, p & 0xff, s % 254 + 1);
    return b;
}

// Member `m`'s address, one source in a prefix no stranger uses.
std::string member(bool v6, int m) {
    char b[64];
    if (v6)
        std::snprintf(b, sizeof b, "[2001:db9:0:%x::7]:4433", m);
    else
        std::snprintf(b, sizeof b, "192.168.%d.7:4433", m);
    return b;
}

// A stranger who comes from more addresses than the table holds buckets, new connections
// cycling through `sources` of each of its `prefixes`, `per_round` of them in each round: all
// at once right before the members come, or spread over the round (slowly, each source far
// below its rate). Only what is let through leaves buckets refilling (a refused connection
// takes nothing) and a full bucket goes at the next sweep, so the slow cases spread over
// enough prefixes to keep the table full, and those at once fill it between two sweeps.
struct Flood {
    const char* name;
    bool v6;
    int prefixes, sources;
    size_t table;
    double per_round;  // times the table size
    bool at_once;
    // Each of the stranger's prefixes keeps more buckets than a member's two, so the
    // stranger's buckets give way, never a member's.
    bool stranger_fatter;
};

std::ostream& operator<<(std::ostream& os, const Flood& f) { return os << f.name; }

// A source takes 4 at once and one in 5 s, a prefix 8 at once and one a second.
const RateLimits kFloodLimits{0.2, 4, 1, 8, 0};

struct FloodRun {
    std::vector<std::vector<int>> got;  // [member][visit]: new connections let through
    size_t most_held = 0;               // buckets in the table
};
constexpr int kMembers = 4;
constexpr uint64_t kRound = 5'750'000'000;  // 1.15 tokens of a member's source: never a whole one

// Runs `rounds` rounds of the flood on `l` (without the stranger's part when `with_stranger`
// is false), each ending with a visit of every member, right after the stranger's last new
// connection of the round, of 6 new connections at the first visit and 2 at the others. The
// first two rounds have no visit: the stranger fills the table before any member comes.
FloodRun run_flood(const Flood& f, RateLimiter& l, bool with_stranger, int rounds) {
    FloodRun out;
    out.got.assign(kMembers, {});
    const int per_round = static_cast<int>(f.per_round * static_cast<double>(f.table));
    int next = 0;  // the stranger's next address, counting through prefixes then sources
    for (int r = 0; r < rounds; ++r) {
        const uint64_t visit = kSec + (r + 1) * kRound;
        for (int i = 0; with_stranger && i < per_round; ++i, ++next) {
            const uint64_t at = f.at_once ? visit : visit - kRound + kRound * (i + 1) / per_round;
            l.take(addr(stranger(f.v6, next % f.prefixes, next / f.prefixes % f.sources)), at);
            out.most_held = std::max(out.most_held, l.size());
        }
        if (r < 2) continue;
        for (int m = 0; m < kMembers; ++m) {
            // Within a few: refilled buckets are forgotten now and then, and new ones come.
            if (r == 2 && m == 0 && with_stranger) {
                EXPECT_GE(l.size() + 16, f.table) << "the stranger has filled the table before members come";
            }
            out.got[m].push_back(taken(l, member(f.v6, m), r == 2 ? 6 : 2, visit));
            out.most_held = std::max(out.most_held, l.size());
        }
    }
    return out;
}

class RateLimiterFlood : public ::testing::TestWithParam<Flood> {};

// Members from fresh prefixes, arriving while the stranger's buckets fill the table, get their
// own allowance: the burst on arrival, then their rate, just as when no stranger is there.
// Where every prefix of the stranger holds more buckets than a member's, nothing the stranger
// does moves a member's buckets at all; otherwise a member's may be forgotten, which only
// starts it afresh. The table never holds more than its size.
TEST_P(RateLimiterFlood, MembersKeepTheirOwnAllowance) {
    const Flood& f = GetParam();
    RateLimits lim = kFloodLimits;
    lim.table_size = f.table;
    RateLimiter flooded(lim);
    lim.table_size = 1 << 20;
    RateLimiter alone(lim);
    constexpr int kRounds = 10;
    const FloodRun with = run_flood(f, flooded, true, kRounds);
    const FloodRun without = run_flood(f, alone, false, kRounds);
    EXPECT_LE(with.most_held, f.table);
    for (int m = 0; m < kMembers; ++m) {
        for (size_t v = 0; v < without.got[m].size(); ++v) {
            const int got = with.got[m][v], own = without.got[m][v];
            const auto say = [&] {
                return "member " + std::to_string(m) + " (" + member(f.v6, m) + ") visit " + std::to_string(v) +
                       ": got " + std::to_string(got) + " while flooded, " + std::to_string(own) + " alone";
            };
            if (f.stranger_fatter) {
                EXPECT_EQ(got, own) << say();
            } else {
                EXPECT_GE(got, own) << say();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, RateLimiterFlood,
    ::testing::Values(
        // name, v6, prefixes, sources each, table, per round (of the table), at once, fatter
        Flood{"ManyPrefixesManySourcesAtOnce", false, 64, 8, 256, 2, true, true},
        Flood{"OnePrefixManySourcesAtOnce", true, 1, 5000, 256, 2, true, true},
        Flood{"SomePrefixesSlowly", false, 64, 16, 256, 1.5, false, true},
        Flood{"ManyPrefixesSlowly", true, 200, 4, 256, 1.5, false, false},
        Flood{"OneSourcePerPrefix", true, 3000, 1, 256, 2, true, false},
        Flood{"PastTheDefaultTable", true, 1024, 8, 4096, 2, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A prefix's bucket bounds all of its sources together however many of them a stranger
// cycles through, also while it keeps coming from fresh prefixes besides: the buckets that
// give way for its new sources are the fat prefix's sources, never its own bucket, so a full
// table never hands the prefix a fresh allowance, and its own rate still comes through.
TEST(RateLimiter, CyclingSourcesDoesNotRefillTheirPrefix) {
    struct Case {
        const char* name;
        bool v6;
        int prefixes, sources;  // cycled through
        bool at_once;
        int thin;  // when not 0, every other connection comes from one of this many other prefixes
    };
    const std::vector<Case> cases = {
        {"OneSlash24", false, 1, 254, true, 0},
        {"OneSlash64AtOnce", true, 1, 20000, true, 0},
        {"OneSlash64Slowly", true, 1, 20000, false, 0},
        {"ThreeSlash64s", true, 3, 5000, false, 0},
        {"OneSlash24AndFreshPrefixes", false, 1, 254, false, 2000},
        {"OneSlash64AndFreshPrefixesAtOnce", true, 1, 20000, true, 5000},
    };
    // Sources never run short (a burst of 1000); a prefix takes 8 at once and one a second.
    const RateLimits lim{100, 1000, 1, 8, 64};
    constexpr int kRounds = 20, kPerRound = 1000;  // a round is a second
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RateLimiter l(lim);
        std::vector<int> got(c.prefixes, 0);
        int next = 0, next_thin = 0;
        for (int r = 0; r < kRounds; ++r)
            for (int i = 0; i < kPerRound; ++i) {
                const uint64_t at = kSec + r * kSec + (c.at_once ? 0 : kSec * i / kPerRound);
                if (c.thin && i % 2) {
                    l.take(addr(stranger(c.v6, 1000 + next_thin++ % c.thin, 0)), at);
                } else {
                    got[next % c.prefixes] += l.take(addr(stranger(c.v6, next % c.prefixes, next / c.prefixes % c.sources)), at);
                    ++next;
                }
                ASSERT_LE(l.size(), lim.table_size);
            }
        // Over the rounds, a prefix earns its burst and one a second from its first take on.
        const double span = c.at_once ? kRounds - 1 : kRounds - 1.0 / kPerRound;
        for (int p = 0; p < c.prefixes; ++p) {
            EXPECT_LE(got[p], 8 + span * 1.0) << "prefix " << p << " was given more than its allowance";
            EXPECT_GE(got[p], 8 + span * 1.0 - 2) << "prefix " << p << " did not get its own rate";
        }
    }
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

// Connections handed to no accept yet are a share of the acceptor, as its handshakes are:
// strangers from one prefix that fill the backlog keep out only more of their own, and a
// newcomer from another prefix gets in while the oldest stranger gives way.
TEST(EndpointAcceptBacklog, APrefixThatFillsItGivesWayToANewcomerFromElsewhere) {
    Runtime rt;
    endpoint::Options o;
    o.accept_backlog = 4;
    Endpoint a = bind_endpoint(o);
    a.listen(kAlpn);  // nothing accepts until the end
    // A dial that completes its handshake, and how the acceptor ends it, if it does soon.
    struct Dialed {
        std::optional<endpoint::Connection> conn;
        std::string refused;
    };
    std::vector<Endpoint> eps;
    // `watch`: how long to wait for a refusal, which comes right after the handshake (none:
    // do not wait).
    auto dial_from = [&](const std::string& ip, Ms watch) {
        auto e = Endpoint::bind(ip + ":0", endpoint::IdentitySecretKey::generate());
        if (!e.ok()) {
            ADD_FAILURE() << e.error().to_string();
            return Dialed{};
        }
        eps.push_back(*e);
        auto r = rt.run(
            [&]() -> asio::awaitable<Dialed> {
                auto c = co_await (eps.back().connect(a.addr(), kAlpn) || sleep_for(bound(10000)));
                if (c.index() != 0) co_return Dialed{std::nullopt, "no answer"};
                if (!std::get<0>(c).ok()) co_return Dialed{std::nullopt, std::get<0>(c).error().to_string()};
                auto conn = std::get<0>(c).value();
                if (watch == Ms(0)) co_return Dialed{conn, ""};
                auto w = co_await (conn.closed() || sleep_for(bound(watch.count())));
                if (w.index() == 0) co_return Dialed{std::nullopt, std::get<0>(w).to_string()};
                co_return Dialed{conn, ""};
            }(),
            30000ms, "dial");
        return r ? *r : Dialed{std::nullopt, "no result"};
    };
    std::vector<endpoint::Connection> strangers;
    for (int i = 0; i < 4; ++i) {
        auto d = dial_from("127.0.1." + std::to_string(2 + i % 2), Ms(0));
        ASSERT_TRUE(d.conn) << "stranger " << i << ": " << d.refused;
        strangers.push_back(*d.conn);
    }
    // Refused: the wait ends as the refusal comes. Let in: it only has to stay up a moment.
    auto more = dial_from("127.0.1.4", Ms(5000));
    EXPECT_FALSE(more.conn) << "a fifth from the prefix that fills the backlog is refused";
    EXPECT_NE(more.refused.find("accept backlog full"), std::string::npos) << more.refused;
    auto member = dial_from("127.0.2.2", Ms(500));
    ASSERT_TRUE(member.conn) << "a newcomer from another prefix gets in: " << member.refused;
    // The oldest of the source holding the most gave way; the member is in the backlog.
    auto first_end = rt.run(
        [&]() -> asio::awaitable<std::string> {
            auto w = co_await (strangers[0].closed() || sleep_for(bound(3000)));
            co_return w.index() == 0 ? std::get<0>(w).to_string() : "still up";
        }(),
        10000ms, "the oldest stranger");
    ASSERT_TRUE(first_end);
    EXPECT_NE(first_end->find("accept backlog full"), std::string::npos) << *first_end;
    auto accepted = rt.run(
        [&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> ids;
            for (int i = 0; i < 4; ++i) {
                auto c = co_await (a.accept(kAlpn) || sleep_for(bound(3000)));
                if (c.index() != 0 || !std::get<0>(c).ok()) break;
                ids.push_back(std::get<0>(c)->remote_id().to_hex());
            }
            co_return ids;
        }(),
        20000ms, "accept");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->size(), 4u);
    EXPECT_EQ(accepted->empty() ? "" : accepted->back(), eps.back().id().to_hex())
        << "the newcomer waits in the backlog behind the strangers still there";
}

}  // namespace
