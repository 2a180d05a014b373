// Spawn cost against the size of the broker, in one run: a spawn-and-exit round trip with no
// other session, then with ORVO_BENCH_IDLE idle sessions (default 500) held open through the
// same broker, which gives the process their threads, descriptors and mappings as a busy
// broker has them. Two paths are timed at each size:
// - broker: a brain sends "spawn" for a program that exits at once and waits for both its
//   "spawned" and its "exit" (the whole life of a session: child, reader, writer, watcher);
// - bare: a bare terminal session of the same program started and waited for in this
//   process, which is the child start alone.
// The closing table gives each figure at the larger size next to its baseline at size 0.
//
// ORVO_BENCH_SPAWNS sets the round trips per figure (default 40). Every wait is bounded: a
// stalled exchange ends its benchmark with an error and the run exits non-zero.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "brainclient.hpp"
#include "broker/broker.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "term/pty.hpp"
#include "wire/msg.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using frame::Envelope;

constexpr auto kReply = std::chrono::seconds(20);  // bound on one exchange, on a busy machine
constexpr uint16_t kRows = 24, kCols = 80;
const char* const kQuick = "true";  // a program that exits at once
const char* const kIdle = "cat";    // a program that waits for input for ever

uint64_t env_u64(const char* name, uint64_t fallback) {
    auto v = env::get_raw(name);
    if (!v) return fallback;
    auto n = text::parse_u64(*v);
    if (!n) {
        std::fprintf(stderr, "bench: ignoring %s=%s (not a whole number)\n", name, v->c_str());
        return fallback;
    }
    return *n;
}

uint64_t g_spawns = 40;
uint64_t g_idle = 500;
std::filesystem::path g_tmp;
bool g_failed = false;

// Figures by name ("broker/500/p50_us"), for the closing table.
std::map<std::string, double> g_fig;

