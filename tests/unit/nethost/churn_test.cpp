// Strangers without a seed that open connections at a steady rate from a few addresses or
// from many, closing each at once or holding it open, while members dial the host: every
// member gets in. A stranger is a set of endpoints bound to loopback addresses of their own
// (Linux routes all of 127/8 to the loopback interface) that dial the host over and over.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nethost/seedproof_exchange.hpp"
#include "nethost/support/net_node.hpp"
#include "support/endpoint_support.hpp"

namespace {

using namespace nettest;
using nethost::HostConfig;
using namespace asio::experimental::awaitable_operators;
using Ms = std::chrono::milliseconds;

// A stranger: `sources` endpoints, spread over `prefixes` /24 prefixes of 127.0.0.0/8 (none
// of them 127.0.0.0/24, where the members are), that dial the host `rate` times a second in
// turn. Each connection is closed as soon as it is up, or held until the host closes it.
class Churner {
public:
    struct Counts {
        uint64_t dials = 0, connected = 0, failed = 0;
    };

    Churner(const endpoint::EndpointAddr& to, int sources, int prefixes, double rate, bool hold)
        : to_(to), rate_(rate), hold_(hold) {
        endpoint::Options o;
        // A dial the host never answers is given up soon, so that the dials waiting stay few.
        o.handshake_timeout = 2000ms;
        for (int i = 0; i < sources; ++i) {
            const int prefix = 1 + i % prefixes;
            const int host = 2 + i / prefixes;
            auto e = endpoint::Endpoint::bind(fmt::format("127.0.{}.{}:0", prefix, host),
                                             identity::IdentitySecretKey::generate(), o);
            if (!e.ok()) {
                ADD_FAILURE() << "stranger bind: " << e.error().to_string();
                return;
            }
            eps_.push_back(*e);
        }
        asio::co_spawn(rt_.ioc(), pace(), asio::detached);
    }
    ~Churner() { stop(); }

    void stop() {
        stop_.store(true);
        // The dials still under way end within their own bound.
        for (int i = 0; i < 400 && live_.load() > 0; ++i) std::this_thread::sleep_for(10ms);
    }
    Counts counts() const { return {dials_.load(), connected_.load(), failed_.load()}; }

private:
    asio::awaitable<void> pace() {
        const auto start = std::chrono::steady_clock::now();
        uint64_t sent = 0;
        size_t next = 0;
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!stop_.load() && !eps_.empty()) {
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto due = static_cast<uint64_t>(secs * rate_);
            for (; sent < due; ++sent) {
                live_.fetch_add(1);
                asio::co_spawn(rt_.ioc(), dial(eps_[next++ % eps_.size()]), asio::detached);
            }
            t.expires_after(2ms);
            co_await t.async_wait(asio::use_awaitable);
        }
    }

    asio::awaitable<void> dial(endpoint::Endpoint ep) {
        struct Live {
            std::atomic<int>& n;
            ~Live() { n.fetch_sub(1); }
        } live{live_};
        dials_.fetch_add(1);
        auto r = co_await (endpoint::connect_net(ep, to_) || endpoint_test::sleep_for(2000ms));
        if (r.index() != 0 || !std::get<0>(r).ok()) {
            failed_.fetch_add(1);
            co_return;
        }
        connected_.fetch_add(1);
        auto c = std::move(std::get<0>(r)).value();
        if (!hold_) {
            c.close(0, "");
            co_return;
        }
        // Held silent until the host gives up on it (its bound), or the test ends.
        while (!stop_.load()) {
            auto w = co_await (c.closed() || endpoint_test::sleep_for(100ms));
            if (w.index() == 0) co_return;
        }
    }

    endpoint::EndpointAddr to_;
    double rate_;
    bool hold_;
    std::vector<endpoint::Endpoint> eps_;
    std::atomic<bool> stop_{false};
    std::atomic<int> live_{0};
    std::atomic<uint64_t> dials_{0}, connected_{0}, failed_{0};
    // Last: its thread stops before the endpoints and counters go.
    endpoint_test::Runtime rt_;
};

// A member as this test writes it rather than a host: it dials from `ip` with the endpoint
// library and proves membership as the dialer, beginning its proof `first` after its
// handshake (a busy machine) and sending each later message `step` late (a long link).
class SlowMember {
public:
    SlowMember(const std::string& ip, std::shared_ptr<MemSubnets> subnet, Ms first, Ms step)
        : subnet_(std::move(subnet)), first_(first), step_(step) {
        auto e = endpoint::Endpoint::bind(ip + ":0", identity::IdentitySecretKey::generate());
        if (!e.ok()) {
            ADD_FAILURE() << "member bind: " << e.error().to_string();
            return;
        }
        ep_ = *e;
    }

