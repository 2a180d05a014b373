// Long request frames, each figure next to its baseline in the same run: the round trip of a
// "sessions" request padded with one long string (64 KiB to 4 MiB, the frame's length bytes
// included) through the broker, against a raw Unix-socket peer that reads the same frame and
// writes its bytes straight back. The request comes in two spellings of the same JSON: compact,
// and with a blank after every ',' and ':' (as the usual JSON writers of scripting languages
// put it), so the figures show what the broker's reading of each costs beyond the socket.
//
// Sizes: frames above ORVO_BENCH_BYTES (default 64 MiB) are left out, so the tiny CI run
// (ORVO_BENCH_BYTES=65536) does the 64 KiB frames only. Every wait is bounded: a stalled round
// trip ends its benchmark with an error and the run exits non-zero.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "brainclient.hpp"
#include "broker/broker.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "wire/codec.hpp"
#include "wire/msg.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Bound on one round trip, the longest frame included.
constexpr auto kReply = std::chrono::seconds(20);
constexpr size_t kSizes[] = {64u << 10, 256u << 10, 1u << 20, 4u << 20};

uint64_t g_bytes = 64u << 20;
std::filesystem::path g_tmp;
std::atomic<bool> g_failed{false};
std::map<std::string, double> g_fig;  // by figure key, for the closing table

void fail(benchmark::State& state, const std::string& why) {
    g_failed = true;
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    state.SkipWithError(why.c_str());
}

// ---- the request ----

enum class Spelling { Compact, Blank };

const char* spelling_name(Spelling s) { return s == Spelling::Compact ? "compact" : "blank"; }

// A whole "sessions" frame of exactly `size` bytes, its length bytes included: the payload
// holds one string of printable letters that pads it to size.
std::string sessions_frame(size_t size, Spelling s) {
    const bool b = s == Spelling::Blank;
    const std::string head = b ? R"({"protocol_version": 1, "kind": "sessions", "payload": {"pad": ")"
                               : R"({"protocol_version":1,"kind":"sessions","payload":{"pad":")";
    const std::string tail = "\"}}";
    std::string body = head;
    const size_t pad = size - 4 - head.size() - tail.size();
    std::mt19937_64 rng(size);
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
    body.reserve(size);
    for (size_t i = 0; i < pad; ++i) body.push_back(kLetters[rng() % 64]);
    body += tail;
    return codec::frame_of_body(body);
}

// ---- plain socket helpers for the raw peer ----

bool set_timeouts(int fd) {
    timeval tv{};
    tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kReply).count();
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool write_whole(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_whole(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

sockaddr_un unix_addr(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

// The baseline: a peer that reads each frame (length, then body) into a buffer it keeps and
// writes the same bytes back. One connection at a time, served by its own thread for good.
class RawPeer {
public:
    static Result<std::string, std::string> path() {
        static std::once_flag once;
        static std::string error;
        static std::string where;
        std::call_once(once, [] {
            where = (g_tmp / "raw.sock").string();
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            auto a = unix_addr(where);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
                error = fmt::format("raw peer: {}", std::strerror(errno));
                return;
            }
            std::thread([fd] { serve(fd); }).detach();
        });
        if (!error.empty()) return err(error);
        return where;
    }

private:
    static void serve(int listener) {
        std::vector<char> buf(4);  // grows to the longest frame and is kept
        for (;;) {
            int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR) continue;
                return;
            }
            (void)set_timeouts(c);
            for (;;) {
                if (!read_whole(c, buf.data(), 4)) break;
                const uint32_t n = (uint32_t(uint8_t(buf[0])) << 24) | (uint32_t(uint8_t(buf[1])) << 16) |
                                   (uint32_t(uint8_t(buf[2])) << 8) | uint32_t(uint8_t(buf[3]));
                if (n > codec::MAX_FRAME_LEN) break;
                if (buf.size() < 4 + size_t(n)) buf.resize(4 + size_t(n));
                if (!read_whole(c, buf.data() + 4, n) ||
                    !write_whole(c, buf.data(), 4 + size_t(n)))
                    break;
            }
            ::close(c);
        }
    }
};

// ---- the broker under test, served in-process ----

std::shared_ptr<broker::Broker> g_broker;

Result<std::string, std::string> broker_socket() {
    static std::once_flag once;
    static std::string error;
    static std::string where;
    std::call_once(once, [] {
        where = (g_tmp / "broker.sock").string();
        auto b = broker::Broker::bind(where);
        if (!b.ok()) {
            error = "bind broker: " + b.error().to_string();
            return;
        }
        g_broker = std::move(b).value();
        std::thread([b = g_broker] { (void)broker::Broker::serve(b); }).detach();
    });
    if (!error.empty()) return err(error);
    return where;
}

// ---- figures ----

long minor_faults() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

std::string key(const char* who, size_t size) { return fmt::format("{}_{}", who, size); }