void fail(benchmark::State& state, const std::string& why) {
    g_failed = true;
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    state.SkipWithError(why.c_str());
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The number after `key` in /proc/self/status, 0 when unreadable.
double status_field(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::atof(line.c_str() + n);
    return 0;
}

double mappings() {
    std::ifstream in("/proc/self/maps");
    std::string line;
    double n = 0;
    while (std::getline(in, line)) ++n;
    return n;
}

double descriptors() {
    std::error_code ec;
    double n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

msg::SpawnReq spawn_req(const char* program) {
    msg::SpawnReq req;
    req.program = program;
    req.rows = kRows;
    req.cols = kCols;
    return req;
}

// ---- the broker under test, served in-process ----

std::shared_ptr<broker::Broker> g_broker;
std::string g_socket;

Status<std::string> bind_broker() {
    auto path = (g_tmp / "broker.sock").string();
    auto b = broker::Broker::bind(path);
    if (!b.ok()) return err("bind broker: " + b.error().to_string());
    g_broker = std::move(b).value();
    g_socket = path;
    std::thread([b = g_broker] { (void)broker::Broker::serve(b); }).detach();
    return Unit{};
}

Result<brainclient::Client, std::string> connect_brain() {
    return brainclient::Client::connect(g_socket, brainclient::Retry{1, std::chrono::milliseconds(0), {}}, true,
                                        Clock::now() + kReply);
}

// The brain that holds the idle sessions (their controller), and their ids.
std::optional<brainclient::Client> g_holder;
std::vector<uint64_t> g_idle_ids;

// Grows the idle population to `want` sessions.
Status<std::string> hold_idle(uint64_t want) {
    if (!g_holder) {
        auto c = connect_brain();
        if (!c.ok()) return err(c.error());
        g_holder.emplace(std::move(c).value());
    }
    const auto req = spawn_req(kIdle);
    while (g_idle_ids.size() < want) {
        auto id = brainclient::spawn(*g_holder, req, Clock::now() + kReply);
        if (!id.ok())
            return err(fmt::format("idle session {} of {}: {}", g_idle_ids.size() + 1, want, id.error().text));
        g_idle_ids.push_back(*id);
    }
    // Let the new sessions' threads reach their blocking calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return Unit{};
}

// Kills the idle sessions and waits for their exits, bounded.
void release_idle() {
    if (!g_holder) return;
    std::set<uint64_t> left(g_idle_ids.begin(), g_idle_ids.end());
    for (uint64_t id : g_idle_ids)
        (void)g_holder->send_record(msg::KillReq{id}, Clock::now() + kReply);
    const auto until = Clock::now() + kReply;
    while (!left.empty()) {
        auto f = g_holder->read(until);
        if (!f.ok()) {
            std::fprintf(stderr, "bench: %zu idle session(s) did not report their exit: %s\n", left.size(),
                         f.error().text.c_str());
            return;
        }
        if (f->kind != msg::kind::EXIT) continue;
        if (auto ev = msg::read<msg::ExitEvent>(f->payload); ev.ok()) left.erase(ev->session_id);
    }
    g_idle_ids.clear();
}

// One "spawn" of the quick program, until both its "spawned" and its "exit" arrived (in
// either order).
Status<std::string> broker_round_trip(brainclient::Client& c) {
    const auto until = Clock::now() + kReply;
    std::set<uint64_t> exited;
    auto id = brainclient::spawn(c, spawn_req(kQuick), until, [&](Envelope&& f) -> Status<std::string> {
        if (f.kind == msg::kind::EXIT)
            if (auto ev = msg::read<msg::ExitEvent>(f.payload); ev.ok()) exited.insert(ev->session_id);
        return Unit{};
    });
    if (!id.ok()) return err("spawn: " + id.error().text);
    while (!exited.count(*id)) {
        auto f = c.read(until);
        if (!f.ok()) return err(fmt::format("exit of session {}: {}", *id, f.error().text));
        if (f->kind == msg::kind::EXIT)
            if (auto ev = msg::read<msg::ExitEvent>(f->payload); ev.ok()) exited.insert(ev->session_id);
    }
    return Unit{};
}

// A bare terminal session of the quick program, started and waited for. The program exits
// at once, so the wait is bounded by it.
Status<std::string> bare_round_trip() {
    pty::ChildCommand cmd;
    cmd.program = kQuick;
    auto s = pty::PtySession::spawn(cmd, pty::pty_size(kRows, kCols));
    if (!s.ok()) return err("spawn: " + s.error().to_string());
    auto code = (*s)->wait();
    if (!code.ok()) return err("wait: " + code.error().to_string());
    return Unit{};
}

void record(benchmark::State& state, const std::string& key, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double u : us) sum += u;
    const double p50 = us.empty() ? 0 : us[us.size() / 2];
    const double mean = us.empty() ? 0 : sum / static_cast<double>(us.size());
    g_fig[key + "/p50_us"] = p50;
    g_fig[key + "/mean_us"] = mean;
    state.counters["p50_us"] = p50;
    state.counters["mean_us"] = mean;
    state.counters["threads"] = g_fig[key + "/threads"] = status_field("Threads:");
    state.counters["mappings"] = g_fig[key + "/mappings"] = mappings();
    state.counters["fds"] = g_fig[key + "/fds"] = descriptors();
}

void BM_SpawnExitBare(benchmark::State& state) {
    const uint64_t idle = static_cast<uint64_t>(state.range(0));
    if (auto h = hold_idle(idle); !h.ok()) return fail(state, h.error());
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (auto r = bare_round_trip(); !r.ok()) return fail(state, r.error());
        const double dt = seconds_since(t0);
        state.SetIterationTime(dt);
        us.push_back(dt * 1e6);
    }
    record(state, fmt::format("bare/{}", idle), std::move(us));
}

