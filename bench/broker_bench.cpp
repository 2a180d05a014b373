// Broker benchmarks, each figure next to its baseline in the same run: output throughput and
// fan-out against the same program in a bare pseudo-terminal, input-to-echo latency against a
// direct write to a bare terminal, the frame codec against plain base64, the benchmarks' own
// brain decoding output frames against what the broker delivered, and session spawn latency
// and resident memory against bare terminal sessions, and the output reader's CPU time per MiB
// against that of the thread reading the bare terminal, with what each of the two asked of the
// system per MiB (reads, bytes per read, waits, page faults). The closing table gives the ratios.
//
// Sizes: ORVO_BENCH_BYTES (bytes a program writes, default 64 MiB) and ORVO_BENCH_SESSIONS
// (idle sessions held open for the memory figure, default 100). Every wait is bounded: a
// stalled transfer ends its benchmark with an error and the run exits non-zero.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "brainclient.hpp"
#include "thread_cpu.hpp"
#include "broker/broker.hpp"
#include "broker/output_feed.hpp"
#include "broker/session_output.hpp"
#include "common/encoding.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "term/pty.hpp"
#include "term/reader.hpp"
#include "wire/codec.hpp"
#include "wire/frame.hpp"
#include "wire/local_socket.hpp"
#include "wire/msg.hpp"
#include "wire/transport.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using frame::Envelope;
using Json = jsonrec::Json;

// A healthy transfer moves data every few milliseconds; this long without any is a stall.
constexpr auto kStall = std::chrono::seconds(20);
// Bound on any single request/reply exchange (spawn, subscribe, echo).
constexpr auto kReply = std::chrono::seconds(10);
constexpr size_t kChunk = 8192;  // the baseline's read size, the same as the broker's reader
constexpr size_t kViewers = 32;
constexpr uint16_t kRows = 24, kCols = 80;

// ---- settings and shared state ----

uint64_t g_bytes = 64u << 20;
uint64_t g_sessions = 100;
std::filesystem::path g_tmp;
std::atomic<bool> g_failed{false};

// Figures of the last run of each benchmark, for the ratio table.
std::map<std::string, double> g_fig;

void fail(benchmark::State& state, const std::string& why) {
    g_failed = true;
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    state.SkipWithError(why.c_str());
}

double mb_per_s(double bytes, double secs) { return secs > 0 ? bytes / secs / 1e6 : 0; }

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Percentiles {
    double p50 = 0, p99 = 0;
};
Percentiles percentiles(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    size_t i99 = std::min(v.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(v.size())));
    return {v[v.size() / 2], v[i99]};
}

// ---- the broker under test, served in-process ----

std::shared_ptr<broker::Broker> g_broker;
std::string g_socket;

// Binds once, on first use (after main has pointed the data home at the temp folder).
Result<std::string, std::string> broker_socket() {
    static std::once_flag once;
    static std::string error;
    std::call_once(once, [] {
        auto path = (g_tmp / "broker.sock").string();
        auto b = broker::Broker::bind(path);
        if (!b.ok()) {
            error = "bind broker: " + b.error().to_string();
            return;
        }
        g_broker = std::move(b).value();
        g_socket = path;
        std::thread([b = g_broker] { (void)broker::Broker::serve(b); }).detach();
    });
    if (!error.empty()) return err(error);
    return g_socket;
}

// ---- the brain ----

// One brain connection over the shared brain client: frames are cut out of a receive buffer
// filled by large reads, every read carries a deadline, and output is decoded the way every
// brain of the tests decodes it.
class Brain {
public:
    static Result<std::unique_ptr<Brain>, std::string> connect() {
        auto path = broker_socket();
        if (!path.ok()) return err(path.error());
        auto c = brainclient::Client::connect(*path, brainclient::Retry{1, std::chrono::milliseconds(0), {}}, true,
                                              Clock::now() + kReply, 1u << 20);
        if (!c.ok()) return err(c.error());
        return std::unique_ptr<Brain>(new Brain(std::move(c).value()));
    }

    Status<std::string> send(std::string_view kind, Json payload) {
        auto w = c_.send(kind, std::move(payload), Clock::now() + kReply);
        if (!w.ok()) return err(fmt::format("send {}: {}", kind, w.error().to_string()));
        return Unit{};
    }

    // The next frame, or an error once `deadline` passes.
    Result<Envelope, std::string> next(Clock::time_point deadline) {
        auto f = c_.read(deadline);
        if (!f.ok()) return err(std::move(f).error().text);
        return std::move(f).value();
    }

    // Spawns `req` and waits for "spawned": the session id.
    Result<uint64_t, std::string> spawn(const msg::SpawnReq& req) {
        auto id = brainclient::spawn(c_, req, Clock::now() + kReply);
        if (!id.ok()) return err("spawn: " + id.error().text);
        return *id;
    }

    Status<std::string> kill(uint64_t session_id) {
        return send(msg::kind::KILL, msg::to_value(msg::KillReq{session_id}));
    }

    brainclient::Client& client() { return c_; }

private:
    explicit Brain(brainclient::Client c) : c_(std::move(c)) {}
    brainclient::Client c_;
};

// Bytes a subscriber took from "output" frames, decoded.
struct Drained {
    uint64_t bytes = 0;
    bool evicted = false;
    std::optional<uint64_t> session_id;
    Clock::time_point done;
};

// Reads until `want` output bytes arrived (or the viewer was evicted), decoding every frame.
// Fails when nothing arrives for kStall.
Status<std::string> drain_output(Brain& b, uint64_t want, Drained& d) {
    while (d.bytes < want) {
        auto f = b.next(Clock::now() + kStall);
        if (!f.ok()) return err(fmt::format("after {} of {} bytes: {}", d.bytes, want, f.error()));
        if (f->kind == msg::kind::OUTPUT) {
            auto chunk = brainclient::decode_output(*f);
            if (!chunk.ok()) return err(chunk.error());
            d.bytes += chunk->bytes.size();
        } else if (f->kind == msg::kind::SPAWNED) {
            auto s = msg::read<msg::Spawned>(f->payload);
            if (s.ok()) d.session_id = s->session_id;
        } else if (f->kind == msg::kind::VIEWER_EVICTED) {
            d.evicted = true;
            break;
        } else if (f->kind == msg::kind::ERROR) {
            return err("broker error: " + f->payload.dump());
        }
    }
    d.done = Clock::now();
    return Unit{};
}