    // "" once the host has admitted it (the exchange succeeded and the connection is still up),
    // else why not.
    std::string dial(const endpoint::EndpointAddr& to, nethost::NetHost& host) {
        if (!ep_) return "no endpoint";
        const size_t before = registrations(host);
        auto r = rt_.run(endpoint_test::opt(prove(to)), 30000ms, "slow member");
        if (!r || !*r) return "no result";
        if (!(*r)->empty()) return **r;
        if (!eventually([&] { return registrations(host) > before; }, 5000ms)) return "the host did not register it";
        return "";
    }

private:
    // The host's connections from this member. Only proven connections get ids, one each,
    // counted from 1, so the few dozen a test makes lie well within the range looked at.
    size_t registrations(const nethost::NetHost& host) const {
        const std::string id = ep_->id().to_hex();
        size_t n = 0;
        for (uint64_t conn = 1; conn <= 1024; ++conn)
            if (host.conn_remote_id_hex(conn) == id) ++n;
        return n;
    }

    struct Tx final : seedproofx::SendHalf {
        endpoint::SendStream s;
        Ms first, step;
        bool begun = false;
        Tx(endpoint::SendStream s, Ms first, Ms step) : s(std::move(s)), first(first), step(step) {}
        asio::awaitable<Status<seedproofx::StreamFault>> write_all(std::string bytes) override {
            co_await endpoint_test::sleep_for(begun ? step : first);
            begun = true;
            auto r = co_await s.write_all(std::move(bytes));
            if (!r.ok()) co_return err(seedproofx::StreamFault{r.error().to_string()});
            co_return Unit{};
        }
        asio::awaitable<Status<seedproofx::StreamFault>> finish() override {
            auto r = co_await s.finish();
            if (!r.ok()) co_return err(seedproofx::StreamFault{r.error().to_string()});
            co_return Unit{};
        }
    };
    struct Rx final : seedproofx::RecvHalf {
        endpoint::RecvStream s;
        explicit Rx(endpoint::RecvStream s) : s(std::move(s)) {}
        asio::awaitable<Result<std::string, seedproofx::StreamFault>> read_exact(size_t n) override {
            auto r = co_await s.read_exact(n);
            if (!r.ok()) co_return err(seedproofx::StreamFault{r.error().to_string()});
            co_return std::move(r).value();
        }
    };

    asio::awaitable<std::string> prove(endpoint::EndpointAddr to) {
        auto r = co_await (endpoint::connect_net(*ep_, to) || endpoint_test::sleep_for(bound(10000ms)));
        if (r.index() != 0) co_return "connect: no answer";
        auto& c = std::get<0>(r);
        if (!c.ok()) co_return c.error().to_string();
        auto halves = co_await c->open_bi();
        if (!halves.ok()) co_return "open: " + halves.error().to_string();
        Tx tx(std::move(halves->first), first_, step_);
        Rx rx(std::move(halves->second));
        const auto material = subnet_->list();
        const auto map = seedproofx::subnet_name_map(material);
        std::optional<seedproofx::MeshHooks> hooks = *subnet_->hooks();
        auto out = co_await seedproofx::seedproof_dialer(tx, rx, material, map, ep_->id(), c->remote_id(),
                                                         c->remote_id().to_hex(), hooks, Json());
        if (!out.ok()) co_return "seed-proof: " + out.error().to_string();
        held_.push_back(*c);  // up until the test ends, so that the host keeps it registered
        co_return std::string();
    }

    std::shared_ptr<MemSubnets> subnet_;
    Ms first_, step_;
    std::optional<endpoint::Endpoint> ep_;
    std::vector<endpoint::Connection> held_;
    endpoint_test::Runtime rt_;
};

struct ChurnCase {
    const char* name;
    int sources;
    int prefixes;
    double rate;  // connections per second
    bool hold;
    // A rate past what the host takes in from these sources is slowed down by the timeout
    // scale (under a sanitizer the host's handshakes are slower too), one within it is not.
    bool scaled = true;
    // The slow members share the first two strangers' addresses (as behind one address
    // translator) rather than having their own. Only a stranger that stays within its
    // address's rate leaves such a member room to get in at all.
    bool member_at_stranger = false;
    // The slow members: late to begin their proof (longer than the host's newcomers take to
    // fill its room for unproven connections), or prompt to begin and slow to go on.
    Ms first = 2000ms;
    Ms step = 0ms;
};

std::ostream& operator<<(std::ostream& os, const ChurnCase& c) { return os << c.name; }

struct Outcome {
    int admitted = 0;
    std::string refusals;
    Churner::Counts stranger;
};

