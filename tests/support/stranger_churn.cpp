#include "stranger_churn.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "endpoint/endpoint.hpp"
#include "nethost/seedproof_exchange.hpp"

namespace stranger_churn {

namespace {

using namespace asio::experimental::awaitable_operators;

Ms stretched(Ms base, double scale) { return Ms(static_cast<int64_t>(static_cast<double>(base.count()) * scale)); }

asio::awaitable<void> sleep_for(Ms d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Polls `cond` until it holds or `within` passes.
bool eventually(const std::function<bool()>& cond, Ms within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// The strangers of one load, dialing from the moment they are made.
class Churner {
public:
    Churner(const endpoint::EndpointAddr& to, const Load& load, double rate, std::vector<std::string>& faults)
        : to_(to), rate_(rate), hold_(load.hold) {
        endpoint::Options o;
        // A dial the host never answers is given up soon, so that the dials waiting stay few.
        o.handshake_timeout = 2000ms;
        for (int i = 0; i < load.sources; ++i) {
            const int prefix = 1 + i % load.prefixes;
            const int host = 2 + i / load.prefixes;
            auto e = endpoint::Endpoint::bind(fmt::format("127.0.{}.{}:0", prefix, host),
                                             identity::IdentitySecretKey::generate(), o);
            if (!e.ok()) {
                faults.push_back("stranger bind: " + e.error().to_string());
                return;
            }
            eps_.push_back(*e);
        }
        asio::co_spawn(io_, pace(), asio::detached);
    }
    ~Churner() { stop(); }

    void stop() {
        stop_.store(true);
        // The dials still under way end within their own bound.
        for (int i = 0; i < 400 && live_.load() > 0; ++i) std::this_thread::sleep_for(10ms);
    }
    StrangerCounts counts() const { return {dials_.load(), connected_.load(), failed_.load()}; }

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
                asio::co_spawn(io_, dial(eps_[next++ % eps_.size()]), asio::detached);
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
        auto r = co_await (endpoint::connect_net(ep, to_) || sleep_for(2000ms));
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
        // Held silent until the host gives up on it (its bound), or the load ends.
        while (!stop_.load()) {
            auto w = co_await (c.closed() || sleep_for(100ms));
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
    // Last: its thread stops (and the dials still waiting go) before the endpoints and
    // counters do.
    asio::thread_pool io_{1};
};

// A member as a test writes it rather than a host: it dials from `ip` with the endpoint
// library and proves membership as the dialer, beginning its proof `first` after its
// handshake (a busy machine) and sending each later message `step` late (a long link).
class SlowMember {
public:
    SlowMember(const std::string& ip, const nethost::HostConfig& subnet, Ms first, Ms step, double scale,
               std::vector<std::string>& faults)
        : subnet_(subnet), first_(first), step_(step), scale_(scale) {
        auto e = endpoint::Endpoint::bind(ip + ":0", identity::IdentitySecretKey::generate());
        if (!e.ok()) {
            faults.push_back("member bind: " + e.error().to_string());
            return;
        }
        ep_ = *e;
    }

    // "" once the host has admitted it (the exchange succeeded and the connection is still up),
    // else why not.
    std::string dial(const endpoint::EndpointAddr& to, nethost::NetHost& host) {
        if (!ep_) return "no endpoint";
        const size_t before = registrations(host);
        auto f = asio::co_spawn(io_, prove(to), asio::use_future);
        const Ms limit = stretched(30000ms, scale_);
        if (f.wait_for(limit) != std::future_status::ready)
            return fmt::format("the proof did not finish within {} ms", limit.count());
        if (auto why = f.get(); !why.empty()) return why;
        if (!eventually([&] { return registrations(host) > before; }, stretched(5000ms, scale_)))
            return "the host did not register it";
        return "";
    }

private:
    // The host's connections from this member. Only proven connections get ids, one each,
    // counted from 1, so the few dozen a run makes lie well within the range looked at.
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
            co_await sleep_for(begun ? step : first);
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
        auto r = co_await (endpoint::connect_net(*ep_, to) || sleep_for(stretched(10000ms, scale_)));
        if (r.index() != 0) co_return "connect: no answer";
        auto& c = std::get<0>(r);
        if (!c.ok()) co_return c.error().to_string();
        auto halves = co_await c->open_bi();
        if (!halves.ok()) co_return "open: " + halves.error().to_string();
        Tx tx(std::move(halves->first), first_, step_);
        Rx rx(std::move(halves->second));
        std::vector<seedproofx::SubnetMaterial> material;
        if (subnet_.subnet_source) material = subnet_.subnet_source();
        const auto map = seedproofx::subnet_name_map(material);
        std::optional<seedproofx::MeshHooks> hooks;
        if (subnet_.hooks) hooks = *subnet_.hooks;
        auto out = co_await seedproofx::seedproof_dialer(tx, rx, material, map, ep_->id(), c->remote_id(),
                                                         c->remote_id().to_hex(), hooks, jsonrec::Json());
        if (!out.ok()) co_return "seed-proof: " + out.error().to_string();
        held_.push_back(*c);  // up until the run ends, so that the host keeps it registered
        co_return std::string();
    }

    const nethost::HostConfig& subnet_;
    Ms first_, step_;
    double scale_;
    std::optional<endpoint::Endpoint> ep_;
    std::vector<endpoint::Connection> held_;
    // Last: its thread stops before the connections and the endpoint go.
    asio::thread_pool io_{1};
};

std::shared_ptr<nethost::NetHost> start_host(nethost::HostConfig c, std::vector<std::string>& faults) {
    auto h = nethost::make_host(std::move(c));
    if (!h.ok()) {
        faults.push_back("host: " + h.error());
        return nullptr;
    }
    return *h;
}

}  // namespace

Outcome members_dial_during(const Load& load, const nethost::HostConfig& base, double scale) {
    Outcome out;
    auto host = start_host(base, out.faults);
    if (!host) return out;
    auto to = endpoint::addr_from_json(host->addr_json());
    if (!to.ok()) {
        out.faults.push_back(to.error());
        return out;
    }
    std::vector<std::shared_ptr<nethost::NetHost>> members;
    for (const char* ip : {"127.0.0.1", "127.0.0.5"}) {
        nethost::HostConfig mc = base;
        mc.bind = std::string(ip) + ":0";
        members.push_back(start_host(mc, out.faults));
        if (!members.back()) return out;
    }
    // The strangers' first two sources are at 127.0.1.2 and 127.0.2.2.
    SlowMember slow_a(load.member_at_stranger ? "127.0.1.2" : "127.0.0.6", base, load.first, load.step, scale,
                      out.faults);
    SlowMember slow_b(load.member_at_stranger ? "127.0.2.2" : "127.0.0.7", base, load.first, load.step, scale,
                      out.faults);
    Churner stranger(*to, load, load.scaled ? load.rate / scale : load.rate, out.faults);
    // The churn reaches its steady state: more strangers have got in than the host keeps
    // unproven, so held ones have filled its room (and closed ones would have).
    if (load.sources > 0 &&
        !eventually([&] { return stranger.counts().connected > base.max_unproven_conns; }, stretched(10000ms, scale)))
        out.faults.push_back(fmt::format("the strangers never filled the host's room for unproven connections: {} "
                                         "connected of {} dials",
                                         stranger.counts().connected, stranger.counts().dials));
    std::vector<std::string> why(kMemberDials);
    std::thread lane_a([&] {
        for (int i = 2; i < kMemberDials; i += 6) why[i] = slow_a.dial(*to, *host);
    });
    std::thread lane_b([&] {
        for (int i = 5; i < kMemberDials; i += 6) why[i] = slow_b.dial(*to, *host);
    });
    for (int i = 0; i < kMemberDials; ++i) {
        if (i % 3 == 2) continue;
        auto d = members[i % 3]->dial(host->addr_json());
        if (!d.ok()) why[i] = d.error().message;
    }
    lane_a.join();
    lane_b.join();
    for (int i = 0; i < kMemberDials; ++i) {
        if (why[i].empty())
            out.admitted++;
        else
            out.refusals += "\n  " + std::to_string(i) + ": " + why[i];
    }
    stranger.stop();
    out.stranger = stranger.counts();
    return out;
}

}  // namespace stranger_churn