// Waits for the "exit" of every session in `ids` (in any order), skipping other frames.
Status<std::string> await_exits(Brain& b, std::vector<uint64_t> ids) {
    const auto deadline = Clock::now() + kReply;
    while (!ids.empty()) {
        auto f = b.next(deadline);
        if (!f.ok()) return err(fmt::format("waiting for the exit of {} session(s): {}", ids.size(), f.error()));
        if (f->kind != msg::kind::EXIT) continue;
        auto ev = msg::read<msg::ExitEvent>(f->payload);
        if (!ev.ok()) continue;
        ids.erase(std::remove(ids.begin(), ids.end(), ev->session_id), ids.end());
    }
    return Unit{};
}

Status<std::string> await_exit(Brain& b, uint64_t session_id) { return await_exits(b, {session_id}); }

// ---- bare pseudo-terminal baselines ----

// Kills the watched child when its deadline passes, which ends any blocked read of its
// terminal: the baselines' reads have no deadline of their own.
class Watchdog {
public:
    Watchdog() : thread_([this] { run(); }) {}
    ~Watchdog() {
        {
            std::lock_guard l(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void watch(std::shared_ptr<pty::PtySession> s) {
        std::lock_guard l(mu_);
        target_ = std::move(s);
        fired_ = false;
        feed(kStall);
    }
    // Pushes the deadline `d` ahead of now.
    void feed(Clock::duration d) {
        deadline_.store((Clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
    }
    void release() {
        std::lock_guard l(mu_);
        target_.reset();
    }
    bool fired() const { return fired_.load(); }

private:
    void run() {
        std::unique_lock l(mu_);
        while (!stop_) {
            cv_.wait_for(l, std::chrono::milliseconds(50));
            auto now = Clock::now().time_since_epoch().count();
            if (target_ && now > deadline_.load(std::memory_order_relaxed)) {
                fired_ = true;
                target_->kill();
                target_.reset();
            }
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::shared_ptr<pty::PtySession> target_;
    std::atomic<Clock::rep> deadline_{0};
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

Watchdog& watchdog() {
    static Watchdog w;
    return w;
}

Result<std::shared_ptr<pty::PtySession>, std::string> bare_spawn(const std::string& program,
                                                                 std::vector<std::string> args) {
    pty::ChildCommand cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    auto s = pty::PtySession::spawn(cmd, pty::pty_size(kRows, kCols));
    if (!s.ok()) return err(s.error().to_string());
    return std::move(s).value();
}

// Kills and reaps a bare session, bounded by the watchdog.
void bare_finish(const std::shared_ptr<pty::PtySession>& s) {
    s->kill();
    watchdog().watch(s);
    (void)s->wait();
    watchdog().release();
}

// ---- workloads ----

struct Workload {
    std::string program;
    std::vector<std::string> args;
    uint64_t expected = 0;  // bytes the terminal delivers (a newline goes out as CR LF)
};

// Each program stays in its terminal once its output is written, so that the output reader of
// a broker session is still there to be asked for its CPU time when the last byte arrives.
Workload binary_workload() {
    return {"sh", {"-c", fmt::format("head -c {} /dev/zero; exec sleep 120", g_bytes)}, g_bytes};
}

// A file of g_bytes bytes of 76-column base64 lines, made once.
Result<Workload, std::string> text_workload() {
    static std::once_flag once;
    static std::string error;
    static uint64_t newlines = 0;
    const auto path = g_tmp / "text.b64";
    std::call_once(once, [&] {
        std::mt19937_64 rng(7);
        std::string raw(57 * 1024, '\0');  // 57 bytes make one 76-column line
        std::ofstream out(path, std::ios::binary);
        uint64_t written = 0;
        while (written < g_bytes && out) {
            for (auto& c : raw) c = static_cast<char>(rng());
            std::string b64 = encoding::base64_encode(raw);
            std::string block;
            block.reserve(b64.size() + b64.size() / 76 + 1);
            for (size_t i = 0; i < b64.size(); i += 76) {
                block.append(b64, i, 76);
                block.push_back('\n');
            }
            size_t take = static_cast<size_t>(std::min<uint64_t>(block.size(), g_bytes - written));
            newlines += static_cast<uint64_t>(std::count(block.begin(), block.begin() + take, '\n'));
            out.write(block.data(), static_cast<std::streamsize>(take));
            written += take;
        }
        if (!out) error = "cannot write " + path.string();
    });
    if (!error.empty()) return err(error);
    return Workload{"sh", {"-c", "cat \"$0\"; exec sleep 120", path.string()}, g_bytes + newlines};
}

Result<Workload, std::string> workload(int which) {
    if (which == 0) return binary_workload();
    return text_workload();
}

const char* workload_name(int which) { return which == 0 ? "binary" : "text"; }

// A broker session of `program` in a terminal of the baselines' size.
msg::SpawnReq spawn_req(std::string program, std::vector<std::string> args = {}) {
    msg::SpawnReq req;
    req.program = std::move(program);
    req.args = std::move(args);
    req.rows = kRows;
    req.cols = kCols;
    return req;
}

// ---- CPU time of threads ----

using benchcpu::task_cpu_secs;
using benchcpu::task_ids;
using benchcpu::thread_cpu_secs;

// The broker's output reader thread among the threads that are not in `before`.
std::optional<long> new_output_reader(const std::set<long>& before) {
    for (long t : task_ids())
        if (!before.count(t) && benchcpu::task_name(t) == reader::kThreadName) return t;
    return std::nullopt;
}

constexpr double kMiB = 1024.0 * 1024.0;

// What one thread of this process has asked of the system so far: its read calls (pty and
// socket reads alike, those that found nothing too) and the bytes they moved, how often it gave
// up its core to wait (a poll or a futex that slept) or was taken off it, and its minor page
// faults (pages made resident ahead of use count too).
struct TaskIo {
    double reads = 0, read_bytes = 0, waits = 0, preempted = 0, faults = 0;
};
std::optional<TaskIo> task_io(long tid) {
    const std::string dir = "/proc/self/task/" + std::to_string(tid);
    std::ifstream io(dir + "/io"), status(dir + "/status"), stat(dir + "/stat");
    if (!io || !status || !stat) return std::nullopt;
    TaskIo t;
    // Minor faults: the tenth field, counted after the name's closing parenthesis.
    std::string st((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (auto close = st.rfind(')'); close != std::string::npos) {
        std::istringstream rest(st.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 10 && rest >> field; ++i)
            if (i == 10) t.faults = std::atof(field.c_str());
    }
    std::string key;
    double v = 0;
    while (io >> key >> v) {
        if (key == "rchar:") t.read_bytes = v;
        if (key == "syscr:") t.reads = v;
    }
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.waits = std::atof(line.c_str() + 24);
        if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) t.preempted = std::atof(line.c_str() + 27);
    }
    return t;
}
long self_tid() { return static_cast<long>(::gettid()); }

// Records a reader thread's calls per MiB of output (from `before` to `after`) under `prefix`.
void record_io(benchmark::State& state, const std::string& prefix, const TaskIo& before, const TaskIo& after,
               double bytes) {
    if (bytes <= 0) return;
    const double mib = bytes / kMiB;
    const double reads = after.reads - before.reads;
    auto put = [&](const char* name, double v) {
        state.counters[name] = v;
        g_fig[prefix + "_" + name] = v;
    };
    put("reads_per_MiB", reads / mib);
    if (reads > 0) put("bytes_per_read", (after.read_bytes - before.read_bytes) / reads);
    put("waits_per_MiB", (after.waits - before.waits) / mib);
    put("preempted_per_MiB", (after.preempted - before.preempted) / mib);
    put("faults_per_MiB", (after.faults - before.faults) / mib);
}

// ---- output throughput ----

void BM_OutputBarePty(benchmark::State& state, int which) {
    auto w = workload(which);
    if (!w.ok()) return fail(state, w.error());
    std::vector<char> buf(kChunk);
    uint64_t total = 0;
    double secs = 0, cpu = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto s = bare_spawn(w->program, w->args);
        if (!s.ok()) return fail(state, "spawn: " + s.error());
        auto reader = (*s)->take_reader();
        if (!reader.ok()) return fail(state, reader.error().to_string());
        watchdog().watch(*s);
        const auto io0 = task_io(self_tid());
        const double cpu0 = thread_cpu_secs();
        uint64_t got = 0;
        while (got < w->expected) {
            auto n = reader->read(buf.data(), buf.size());
            if (!n.ok() && n.error().kind == pty::IoKind::Interrupted) continue;
            if (!n.ok() || *n == 0) break;
            got += *n;
            watchdog().feed(kStall);
        }
        const double dt = seconds_since(t0);
        cpu += thread_cpu_secs() - cpu0;
        if (auto io1 = task_io(self_tid()); io0 && io1)
            record_io(state, fmt::format("bare_{}", workload_name(which)), *io0, *io1, static_cast<double>(got));
        watchdog().release();
        const bool stalled = watchdog().fired();
        bare_finish(*s);
        if (got != w->expected)
            return fail(state, fmt::format("bare pty delivered {} of {} bytes{}", got, w->expected,
                                           stalled ? " (stalled)" : ""));
        state.SetIterationTime(dt);
        secs += dt;
        total += got;
    }
    const double rate = mb_per_s(static_cast<double>(total), secs);
    state.SetBytesProcessed(static_cast<int64_t>(total));
    state.counters["payload_MBps"] = rate;
    g_fig[fmt::format("bare_{}_MBps", workload_name(which))] = rate;
    // The reading thread's CPU per MiB: what reading the terminal alone costs.
    if (total > 0) {
        const double ms = 1e3 * cpu / (static_cast<double>(total) / kMiB);
        state.counters["cpu_ms_per_MiB"] = ms;
        g_fig[fmt::format("bare_{}_cpu_ms_per_MiB", workload_name(which))] = ms;
    }
}

void BM_OutputBroker(benchmark::State& state, int which) {
    auto w = workload(which);
    if (!w.ok()) return fail(state, w.error());
    const auto req = spawn_req(w->program, w->args);
    uint64_t total = 0, measured = 0;
    double secs = 0, reader_cpu = 0;
    for (auto _ : state) {
        auto b = Brain::connect();
        if (!b.ok()) return fail(state, b.error());
        const auto before = task_ids();
        const auto t0 = Clock::now();
        auto sent = (*b)->send(msg::kind::SPAWN, msg::to_value(req));
        if (!sent.ok()) return fail(state, sent.error());
        Drained d;
        auto r = drain_output(**b, w->expected, d);
        if (!r.ok()) {
            if (d.session_id) (void)(*b)->kill(*d.session_id);
            return fail(state, "controller: " + r.error());
        }
        const double dt = std::chrono::duration<double>(d.done - t0).count();
        // Every byte came, and the program sleeps with its terminal open: the reader waits for
        // more, so its CPU time is all the output cost it.
        std::optional<double> cpu;
        if (auto tid = new_output_reader(before)) {
            cpu = task_cpu_secs(*tid);
            // The thread started with the session: everything it asked for was for this output.
            if (auto io = task_io(*tid))
                record_io(state, fmt::format("broker_{}", workload_name(which)), TaskIo{}, *io,
                          static_cast<double>(d.bytes));
        }
        if (d.session_id) {
            (void)(*b)->kill(*d.session_id);
            auto gone = await_exit(**b, *d.session_id);
            if (!gone.ok()) return fail(state, gone.error());
        }
        if (d.bytes != w->expected)
            return fail(state, fmt::format("controller got {} of {} bytes", d.bytes, w->expected));
        state.SetIterationTime(dt);
        secs += dt;
        total += d.bytes;
        if (cpu) {
            reader_cpu += *cpu;
            measured += d.bytes;
        }
    }
    const double rate = mb_per_s(static_cast<double>(total), secs);
    state.SetBytesProcessed(static_cast<int64_t>(total));
    state.counters["payload_MBps"] = rate;
    g_fig[fmt::format("broker_{}_MBps", workload_name(which))] = rate;
    if (measured > 0) {
        const double ms = 1e3 * reader_cpu / (static_cast<double>(measured) / kMiB);
        state.counters["reader_cpu_ms_per_MiB"] = ms;
        g_fig[fmt::format("broker_{}_cpu_ms_per_MiB", workload_name(which))] = ms;
    }
    auto base = g_fig.find(fmt::format("bare_{}_MBps", workload_name(which)));
    if (base != g_fig.end() && base->second > 0) state.counters["vs_bare"] = rate / base->second;
}

// ---- the output sink alone ----

// A brain connection that takes every byte at once and keeps none.
struct Discard : codec::Writer {
    Result<size_t, frame::IoError> write_some(std::span<const uint8_t> buf, std::optional<codec::Deadline>) override {
        return buf.size();
    }
    Status<frame::IoError> flush() override { return Unit{}; }
};

// What the output reader's sink costs per MiB, without the terminal: chunks of `chunk` bytes
// handed to a new session's output with a controller attached, the way the reader hands them
// over, pausing after every 64 chunks. With `full` the ring is filled first, untimed: the
// timed chunks then cost only what every chunk costs once a session has written 4096, without
// the memory a filling ring takes in (a page fault for every page). Its baseline is the CPU
// time the bare terminal reader spent per MiB in the same run.
void BM_OutputSink(benchmark::State& state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    const bool full = state.range(1) != 0;
    std::string bytes(chunk, '\0');
    for (size_t i = 0; i < chunk; ++i) bytes[i] = static_cast<char>(i * 131);
    double cpu = 0;
    uint64_t total = 0;
    for (auto _ : state) {
        auto out = std::make_shared<broker::SessionOutput>(1, "", kRows, kCols, broker::OutputConfig{});
        auto writer = std::make_shared<broker::ConnWriter>(std::make_unique<Discard>(), std::chrono::seconds(10));
        {
            ranked::Lock l(out->mu);
            if (!out->become_controller(writer, std::nullopt, 0).ok()) return fail(state, "no controller");
        }
        broker::DirectWrites direct;
        if (full) {
            for (size_t i = 0; i < broker::kRingCapacity; ++i) broker::on_pty_output(out, bytes, direct);
            direct.idle();
        }
        const double c0 = thread_cpu_secs();
        for (uint64_t sent = 0; sent < g_bytes; sent += chunk) {
            broker::on_pty_output(out, bytes, direct);
            if (sent / chunk % 64 == 63) direct.idle();
        }
        direct.idle();
        cpu += thread_cpu_secs() - c0;
        total += g_bytes / chunk * chunk;
        ranked::Lock l(out->mu);
        out->drop_controller();
    }
    const double ms = 1e3 * cpu / (static_cast<double>(total) / kMiB);
    state.counters["cpu_ms_per_MiB"] = ms;
    g_fig[fmt::format("sink_{}{}_cpu_ms_per_MiB", chunk, full ? "_full" : "")] = ms;
}

// ---- fan-out: one controller and 32 viewers ----

// A subscriber's reading thread and what it saw.
struct Subscriber {
    std::unique_ptr<Brain> brain;
    Drained seen;
    std::string error;
    std::thread thread;
};

Status<std::string> subscribe_viewer(Brain& b, uint64_t session_id) {
    msg::SubscribeReq req;
    req.session_id = session_id;
    req.from_seq = 0;
    req.intent = msg::AttachIntent::Viewer;
    ORVO_TRY(b.send(msg::kind::SUBSCRIBE, msg::to_value(req)));
    const auto deadline = Clock::now() + kReply;
    for (;;) {
        auto f = b.next(deadline);
        if (!f.ok()) return err("waiting for subscribed: " + f.error());
        if (f->kind == msg::kind::ERROR) return err("subscribe refused: " + f->payload.dump());
        if (f->kind != msg::kind::SUBSCRIBED) continue;
        auto r = msg::read<msg::SubscribedReply>(f->payload);
        if (!r.ok()) return err("bad subscribed: " + r.error());
        if (r->outcome.role != msg::SubscribeOutcome::Role::Viewer)
            return err(fmt::format("subscribed as {}", msg::role_name(r->outcome.role)));
        return Unit{};
    }
}

// Opens the fifo the session's shell waits on and writes the start line. The shell opens it
// for reading right after it starts, so this retries briefly while nobody has it open.
Status<std::string> release_fifo(const std::string& fifo) {
    const auto deadline = Clock::now() + kReply;
    for (;;) {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t n = ::write(fd, "go\n", 3);
            ::close(fd);
            if (n != 3) return err(std::string("write to start fifo failed"));
            return Unit{};
        }
        if (errno != ENXIO) return err(fmt::format("open start fifo: {}", std::strerror(errno)));
        if (Clock::now() > deadline) return err(std::string("the session never opened its start fifo"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void BM_FanOut(benchmark::State& state) {
    static std::atomic<uint64_t> fifo_counter{0};
    double ctl_rate_sum = 0, viewer_share_sum = 0;
    std::vector<double> viewer_rates;  // every viewer of every round, MB/s
    uint64_t evicted_total = 0, rounds = 0;
    for (auto _ : state) {
        auto fifo = (g_tmp / fmt::format("start-{}.fifo", fifo_counter++)).string();
        if (::mkfifo(fifo.c_str(), 0600) != 0) return fail(state, fmt::format("mkfifo: {}", std::strerror(errno)));
        // Output starts only once every viewer is attached, so all of them see all of it.
        const auto req = spawn_req("sh", {"-c", fmt::format("read x < \"$0\"; exec head -c {} /dev/zero", g_bytes), fifo});

        Subscriber ctl;
        auto cb = Brain::connect();
        if (!cb.ok()) return fail(state, cb.error());
        ctl.brain = std::move(cb).value();
        auto sid = ctl.brain->spawn(req);
        if (!sid.ok()) return fail(state, sid.error());
        std::vector<Subscriber> viewers(kViewers);
        for (auto& v : viewers) {
            auto vb = Brain::connect();
            if (!vb.ok()) {
                (void)ctl.brain->kill(*sid);
                return fail(state, vb.error());
            }
            v.brain = std::move(vb).value();
            auto s = subscribe_viewer(*v.brain, *sid);
            if (!s.ok()) {
                (void)ctl.brain->kill(*sid);
                return fail(state, "viewer: " + s.error());
            }
        }
        auto reader = [](Subscriber* s) {
            auto r = drain_output(*s->brain, g_bytes, s->seen);
            if (!r.ok()) s->error = r.error();
        };
        ctl.thread = std::thread(reader, &ctl);
        for (auto& v : viewers) v.thread = std::thread(reader, &v);
        const auto t0 = Clock::now();
        auto go = release_fifo(fifo);
        if (!go.ok()) (void)ctl.brain->kill(*sid);
        // Every reader ends within kStall of its last frame, so these joins are bounded.
        ctl.thread.join();
        for (auto& v : viewers) v.thread.join();
        ::unlink(fifo.c_str());
        if (!go.ok()) return fail(state, go.error());
        if (!ctl.error.empty()) return fail(state, "controller: " + ctl.error);
        if (ctl.seen.evicted || ctl.seen.bytes != g_bytes)
            return fail(state, fmt::format("controller got {} of {} bytes", ctl.seen.bytes, g_bytes));
        const double ctl_dt = std::chrono::duration<double>(ctl.seen.done - t0).count();
        double slowest = ctl_dt;
        // An evicted viewer counts with what it received until its "viewer_evicted".
        for (auto& v : viewers) {
            if (!v.error.empty()) return fail(state, "viewer: " + v.error);
            if (v.seen.evicted) ++evicted_total;
            const double dt = std::chrono::duration<double>(v.seen.done - t0).count();
            const double rate = mb_per_s(static_cast<double>(v.seen.bytes), dt);
            viewer_rates.push_back(rate);
            viewer_share_sum += static_cast<double>(v.seen.bytes) / static_cast<double>(g_bytes);
            slowest = std::max(slowest, dt);
        }
        ctl_rate_sum += mb_per_s(static_cast<double>(g_bytes), ctl_dt);
        state.SetIterationTime(slowest);
        ++rounds;
    }
    if (rounds == 0) return;
    const double ctl_rate = ctl_rate_sum / static_cast<double>(rounds);
    const double n = static_cast<double>(viewer_rates.size());
    const double viewer_median = percentiles(viewer_rates).p50;
    const double viewer_min = viewer_rates.empty() ? 0 : *std::min_element(viewer_rates.begin(), viewer_rates.end());
    const double evicted = static_cast<double>(evicted_total) / static_cast<double>(rounds);
    const double got_pct = n > 0 ? 100.0 * viewer_share_sum / n : 0;
    state.SetBytesProcessed(static_cast<int64_t>(g_bytes * rounds));
    state.counters["ctl_MBps"] = ctl_rate;
    state.counters["viewer_median_MBps"] = viewer_median;
    state.counters["viewer_min_MBps"] = viewer_min;
    state.counters["evicted"] = evicted;
    state.counters["viewer_got_pct"] = got_pct;
    g_fig["fanout_ctl_MBps"] = ctl_rate;
    g_fig["fanout_viewer_median_MBps"] = viewer_median;
    g_fig["fanout_viewer_min_MBps"] = viewer_min;
    g_fig["fanout_evicted"] = evicted;
    g_fig["fanout_viewer_got_pct"] = got_pct;
    auto base = g_fig.find("bare_binary_MBps");
    if (base != g_fig.end() && base->second > 0) state.counters["viewer_vs_bare"] = viewer_median / base->second;
}

// ---- input to echo ----

// The terminal echoes the line and `cat` prints it again: the round trip is done once the
// line has come back twice.
constexpr size_t kEchoCopies = 2;

size_t count_of(std::string_view hay, std::string_view needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

void report_latency(benchmark::State& state, const std::vector<double>& us, const std::string& name) {
    auto p = percentiles(us);
    state.counters["p50_us"] = p.p50;
    state.counters["p99_us"] = p.p99;
    g_fig[name + "_p50_us"] = p.p50;
    g_fig[name + "_p99_us"] = p.p99;
}

// One round on a bare terminal: writes the line, reads until it came back twice.
Status<std::string> bare_echo_round(pty::PtySession& s, pty::PtyReader& reader, const std::string& line) {
    std::vector<char> buf(kChunk);
    std::string seen;
    watchdog().feed(kReply);
    auto w = s.write_input(line + "\r");
    if (!w.ok()) return err("write: " + w.error().to_string());
    while (count_of(seen, line) < kEchoCopies) {
        auto n = reader.read(buf.data(), buf.size());
        if (!n.ok() && n.error().kind == pty::IoKind::Interrupted) continue;
        if (!n.ok() || *n == 0)
            return err(std::string(watchdog().fired() ? "bare echo stalled" : "bare terminal closed"));
        seen.append(buf.data(), *n);
    }
    return Unit{};
}

// One round through the broker: "input" without an operation id (the plain typing path), then
// "output" frames until the line came back twice.
Status<std::string> broker_echo_round(Brain& b, uint64_t sid, const std::string& line) {
    const auto deadline = Clock::now() + kReply;
    auto in = brainclient::send_input(b.client(), sid, line + "\r", std::nullopt, true, deadline);
    if (!in.ok()) return err("send input: " + in.error().to_string());
    std::string seen, refused;
    auto r = brainclient::collect_output(
        b.client(), sid, seen, [&](std::string_view got) { return !refused.empty() || count_of(got, line) >= kEchoCopies; },
        deadline, [&](Envelope&& f) {
            if (f.kind == msg::kind::ERROR) refused = f.payload.dump();
        });
    if (!r.ok()) return err("echo: " + r.error());
    if (!refused.empty()) return err("broker error: " + refused);
    return Unit{};
}

// One untimed warm-up round (the program has to start), then one timed round per
// iteration; the round times in microseconds, or the first failure.
template <class Round>
Result<std::vector<double>, std::string> timed_echo_rounds(benchmark::State& state, Round round) {
    auto r = round(std::string("warm-up"));
    std::vector<double> us;
    uint64_t k = 0;
    if (r.ok()) {
        for (auto _ : state) {
            const std::string line = fmt::format("echo-{:08}", k++);
            const auto t0 = Clock::now();
            r = round(line);
            if (!r.ok()) break;
            us.push_back(seconds_since(t0) * 1e6);
        }
    }
    if (!r.ok()) return err(r.error());
    return us;
}

void BM_EchoBarePty(benchmark::State& state) {
    auto s = bare_spawn("cat", {});
    if (!s.ok()) return fail(state, "spawn: " + s.error());
    auto reader = (*s)->take_reader();
    if (!reader.ok()) return fail(state, reader.error().to_string());
    watchdog().watch(*s);
    auto us = timed_echo_rounds(state, [&](const std::string& line) { return bare_echo_round(**s, *reader, line); });
    watchdog().release();
    bare_finish(*s);
    if (!us.ok()) return fail(state, us.error());
    report_latency(state, *us, "bare_echo");
}

void BM_EchoBroker(benchmark::State& state) {
    auto b = Brain::connect();
    if (!b.ok()) return fail(state, b.error());
    const auto req = spawn_req("cat");
    auto sid = (*b)->spawn(req);
    if (!sid.ok()) return fail(state, sid.error());
    auto us = timed_echo_rounds(state, [&](const std::string& line) { return broker_echo_round(**b, *sid, line); });
    (void)(*b)->kill(*sid);
    (void)await_exit(**b, *sid);
    if (!us.ok()) return fail(state, us.error());
    report_latency(state, *us, "broker_echo");
}

// What one hand-off from a thread to a sleeping one costs on this machine: a byte over a Unix
// socket to a thread blocked reading it, and back (half the round trip). The broker's echo
// crosses two such hand-offs that a bare terminal does not (brain to connection thread, output
// reader to brain), so bare echo plus two hops is as fast as this design can answer.
void BM_ThreadHop(benchmark::State& state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return fail(state, "socketpair failed");
    std::thread echo([fd = sv[1]] {
        char c;
        while (::read(fd, &c, 1) == 1)
            if (::write(fd, &c, 1) != 1) break;
    });
    std::vector<double> us;
    char c = 'x';
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (::write(sv[0], &c, 1) != 1 || ::read(sv[0], &c, 1) != 1) {
            fail(state, "thread hop: the socket failed");
            break;
        }
        us.push_back(seconds_since(t0) * 1e6 / 2);
    }
    ::shutdown(sv[0], SHUT_RDWR);
    echo.join();
    ::close(sv[0]);
    ::close(sv[1]);
    if (!us.empty()) report_latency(state, us, "thread_hop");
}

// ---- frame codec ----

class StringSink : public codec::Writer {
public:
    Result<size_t, frame::IoError> write_some(std::span<const uint8_t> buf, std::optional<codec::Deadline>) override {
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
        return buf.size();
    }
    Status<frame::IoError> flush() override { return Unit{}; }
    std::string out;
};

class StringSource : public codec::Reader {
public:
    explicit StringSource(std::string_view in) : in_(in) {}
    Result<size_t, frame::IoError> read_some(std::span<uint8_t> buf, std::optional<codec::Deadline>) override {
        size_t n = std::min(buf.size(), in_.size() - at_);
        std::memcpy(buf.data(), in_.data() + at_, n);
        at_ += n;
        return n;
    }
    void rewind() { at_ = 0; }

private:
    std::string_view in_;
    size_t at_ = 0;
};

std::string random_bytes(size_t n) {
    std::mt19937_64 rng(11);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

void finish_rate(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_CodecEncode(benchmark::State& state) {
    const std::string payload = random_bytes(kChunk);
    StringSink sink;
    uint64_t seq = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        sink.out.clear();
        auto w = codec::write_frame(sink, msg::output_envelope(1, seq++, payload));
        if (!w.ok()) return fail(state, w.error().to_string());
        benchmark::DoNotOptimize(sink.out.data());
    }
    g_fig["codec_encode_MBps"] = mb_per_s(static_cast<double>(state.iterations() * kChunk), seconds_since(t0));
    finish_rate(state);
}

void BM_CodecDecode(benchmark::State& state) {
    const std::string payload = random_bytes(kChunk);
    StringSink sink;
    if (!codec::write_frame(sink, msg::output_envelope(1, 42, payload)).ok()) return fail(state, "encode failed");
    StringSource src(sink.out);
    const auto t0 = Clock::now();
    for (auto _ : state) {
        src.rewind();
        auto env = codec::read_frame(src);
        if (!env.ok()) return fail(state, env.error().to_string());
        auto ev = msg::read<msg::OutputEvent>(env->payload);
        if (!ev.ok()) return fail(state, ev.error());
        auto bytes = encoding::base64_decode(ev->data_b64);
        if (!bytes || bytes->size() != kChunk) return fail(state, "decoded payload differs");
        benchmark::DoNotOptimize(bytes->data());
    }
    g_fig["codec_decode_MBps"] = mb_per_s(static_cast<double>(state.iterations() * kChunk), seconds_since(t0));
    finish_rate(state);
}

// What a brain of these benchmarks does with every frame it receives, alone: frames cut out of
// a receive buffer and their output decoded, through the same client code that reads the
// broker's stream. It sits beside the broker's own figures so that a reader can tell whether
// a broker figure could have been bounded by the brain that measured it.
void BM_BrainDecode(benchmark::State& state) {
    constexpr size_t kFrames = 64;
    std::string wire;
    for (size_t i = 0; i < kFrames; ++i) {
        auto f = codec::encode_frame(msg::output_envelope(1, i, random_bytes(kChunk)));
        if (!f.ok()) return fail(state, f.error().to_string());
        wire += *f;
    }
    uint64_t frames = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        codec::FrameReader reader(wire.size());
        reader.feed(wire);
        for (size_t i = 0; i < kFrames; ++i) {
            auto env = reader.next();
            if (!env.ok() || !env->has_value()) return fail(state, "a frame did not decode");
            auto chunk = brainclient::decode_output(**env);
            if (!chunk.ok()) return fail(state, chunk.error());
            if (chunk->bytes.size() != kChunk || chunk->seq != i) return fail(state, "decoded output differs");
            benchmark::DoNotOptimize(chunk->bytes.data());
        }
        frames += kFrames;
    }
    const double secs = seconds_since(t0);
    if (secs > 0) {
        g_fig["brain_decode_fps"] = static_cast<double>(frames) / secs;
        g_fig["brain_decode_MBps"] = mb_per_s(static_cast<double>(frames * kChunk), secs);
    }
    state.SetBytesProcessed(static_cast<int64_t>(frames * kChunk));
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}

// Baselines: the base64 step alone, the least any text frame of these bytes costs.
void BM_Base64Encode(benchmark::State& state) {
    const std::string payload = random_bytes(kChunk);
    const auto t0 = Clock::now();
    for (auto _ : state) {
        auto s = encoding::base64_encode(payload);
        benchmark::DoNotOptimize(s.data());
    }
    g_fig["base64_encode_MBps"] = mb_per_s(static_cast<double>(state.iterations() * kChunk), seconds_since(t0));
    finish_rate(state);
}

void BM_Base64Decode(benchmark::State& state) {
    const std::string text = encoding::base64_encode(random_bytes(kChunk));
    const auto t0 = Clock::now();
    for (auto _ : state) {
        auto b = encoding::base64_decode(text);
        benchmark::DoNotOptimize(b->data());
    }
    const double secs = seconds_since(t0);
    g_fig["base64_decode_MBps"] = mb_per_s(static_cast<double>(state.iterations() * kChunk), secs);
    if (secs > 0) g_fig["base64_decode_fps"] = static_cast<double>(state.iterations()) / secs;
    finish_rate(state);
}

// ---- sessions ----

void BM_SpawnBarePty(benchmark::State& state) {
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto s = bare_spawn("cat", {});
        if (!s.ok()) return fail(state, "spawn: " + s.error());
        const double dt = seconds_since(t0);
        state.SetIterationTime(dt);
        us.push_back(dt * 1e6);
        bare_finish(*s);
    }
    report_latency(state, us, "bare_spawn");
}

void BM_SpawnBroker(benchmark::State& state) {
    auto b = Brain::connect();
    if (!b.ok()) return fail(state, b.error());
    const auto req = spawn_req("cat");
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto sid = (*b)->spawn(req);
        if (!sid.ok()) return fail(state, sid.error());
        const double dt = seconds_since(t0);
        state.SetIterationTime(dt);
        us.push_back(dt * 1e6);
        auto k = (*b)->kill(*sid);
        if (!k.ok()) return fail(state, k.error());
        auto e = await_exit(**b, *sid);
        if (!e.ok()) return fail(state, e.error());
    }
    report_latency(state, us, "broker_spawn");
}

// VmRSS of this process in KiB, 0 when unreadable.
double rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6);
    return 0;
}

// Lets threads that were just started reach their blocking calls before memory is read.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

void BM_IdleMemoryBarePty(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::shared_ptr<pty::PtySession>> open;
        // One spawn first, so one-time costs are not counted per session.
        auto warm = bare_spawn("cat", {});
        if (!warm.ok()) return fail(state, "spawn: " + warm.error());
        bare_finish(*warm);
        settle();
        const double before = rss_kib();
        for (uint64_t i = 0; i < g_sessions; ++i) {
            auto s = bare_spawn("cat", {});
            if (!s.ok()) {
                for (auto& o : open) bare_finish(o);
                return fail(state, "spawn: " + s.error());
            }
            open.push_back(std::move(s).value());
        }
        settle();
        const double after = rss_kib();
        for (auto& o : open) bare_finish(o);
        const double per = (after - before) / static_cast<double>(g_sessions);
        state.counters["KiB_per_session"] = per;
        g_fig["bare_idle_KiB"] = per;
    }
}

void BM_IdleMemoryBroker(benchmark::State& state) {
    auto b = Brain::connect();
    if (!b.ok()) return fail(state, b.error());
    const auto req = spawn_req("cat");
    for (auto _ : state) {
        auto warm = (*b)->spawn(req);
        if (!warm.ok()) return fail(state, warm.error());
        (void)(*b)->kill(*warm);
        if (auto e = await_exit(**b, *warm); !e.ok()) return fail(state, e.error());
        settle();
        const size_t rows_before = g_broker->session_count();
        const double before = rss_kib();
        std::vector<uint64_t> ids;
        std::string error;
        for (uint64_t i = 0; i < g_sessions && error.empty(); ++i) {
            auto sid = (*b)->spawn(req);
            if (sid.ok()) ids.push_back(*sid);
            else error = sid.error();
        }
        settle();
        const double after = rss_kib();
        for (uint64_t id : ids) (void)(*b)->kill(id);
        if (auto e = await_exits(**b, ids); !e.ok() && error.empty()) error = e.error();
        // The exit watcher drops a row just after the exit event.
        const auto until = Clock::now() + kReply;
        while (g_broker->session_count() > rows_before && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!error.empty()) return fail(state, error);
        const double per = (after - before) / static_cast<double>(g_sessions);
        state.counters["KiB_per_session"] = per;
        g_fig["broker_idle_KiB"] = per;
        auto base = g_fig.find("bare_idle_KiB");
        if (base != g_fig.end() && base->second > 0) state.counters["vs_bare"] = per / base->second;
    }
}

// Baselines run first, so each broker figure can carry its ratio as a counter too.
BENCHMARK_CAPTURE(BM_OutputBarePty, binary, 0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OutputBroker, binary, 0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OutputBarePty, text, 1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OutputBroker, text, 1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutputSink)->Args({4096, 0})->Args({8192, 0})->Args({4096, 1})->Args({8192, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FanOut)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoBarePty)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoBroker)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThreadHop)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64Encode);
BENCHMARK(BM_CodecEncode);
BENCHMARK(BM_Base64Decode);
BENCHMARK(BM_CodecDecode);
BENCHMARK(BM_BrainDecode);
BENCHMARK(BM_SpawnBarePty)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpawnBroker)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleMemoryBarePty)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleMemoryBroker)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- the closing table ----