// Twenty member dials while `c` churns: fourteen from member hosts at their own addresses,
// one after another, and beside them three from each of two slow members (see ChurnCase),
// each member's one after another.
Outcome members_dial_during(const ChurnCase& c) {
    Outcome out;
    auto subnet = member_of("home");
    const HostConfig config = host_config(subnet);
    auto host = start_host(config);
    if (!host) return out;
    auto to = endpoint::addr_from_json(host->addr_json());
    if (!to.ok()) {
        ADD_FAILURE() << to.error();
        return out;
    }
    std::vector<std::shared_ptr<nethost::NetHost>> members;
    for (const char* ip : {"127.0.0.1", "127.0.0.5"}) {
        HostConfig mc = host_config(subnet);
        mc.bind = std::string(ip) + ":0";
        members.push_back(start_host(mc));
        if (!members.back()) return out;
    }
    // The strangers' first two sources are at 127.0.1.2 and 127.0.2.2.
    SlowMember slow_a(c.member_at_stranger ? "127.0.1.2" : "127.0.0.6", subnet, c.first, c.step);
    SlowMember slow_b(c.member_at_stranger ? "127.0.2.2" : "127.0.0.7", subnet, c.first, c.step);
    Churner stranger(*to, c.sources, c.prefixes, c.scaled ? c.rate / timeout_scale() : c.rate, c.hold);
    // The churn reaches its steady state: more strangers have got in than the host keeps
    // unproven, so held ones have filled its room (and closed ones would have).
    if (!eventually([&] { return stranger.counts().connected > config.max_unproven_conns; }, 10000ms))
        ADD_FAILURE() << "the strangers never filled the host's room for unproven connections: "
                      << stranger.counts().connected << " connected of " << stranger.counts().dials << " dials";
    std::vector<std::string> why(20);
    std::thread lane_a([&] {
        for (int i = 2; i < 20; i += 6) why[i] = slow_a.dial(*to, *host);
    });
    std::thread lane_b([&] {
        for (int i = 5; i < 20; i += 6) why[i] = slow_b.dial(*to, *host);
    });
    for (int i = 0; i < 20; ++i) {
        if (i % 3 == 2) continue;
        auto d = members[i % 3]->dial(host->addr_json());
        if (!d.ok()) why[i] = d.error().message;
    }
    lane_a.join();
    lane_b.join();
    for (int i = 0; i < 20; ++i) {
        if (why[i].empty())
            out.admitted++;
        else
            out.refusals += "\n  " + std::to_string(i) + ": " + why[i];
    }
    stranger.stop();
    out.stranger = stranger.counts();
    return out;
}

class StrangerChurn : public ::testing::TestWithParam<ChurnCase> {};

TEST_P(StrangerChurn, MembersGetInWhileStrangersChurn) {
    const auto out = members_dial_during(GetParam());
    EXPECT_EQ(out.admitted, 20) << "member dials refused:" << out.refusals << "\nstranger dials " << out.stranger.dials
                                << ", connected " << out.stranger.connected << ", failed " << out.stranger.failed;
    std::printf("%s: members admitted %d/20; stranger dials %llu, connected %llu\n", GetParam().name, out.admitted,
                static_cast<unsigned long long>(out.stranger.dials),
                static_cast<unsigned long long>(out.stranger.connected));
}

// The strangers use /24 prefixes other than the members': four sources in four, sixty-four in one.
INSTANTIATE_TEST_SUITE_P(Cases, StrangerChurn,
                         ::testing::Values(ChurnCase{"FourSourcesClosing", 4, 4, 400, false},
                                           ChurnCase{"FourSourcesHolding", 4, 4, 400, true},
                                           ChurnCase{"SixtyFourSourcesClosing", 64, 1, 1000, false},
                                           ChurnCase{"SixtyFourSourcesHolding", 64, 1, 1000, true},
                                           ChurnCase{"FourSourcesWithinTheirRateHoldingBesideAMember", 4, 4, 24, true,
                                                     false, true, 0ms, 600ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// Heavier churn, run by hand for its figures (--gtest_also_run_disabled_tests).
INSTANTIATE_TEST_SUITE_P(DISABLED_Heavy, StrangerChurn,
                         ::testing::Values(ChurnCase{"TwoHundredFiftySourcesOnePrefixClosing", 250, 1, 2000, false},
                                           ChurnCase{"TwoHundredFiftySourcesOnePrefixHolding", 250, 1, 2000, true},
                                           ChurnCase{"TwoHundredFiftySourcesTenPrefixesClosing", 250, 10, 2000, false},
                                           ChurnCase{"TwoHundredFiftySourcesTenPrefixesHolding", 250, 10, 2000, true},
                                           ChurnCase{"TwoHundredFiftySourcesOwnPrefixesClosing", 250, 250, 2000, false},
                                           ChurnCase{"TwoHundredFiftySourcesOwnPrefixesHolding", 250, 250, 2000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