// Records the mean round trip in ms and the faults per frame (of this whole process, the
// broker's threads included) under `who`.
void finish(benchmark::State& state, const std::string& who, double secs, long faults) {
    const double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    const size_t size = static_cast<size_t>(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    g_fig[who + "_ms"] = secs / n * 1e3;
    g_fig[who + "_faults"] = static_cast<double>(faults) / n;
    state.counters["minflt_per_frame"] = static_cast<double>(faults) / n;
    if (auto base = g_fig.find(key("raw", size) + "_ms"); base != g_fig.end() && secs > 0)
        state.counters["vs_raw"] = base->second / (secs / n * 1e3);
}

void BM_RawPeer(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    auto where = RawPeer::path();
    if (!where.ok()) return fail(state, where.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = unix_addr(*where);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !set_timeouts(fd)) {
        if (fd >= 0) ::close(fd);
        return fail(state, fmt::format("connect raw peer: {}", std::strerror(errno)));
    }
    const std::string frame = sessions_frame(size, Spelling::Compact);
    std::vector<char> back(frame.size());
    auto round_trip = [&] {
        return write_whole(fd, frame.data(), frame.size()) && read_whole(fd, back.data(), back.size());
    };
    double secs = 0;
    // One round trip before the timing, so both ends have their buffers and threads going.
    bool ok = round_trip();
    const long f0 = minor_faults();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!ok || !round_trip()) {
            ::close(fd);
            return fail(state, fmt::format("raw peer round trip: {}", std::strerror(errno)));
        }
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(dt);
        secs += dt;
    }
    const long faults = minor_faults() - f0;
    ::close(fd);
    if (std::memcmp(back.data(), frame.data(), frame.size()) != 0) return fail(state, "raw peer echoed other bytes");
    finish(state, key("raw", size), secs, faults);
}

void BM_Broker(benchmark::State& state, Spelling spelling) {
    const size_t size = static_cast<size_t>(state.range(0));
    auto where = broker_socket();
    if (!where.ok()) return fail(state, where.error());
    auto c = brainclient::Client::connect(*where, brainclient::Retry{1, std::chrono::milliseconds(0), {}}, true,
                                          Clock::now() + kReply);
    if (!c.ok()) return fail(state, "connect broker: " + c.error());
    const std::string frame = sessions_frame(size, spelling);
    auto round_trip = [&]() -> Status<std::string> {
        const auto until = Clock::now() + kReply;
        auto sent = c->send_raw(frame, until);
        if (!sent.ok()) return err("send: " + sent.error().to_string());
        auto reply = c->read(until);
        if (!reply.ok()) return err("reply: " + reply.error().text);
        if (reply->kind != msg::kind::SESSIONS_REPLY)
            return err(fmt::format("broker answered {}: {}", reply->kind, reply->payload.dump()));
        return Unit{};
    };
    double secs = 0;
    // One round trip before the timing, as for the raw peer.
    if (auto r = round_trip(); !r.ok()) return fail(state, r.error());
    const long f0 = minor_faults();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto r = round_trip();
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!r.ok()) return fail(state, r.error());
        state.SetIterationTime(dt);
        secs += dt;
    }
    finish(state, key(spelling_name(spelling), size), secs, minor_faults() - f0);
}

// Registered size by size, each baseline right before the broker figures it is set against.
void register_all() {
    for (size_t size : kSizes) {
        if (size > g_bytes) continue;
        const auto n = static_cast<int64_t>(size);
        benchmark::RegisterBenchmark("BM_RawPeer", BM_RawPeer)->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_Broker/compact", BM_Broker, Spelling::Compact)
            ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_Broker/blank", BM_Broker, Spelling::Blank)
            ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
}

std::optional<double> fig(const std::string& k) {
    auto it = g_fig.find(k);
    if (it == g_fig.end()) return std::nullopt;
    return it->second;
}

void print_table() {
    std::printf("\nround trip of a padded \"sessions\" frame, broker next to a raw echoing peer\n");
    std::printf("%-10s %-8s %12s %12s %9s %14s %14s\n", "frame", "JSON", "broker ms", "raw peer ms", "ratio",
                "broker flt/fr", "raw flt/fr");
    for (size_t size : kSizes) {
        auto raw = fig(key("raw", size) + "_ms");
        auto raw_f = fig(key("raw", size) + "_faults");
        for (Spelling s : {Spelling::Compact, Spelling::Blank}) {
            auto b = fig(key(spelling_name(s), size) + "_ms");
            auto b_f = fig(key(spelling_name(s), size) + "_faults");
            if (!b && !raw) continue;
            auto num = [](std::optional<double> v, const char* f) {
                return v ? fmt::format(fmt::runtime(f), *v) : std::string("-");
            };
            std::string ratio = (b && raw && *b > 0) ? fmt::format("{:.3f}", *raw / *b) : "-";
            std::string name = size >= (1u << 20) ? fmt::format("{} MiB", size >> 20) : fmt::format("{} KiB", size >> 10);
            std::printf("%-10s %-8s %12s %12s %9s %14s %14s\n", name.c_str(), spelling_name(s),
                        num(b, "{:.3f}").c_str(), num(raw, "{:.3f}").c_str(), ratio.c_str(), num(b_f, "{:.1f}").c_str(),
                        num(raw_f, "{:.1f}").c_str());
        }
    }
    std::printf("(ratio = raw peer time / broker time, so 1 is the socket's own speed; mean round trip per\n"
                " frame; a frame's size counts its 4 length bytes; the raw peer echoes the compact frame\n"
                " whole, the broker answers with a short \"sessions-reply\"; flt/fr: minor page faults of\n"
                " this whole process per frame, the in-process broker's included)\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // The broker keeps its journal and session folders in the data home: a private one.
    auto tmp = bench_support::private_home();
    if (!tmp) return 1;
    g_tmp = *tmp;
    g_bytes = bench_support::env_u64("ORVO_BENCH_BYTES", g_bytes);

    register_all();
    bench_support::run_and_exit(argc, argv, print_table, g_tmp, [] { return g_failed.load(); });
}