std::optional<double> fig(const std::string& k) {
    auto it = g_fig.find(k);
    if (it == g_fig.end()) return std::nullopt;
    return it->second;
}

void row(const char* what, const char* unit, const std::string& broker_key, const std::string& base_key) {
    auto b = fig(broker_key), base = fig(base_key);
    if (!b && !base) return;
    std::string bs = b ? fmt::format("{:.1f}", *b) : "-";
    std::string ss = base ? fmt::format("{:.1f}", *base) : "-";
    std::string rs = (b && base && *base > 0) ? fmt::format("{:.3f}", *b / *base) : "-";
    std::printf("%-34s %-8s %14s %14s %9s\n", what, unit, bs.c_str(), ss.c_str(), rs.c_str());
}

void print_table() {
    std::printf("\nbroker figures next to their baselines (ORVO_BENCH_BYTES=%llu, ORVO_BENCH_SESSIONS=%llu)\n",
                static_cast<unsigned long long>(g_bytes), static_cast<unsigned long long>(g_sessions));
    std::printf("%-34s %-8s %14s %14s %9s\n", "figure", "unit", "broker", "baseline", "ratio");
    row("output binary (head /dev/zero)", "MB/s", "broker_binary_MBps", "bare_binary_MBps");
    row("output text (cat base64 lines)", "MB/s", "broker_text_MBps", "bare_text_MBps");
    row("output reader CPU, binary", "ms/MiB", "broker_binary_cpu_ms_per_MiB", "bare_binary_cpu_ms_per_MiB");
    row("output reader CPU, text", "ms/MiB", "broker_text_cpu_ms_per_MiB", "bare_text_cpu_ms_per_MiB");
    for (const char* w : {"binary", "text"})
        for (const auto& [what, key] : {std::pair{"reads", "reads_per_MiB"}, std::pair{"bytes per read", "bytes_per_read"},
                                        std::pair{"waits", "waits_per_MiB"},
                                        std::pair{"preempted", "preempted_per_MiB"},
                                        std::pair{"page faults", "faults_per_MiB"}})
            row(fmt::format("output reader {}, {}", what, w).c_str(),
                std::string_view(key) == "bytes_per_read" ? "bytes" : "per MiB",
                fmt::format("broker_{}_{}", w, key), fmt::format("bare_{}_{}", w, key));
    row("output sink CPU, 4 KiB chunks", "ms/MiB", "sink_4096_cpu_ms_per_MiB", "bare_binary_cpu_ms_per_MiB");
    row("output sink CPU, 8 KiB chunks", "ms/MiB", "sink_8192_cpu_ms_per_MiB", "bare_binary_cpu_ms_per_MiB");
    row("output sink CPU, 4 KiB, ring full", "ms/MiB", "sink_4096_full_cpu_ms_per_MiB", "bare_binary_cpu_ms_per_MiB");
    row("output sink CPU, 8 KiB, ring full", "ms/MiB", "sink_8192_full_cpu_ms_per_MiB", "bare_binary_cpu_ms_per_MiB");
    row("fan-out controller", "MB/s", "fanout_ctl_MBps", "bare_binary_MBps");
    row("fan-out per viewer, median", "MB/s", "fanout_viewer_median_MBps", "bare_binary_MBps");
    if (auto g = fig("fanout_viewer_got_pct"))
        std::printf("%-34s %-8s %14.1f %14s %9s\n", "fan-out bytes a viewer received", "%", *g, "-", "-");
    row("fan-out slowest viewer", "MB/s", "fanout_viewer_min_MBps", "bare_binary_MBps");
    if (auto e = fig("fanout_evicted"))
        std::printf("%-34s %-8s %14.0f %14s %9s\n", "fan-out viewers evicted (of 32)", "count", *e, "-", "-");
    // What the benchmark's own brains must spend decoding, in whole cores, against the cores
    // this process may run on: 33 brains at the measured rate, and at 0.7 times the bare rate.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) g_fig["cores_usable"] = CPU_COUNT(&cpus);
    if (auto v = fig("fanout_viewer_median_MBps"), d = fig("brain_decode_MBps"), bare = fig("bare_binary_MBps");
        v && d && bare && *d > 0) {
        g_fig["fanout_decode_cores"] = (kViewers + 1) * *v / *d;
        g_fig["fanout_goal_decode_cores"] = (kViewers + 1) * 0.7 * *bare / *d;
    }
    row("fan-out: 33 brains decoding", "cores", "fanout_decode_cores", "cores_usable");
    row("fan-out at 0.7 x bare: decoding", "cores", "fanout_goal_decode_cores", "cores_usable");
    row("input to echo, median", "us", "broker_echo_p50_us", "bare_echo_p50_us");
    row("input to echo, 99th percentile", "us", "broker_echo_p99_us", "bare_echo_p99_us");
    if (auto h = fig("thread_hop_p50_us"))
        std::printf("%-34s %-8s %14.1f %14s %9s\n", "thread hop over a socket, median", "us", *h, "-", "-");
    if (auto bare = fig("bare_echo_p50_us"), hop = fig("thread_hop_p50_us"); bare && hop)
        g_fig["echo_floor_us"] = *bare + 2 * *hop;
    row("input to echo vs bare + 2 hops", "us", "broker_echo_p50_us", "echo_floor_us");
    row("frame encode (8 KiB output)", "MB/s", "codec_encode_MBps", "base64_encode_MBps");
    row("frame decode (8 KiB output)", "MB/s", "codec_decode_MBps", "base64_decode_MBps");
    row("brain decode (8 KiB output)", "frames/s", "brain_decode_fps", "base64_decode_fps");
    row("brain decode (8 KiB output)", "MB/s", "brain_decode_MBps", "base64_decode_MBps");
    row("brain decode vs broker binary out", "MB/s", "brain_decode_MBps", "broker_binary_MBps");
    row("spawn to spawned, median", "us", "broker_spawn_p50_us", "bare_spawn_p50_us");
    row("spawn to spawned, 99th percentile", "us", "broker_spawn_p99_us", "bare_spawn_p99_us");
    row("resident memory per idle session", "KiB", "broker_idle_KiB", "bare_idle_KiB");
    std::printf("(ratio = broker / baseline; MB = 10^6 bytes; viewer rates count what a viewer received until\n"
                " it was evicted; baselines: the program on a bare pty read in 8 KiB chunks, base64 alone for\n"
                " the codec, bare pty sessions for spawn and memory. The CPU rows set the broker's output\n"
                " reader thread, and its sink alone fed chunks without a terminal, against the thread that\n"
                " reads the bare pty, per MiB of output. The brain rows are the benchmarks' own client\n"
                " decoding 8 KiB output frames alone, against base64 alone and against the rate the broker\n"
                " delivered in the binary run: a ratio well above 1 there means the brain did not bound the\n"
                " broker; every fan-out viewer decodes in this process too. A thread hop is one byte to a\n"
                " thread blocked reading a Unix socket; the broker's echo takes two hops a bare terminal\n"
                " does not, so bare echo + 2 hops is the floor of its design)\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // The broker keeps its journal and session folders in the data home: a private one.
    auto tmp = bench_support::private_home();
    if (!tmp) return 1;
    g_tmp = *tmp;
    g_bytes = bench_support::env_u64("ORVO_BENCH_BYTES", g_bytes);
    g_sessions = bench_support::env_u64("ORVO_BENCH_SESSIONS", g_sessions);

    bench_support::run_and_exit(argc, argv, print_table, g_tmp, [] { return g_failed.load(); });
}
