// Members admitted while strangers churn: of twenty member dials at a network host (fourteen
// from member hosts, six from two members slow to prove themselves), how many the host lets
// in while strangers without a seed open connections at 2000 a second from many sources, one
// prefix, ten, or a prefix each, closing each at once or holding it open; next to the same
// twenty dials with no churn at all, in the same run. The loads that the churn tests pass (a
// few dozen sources) are tests; these heavier ones shut members out, so they are figures.
//
// Size: ORVO_BENCH_CHURN_SOURCES (the strangers' sources, default and most 250), and
// ORVO_BENCH_CHURN_LATE_MS (how late the slow members begin their proof, default 2000, as in
// the churn tests; any time longer than the strangers take to fill the host's room for
// unproven connections puts them behind the strangers, a shorter one only runs sooner).
// Each load is run once; every dial and wait is bounded, and a run whose set-up failed (an
// address that could not be bound, a host that did not start) exits non-zero. Few members
// admitted is a figure, not a failure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "nethost/nethost.hpp"
#include "nethost/seedproof_exchange.hpp"
#include "stranger_churn.hpp"

namespace {

using stranger_churn::Load;

int g_sources = 250;
std::chrono::milliseconds g_late{2000};
bool g_failed = false;
std::map<std::string, stranger_churn::Outcome> g_outcomes;

// The loads, by the name the table shows them under; "no churn" is the baseline of the others.
struct Row {
    std::string name;
    Load load;
};

std::vector<Row> rows() {
    const int n = g_sources;
    const auto label = [n](const char* prefixes, bool hold) {
        return fmt::format("{} sources, {}, {}", n, prefixes, hold ? "holding" : "closing");
    };
    std::vector<Row> r = {
        {"no churn", Load{"NoChurn", 0, 1, 0, false}},
        {label("one prefix", false), Load{"OnePrefixClosing", n, 1, 2000, false}},
        {label("one prefix", true), Load{"OnePrefixHolding", n, 1, 2000, true}},
        {label("ten prefixes", false), Load{"TenPrefixesClosing", n, 10, 2000, false}},
        {label("ten prefixes", true), Load{"TenPrefixesHolding", n, 10, 2000, true}},
        {label("a prefix each", false), Load{"OwnPrefixesClosing", n, n, 2000, false}},
        {label("a prefix each", true), Load{"OwnPrefixesHolding", n, n, 2000, true}},
    };
    for (auto& row : r) row.load.first = g_late;
    return r;
}

// Every host of a run: on loopback, of one subnet, with hooks that send and keep no roster.
nethost::HostConfig member_config() {
    nethost::HostConfig c;
    c.subnet_source = [] {
        return std::vector<seedproofx::SubnetMaterial>{{"bench", std::string(20, '\x11'), std::nullopt, 1}};
    };
    using namespace seedproofx;
    auto hooks = std::make_shared<MeshHooks>();
    hooks->roster_snapshot = [](const ProvenSet&, const jsonrec::Json&) { return RosterSnapshot{}; };
    hooks->roster_apply = [](RosterSnapshot) {};
    hooks->member_policy = [](const std::string&, const std::string&) { return MemberPolicy::AllowPrevious; };
    hooks->seed_update = [](const std::string&, const std::string&, uint64_t) {};
    c.hooks = hooks;
    return c;
}

void run_load(benchmark::State& state, const Row& row) {
    for (auto _ : state) {
        auto out = stranger_churn::members_dial_during(row.load, member_config());
        if (!out.faults.empty()) {
            for (const auto& f : out.faults) std::fprintf(stderr, "churn bench: %s: %s\n", row.name.c_str(), f.c_str());
            state.SkipWithError("the load could not be set up");
            g_failed = true;
            return;
        }
        state.counters["admitted"] = out.admitted;
        state.counters["stranger_dials"] = static_cast<double>(out.stranger.dials);
        state.counters["stranger_conns"] = static_cast<double>(out.stranger.connected);
        g_outcomes[row.name] = std::move(out);
    }
}

void print_table() {
    std::printf("\nmembers admitted of %d while strangers churn at 2000 connections a second, next to no churn\n",
                stranger_churn::kMemberDials);
    std::printf("%-44s %-8s %8s %9s %8s %14s %14s\n", "figure", "unit", "churn", "no churn", "ratio", "stranger dials",
                "stranger conns");
    const auto base = g_outcomes.find("no churn");
    const double alone = base == g_outcomes.end() ? 0 : base->second.admitted;
    for (const auto& row : rows()) {
        if (row.load.sources == 0) continue;
        const auto it = g_outcomes.find(row.name);
        if (it == g_outcomes.end()) continue;
        const auto& o = it->second;
        std::printf("%-44s %-8s %8d %9.0f %8.3f %14llu %14llu\n", row.name.c_str(), "members", o.admitted, alone,
                    alone > 0 ? o.admitted / alone : 0.0, static_cast<unsigned long long>(o.stranger.dials),
                    static_cast<unsigned long long>(o.stranger.connected));
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto tmp = bench_support::private_home();
    if (!tmp) return 1;
    // A source is an address of 127.0.1.0/24 to 127.0.250.0/24 (a prefix each at the most).
    g_sources = static_cast<int>(std::min<uint64_t>(bench_support::env_u64("ORVO_BENCH_CHURN_SOURCES", 250), 250));
    g_late = std::chrono::milliseconds(bench_support::env_u64("ORVO_BENCH_CHURN_LATE_MS", 2000));
    // The baseline first: no load before it has left connections closing behind it.
    for (const auto& row : rows())
        benchmark::RegisterBenchmark((std::string("BM_MembersAdmitted/") + row.load.name).c_str(),
                                     [row](benchmark::State& s) { run_load(s, row); })
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kSecond);
    bench_support::run_and_exit(argc, argv, print_table, *tmp, [] { return g_failed; });
}