void BM_SpawnExitBroker(benchmark::State& state) {
    const uint64_t idle = static_cast<uint64_t>(state.range(0));
    if (auto h = hold_idle(idle); !h.ok()) return fail(state, h.error());
    auto c = connect_brain();
    if (!c.ok()) return fail(state, c.error());
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (auto r = broker_round_trip(*c); !r.ok()) return fail(state, r.error());
        const double dt = seconds_since(t0);
        state.SetIterationTime(dt);
        us.push_back(dt * 1e6);
    }
    record(state, fmt::format("broker/{}", idle), std::move(us));
}

// ---- the closing table ----

std::optional<double> fig(const std::string& k) {
    auto it = g_fig.find(k);
    if (it == g_fig.end()) return std::nullopt;
    return it->second;
}

void print_table() {
    std::printf("\nspawn-and-exit round trip with %llu idle sessions next to its baseline with 0 (%llu round trips each)\n",
                static_cast<unsigned long long>(g_idle), static_cast<unsigned long long>(g_spawns));
    std::printf("%-22s %-9s %12s %12s %9s\n", "figure", "unit", "0 idle", fmt::format("{} idle", g_idle).c_str(),
                "ratio");
    auto row = [](const char* what, const char* unit, const std::string& path, const char* name) {
        auto base = fig(fmt::format("{}/0/{}", path, name)), big = fig(fmt::format("{}/{}/{}", path, g_idle, name));
        if (!base && !big) return;
        std::string bs = base ? fmt::format("{:.0f}", *base) : "-";
        std::string gs = big ? fmt::format("{:.0f}", *big) : "-";
        std::string rs = (base && big && *base > 0) ? fmt::format("{:.2f}", *big / *base) : "-";
        std::printf("%-22s %-9s %12s %12s %9s\n", what, unit, bs.c_str(), gs.c_str(), rs.c_str());
    };
    row("broker, median", "us", "broker", "p50_us");
    row("broker, mean", "us", "broker", "mean_us");
    row("bare, median", "us", "bare", "p50_us");
    row("bare, mean", "us", "bare", "mean_us");
    row("process threads", "count", "broker", "threads");
    row("process mappings", "count", "broker", "mappings");
    row("process descriptors", "count", "broker", "fds");
    std::printf("(ratio = with idle sessions / without; broker: \"spawn\" of `%s` until \"spawned\" and \"exit\";\n"
                " bare: a terminal session of `%s` started and waited for in the same process)\n",
                kQuick, kQuick);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string templ = (std::filesystem::temp_directory_path() / "orvo-spawn-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        std::fprintf(stderr, "bench: mkdtemp: %s\n", std::strerror(errno));
        return 1;
    }
    g_tmp = templ;
    std::filesystem::create_directories(g_tmp / "home");
    // 0700 whatever the umask: the broker refuses a data home that group or others can write in.
    std::filesystem::permissions(g_tmp / "home", std::filesystem::perms::owner_all);
    env::set("ORVO_HOME", (g_tmp / "home").string());
    g_spawns = std::max<uint64_t>(1, env_u64("ORVO_BENCH_SPAWNS", g_spawns));
    g_idle = env_u64("ORVO_BENCH_IDLE", g_idle);

    if (auto b = bind_broker(); !b.ok()) {
        std::fprintf(stderr, "bench: %s\n", b.error().c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Smallest size first: the idle sessions only ever grow, then all go at the end.
    for (uint64_t idle : {uint64_t{0}, g_idle}) {
        benchmark::RegisterBenchmark("BM_SpawnExitBare", BM_SpawnExitBare)
            ->Arg(static_cast<int64_t>(idle))->Iterations(static_cast<int64_t>(g_spawns))
            ->UseManualTime()->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("BM_SpawnExitBroker", BM_SpawnExitBroker)
            ->Arg(static_cast<int64_t>(idle))->Iterations(static_cast<int64_t>(g_spawns))
            ->UseManualTime()->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    release_idle();
    print_table();
    std::fflush(stdout);
    std::fflush(stderr);
    std::error_code ec;
    std::filesystem::remove_all(g_tmp, ec);
    // The broker's serving and session threads are detached and still running: leave without
    // running static destructors under them.
    std::_Exit(g_failed ? 1 : 0);
}
