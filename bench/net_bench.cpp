// Stream throughput through the network host: the bytes a brain sends with "net-stream-send"
// on one broker until the other broker's stream subscriber has read them all, next to the
// QUIC endpoint's own stream rate at its best in the same run (two endpoints on loopback, each
// on its own thread, linked before the timing, as the hosts' are); and a
// member's stream to a reading brain while another member's streams, unread, hold that
// member's whole share of the receiving host's budget, next to the same stream alone. The
// closing table gives each figure, its baseline and their ratio.
//
// Size: ORVO_BENCH_BYTES (bytes per transfer, default 64 MiB; the hold budget of the shared
// host is twice that, at most 128 MiB and at least 1 MiB). Every wait is bounded: a stalled
// transfer ends its benchmark with an error and the run exits non-zero.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "broker/broker.hpp"
#include "common/encoding.hpp"
#include "common/env.hpp"
#include "endpoint/endpoint.hpp"
#include "nethost/nethost.hpp"
#include "nethost/seedproof_exchange.hpp"
#include "quic_pair.hpp"
#include "wire/codec.hpp"
#include "wire/msg.hpp"
#include "wire/transport.hpp"

namespace {

using namespace std::chrono_literals;
using frame::Envelope;
using Json = jsonrec::Json;

constexpr size_t kPiece = 1u << 20;  // bytes per send request / write call
uint64_t g_bytes = 64u << 20;
std::filesystem::path g_tmp;
std::map<std::string, double> g_figures;
bool g_failed = false;

uint64_t env_u64(const char* name, uint64_t dflt) {
    auto v = env::get(name);
    if (!v.ok()) return dflt;
    try {
        uint64_t n = std::stoull(*v);
        return n ? n : dflt;
    } catch (...) {
        return dflt;
    }
}

// A brain over the local socket, every wait bounded.
class Brain {
public:
    explicit Brain(const std::string& name) {
        for (int i = 0; i < 200 && !s_; ++i) {
            auto s = transport::connect(name);
            if (s.ok())
                s_.emplace(std::move(s).value());
            else
                std::this_thread::sleep_for(10ms);
        }
        if (s_) (void)transport::send_hello(*s_, frame::Role::Brain);
    }
    bool ok() const { return s_.has_value(); }
    bool send(std::string_view kind, Json payload) {
        return codec::write_frame(*s_, Envelope(kind, std::move(payload)), codec::Clock::now() + 30s).ok();
    }
    // A frame encoded beforehand, written as it is.
    bool send_frame(std::string_view frame) {
        auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
        return codec::write_all(*s_, bytes, codec::Clock::now() + 30s).ok();
    }
    std::optional<Envelope> next(std::chrono::milliseconds within) {
        auto r = frames_.read(*s_, codec::Clock::now() + within);
        if (!r.ok()) return std::nullopt;
        return std::move(r).value();
    }
    std::optional<Envelope> wait_kind(std::string_view kind, std::chrono::milliseconds within = 30s) {
        auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            auto e = next(100ms);
            if (e && (e->kind == kind || e->kind == "error")) return e;
        }
        return std::nullopt;
    }

private:
    std::optional<local_socket::LocalStream> s_;
    codec::FrameReader frames_;
};

// Two brokers, each bound with a host of one subnet, A dialed to B.
struct Mesh {
    std::shared_ptr<nethost::NetHost> ha, hb;
    std::string na, nb;
    std::unique_ptr<Brain> a, b;
    uint64_t conn = 0;
    uint64_t op = 1;
    uint64_t last_remote = 0;  // B's row of the last transfer's stream
};

nethost::HostConfig config() {
    nethost::HostConfig c;
    c.op_bound = 30000ms;
    c.subnet_source = [] {
        return std::vector<seedproofx::SubnetMaterial>{{"bench", std::string(20, '\x42'), std::nullopt, 1}};
    };
    return c;
}

Mesh* mesh() {
    static Mesh* m = [] {
        auto* m = new Mesh;
        auto ha = nethost::make_host(config());
        auto hb = nethost::make_host(config());
        if (!ha.ok() || !hb.ok()) return m;
        m->ha = *ha;
        m->hb = *hb;
        m->na = fmt::format("orvo-bench-net-a-{}.sock", ::getpid());
        m->nb = fmt::format("orvo-bench-net-b-{}.sock", ::getpid());
        auto ba = broker::Broker::bind_with_net(m->na, g_tmp / "a.log", m->ha);
        auto bb = broker::Broker::bind_with_net(m->nb, g_tmp / "b.log", m->hb);
        if (!ba.ok() || !bb.ok()) return m;
        for (auto br : {*ba, *bb}) std::thread([br] { (void)broker::Broker::serve(br); }).detach();
        m->a = std::make_unique<Brain>(m->na);
        m->b = std::make_unique<Brain>(m->nb);
        Json dial = Json::object();
        dial["addr"] = m->hb->addr_json();
        m->a->send("net-dial", dial);
        auto d = m->a->wait_kind("net-dialed");
        if (d && d->kind == "net-dialed") m->conn = d->payload["conn_id"].get<uint64_t>();
        return m;
    }();
    return m;
}

std::string piece_of(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
    return s;
}

// The "net-stream-send" frame of `n` bytes on stream `sid`.
std::string stream_send_frame(uint64_t sid, size_t n, bool finish) {
    Json p = Json::object();
    p["stream_id"] = sid;
    p["data_b64"] = encoding::base64_encode(piece_of(n));
    p["finish"] = finish;
    auto f = codec::encode_frame(Envelope("net-stream-send", std::move(p)));
    return f.ok() ? std::move(f).value() : std::string();
}

// The bytes of a transfer's last request: g_bytes in pieces of kPiece.
size_t last_piece() { return g_bytes % kPiece ? g_bytes % kPiece : kPiece; }

// The bytes a "data_b64" text carries, from its length and padding; 0 when its length is not
// that of base64. The reading brain's own decoding is left out of the timing, as the sending
// brain's encoding is (its frames are made before): what is timed is the brokers' path.
size_t b64_bytes(const std::string& text) {
    if (text.size() % 4 != 0) return 0;
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    return text.size() / 4 * 3 - pad;
}

// Subscribes `b` to `stream_id` and reads it to its end: whether the end came, after g_bytes,
// before `deadline`.
bool subscribe_and_read(Brain& b, uint64_t stream_id, std::chrono::steady_clock::time_point deadline) {
    Json sub = Json::object();
    sub["stream_id"] = stream_id;
    sub["from_seq"] = 0;
    b.send("net-stream-subscribe", sub);
    uint64_t got = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        auto e = b.next(1000ms);
        if (!e || !e->payload.is_object() || e->payload.value("stream_id", uint64_t(0)) != stream_id) continue;
        if (e->kind == "net-stream-data")
            got += b64_bytes(e->payload["data_b64"].get_ref<const std::string&>());
        else if (e->kind == "net-stream-eof")
            return got == g_bytes;
    }
    return false;
}

// One transfer through both brokers: A's brain opens a stream and sends g_bytes; B's brain
// finds the stream, subscribes and reads to its end. Seconds, or none on a stall.
std::optional<double> broker_transfer(Mesh& m) {
    Json open = Json::object();
    open["conn_id"] = m.conn;
    m.a->send("net-stream-open", open);
    auto o = m.a->wait_kind("net-stream-opened");
    if (!o || o->kind != "net-stream-opened") return std::nullopt;
    const uint64_t sid = o->payload["stream_id"].get<uint64_t>();
    // Every request but the last is the same frame: both are encoded before the timing, so the
    // sender's own work is writing their bytes.
    const std::string piece = stream_send_frame(sid, kPiece, false);
    const std::string last = stream_send_frame(sid, last_piece(), true);
    const size_t pieces = (g_bytes + kPiece - 1) / kPiece;

    auto t0 = std::chrono::steady_clock::now();
    auto sender = std::async(std::launch::async, [&] {
        for (size_t i = 0; i < pieces; ++i)
            if (!m.a->send_frame(i + 1 == pieces ? last : piece)) return false;
        return true;
    });
    // The stream appears at B with its first bytes: the newest row after the last transfer's,
    // finished or not (a short transfer may have ended before B lists it).
    std::optional<uint64_t> remote;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!remote && std::chrono::steady_clock::now() < deadline) {
        m.b->send("net-streams", nullptr);
        auto r = m.b->wait_kind("net-streams-reply");
        if (!r || r->kind != "net-streams-reply") break;
        uint64_t best = 0;
        for (const auto& row : r->payload["streams"])
            if (!row["initiated_locally"].get<bool>() && row["stream_id"].get<uint64_t>() > std::max(best, m.last_remote))
                best = row["stream_id"].get<uint64_t>();
        if (best) remote = best;
    }
    if (!remote) return std::nullopt;
    m.last_remote = *remote;
    bool eof = subscribe_and_read(*m.b, *remote, deadline + 60s);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!sender.get() || !eof) return std::nullopt;
    return secs;
}

// Times one transfer per iteration and keeps the rate under `figure`; a failed transfer ends
// the benchmark with an error.
void run_transfers(benchmark::State& state, const char* figure, const std::function<std::optional<double>()>& one) {
    double total = 0;
    for (auto _ : state) {
        auto secs = one();
        if (!secs) {
            state.SkipWithError("transfer stalled or failed");
            g_failed = true;
            return;
        }
        state.SetIterationTime(*secs);
        total += *secs;
    }
    double mbps = static_cast<double>(g_bytes) * static_cast<double>(state.iterations()) / total / 1e6;
    state.counters["MBps"] = mbps;
    g_figures[figure] = mbps;
}

void BM_NetStreamSendThroughBrokers(benchmark::State& state) {
    Mesh* m = mesh();
    if (!m->conn) {
        state.SkipWithError("the two brokers could not be linked");
        g_failed = true;
        return;
    }
    run_transfers(state, "broker_MBps", [m] { return broker_transfer(*m); });
}

// ---- one member's stream while another member's streams hold their share ----

// B, a broker with a host and a reading brain; A and C, hosts of members dialed to B.
struct Shared {
    std::shared_ptr<nethost::NetHost> ha, hb, hc;
    std::string nb;
    std::unique_ptr<Brain> b;
    uint64_t a_conn = 0, c_conn = 0;
    std::vector<std::future<void>> held;  // A's sends, waiting on B's budget
    bool filled = false;
};

size_t shared_budget() { return std::clamp<size_t>(2 * g_bytes, 1u << 20, 128u << 20); }

Shared* shared() {
    static Shared* m = [] {
        auto* m = new Shared;
        auto cb = config();
        cb.hold_budget = shared_budget();
        auto ha = nethost::make_host(config());
        auto hb = nethost::make_host(cb);
        auto hc = nethost::make_host(config());
        if (!ha.ok() || !hb.ok() || !hc.ok()) return m;
        m->ha = *ha;
        m->hb = *hb;
        m->hc = *hc;
        m->nb = fmt::format("orvo-bench-net-shared-{}.sock", ::getpid());
        auto bb = broker::Broker::bind_with_net(m->nb, g_tmp / "shared.log", m->hb);
        if (!bb.ok()) return m;
        std::thread([br = *bb] { (void)broker::Broker::serve(br); }).detach();
        m->b = std::make_unique<Brain>(m->nb);
        const Json addr = m->hb->addr_json();
        auto da = m->ha->dial(addr);
        auto dc = m->hc->dial(addr);
        if (!da.ok() || !dc.ok()) return m;
        m->a_conn = da->conn_id;
        m->c_conn = dc->conn_id;
        return m;
    }();
    return m;
}

// The chunks (of at most 64 KiB) that `h` took so far on the streams of the peer `from`.
uint64_t held_chunks(nethost::NetHost& h, const std::string& from) {
    uint64_t n = 0;
    for (auto& r : h.streams())
        if (r.remote_id_hex == from) n += r.next_seq;
    return n;
}

// A opens streams to B and sends on each more than B's host will take while no brain there
// reads them: B then holds for A all it may. Waits until B takes no more.
bool fill_from_a(Shared& m) {
    const size_t each = 4u << 20;  // a stream's own hold
    const size_t streams = shared_budget() / each + 2;
    for (size_t i = 0; i < streams; ++i) {
        auto sid = m.ha->stream_open(m.a_conn);
        if (!sid.ok()) return false;
        m.held.push_back(std::async(std::launch::async, [h = m.ha, id = *sid, each] {
            (void)h->stream_send(id, piece_of(each), false);
        }));
    }
    uint64_t before = UINT64_MAX;
    for (int i = 0; i < 300; ++i) {
        std::this_thread::sleep_for(200ms);
        uint64_t now = held_chunks(*m.hb, m.ha->node_id_hex());
        if (now == before && now * 65536 >= shared_budget() / 2) return true;
        before = now;
    }
    return false;
}

// C opens a stream to B and sends g_bytes; B's brain finds it, subscribes and reads to its
// end. Seconds, or none on a stall.
std::optional<double> member_transfer(Shared& m) {
    auto sid = m.hc->stream_open(m.c_conn);
    if (!sid.ok()) return std::nullopt;
    uint64_t before = 0;
    for (auto& r : m.hb->streams()) before = std::max(before, r.stream_id);
    const std::string piece = piece_of(kPiece);
    auto t0 = std::chrono::steady_clock::now();
    auto sender = std::async(std::launch::async, [&] {
        for (uint64_t at = 0; at < g_bytes; at += kPiece) {
            uint64_t n = std::min<uint64_t>(kPiece, g_bytes - at);
            if (!m.hc->stream_send(*sid, n == kPiece ? piece : piece.substr(0, n), at + n == g_bytes).ok()) return false;
        }
        return true;
    });
    const std::string c_hex = m.hc->node_id_hex();
    std::optional<uint64_t> remote;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!remote && std::chrono::steady_clock::now() < deadline) {
        for (auto& r : m.hb->streams())
            if (!r.initiated_locally && r.remote_id_hex == c_hex && r.stream_id > before) remote = r.stream_id;
        if (!remote) std::this_thread::sleep_for(1ms);
    }
    if (!remote) return std::nullopt;
    bool eof = subscribe_and_read(*m.b, *remote, deadline + 60s);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!sender.get() || !eof) return std::nullopt;
    return secs;
}

void BM_MemberStreamAlone(benchmark::State& state) {
    Shared* m = shared();
    if (!m->c_conn) {
        state.SkipWithError("the hosts could not be linked");
        g_failed = true;
        return;
    }
    run_transfers(state, "member_alone_MBps", [m] { return member_transfer(*m); });
}

void BM_MemberStreamWhileAnotherHoldsItsShare(benchmark::State& state) {
    Shared* m = shared();
    if (!m->c_conn) {
        state.SkipWithError("the hosts could not be linked");
        g_failed = true;
        return;
    }
    if (!m->filled) {
        m->filled = true;
        if (!fill_from_a(*m)) {
            state.SkipWithError("A's streams did not fill B's budget");
            g_failed = true;
            return;
        }
    }
    state.counters["held_MiB"] = static_cast<double>(held_chunks(*m->hb, m->ha->node_id_hex()) * 65536) / (1 << 20);
    run_transfers(state, "member_shared_MBps", [m] { return member_transfer(*m); });
}

// ---- the path's stages alone: local socket and endpoint ----

// The same requests over a bare local socket, read into a buffer kept for all: what carrying
// the base64 text of the bytes alone costs, the least a brain's end of the path takes.
void BM_LocalSocketFrames(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        g_failed = true;
        return;
    }
    const std::string piece = stream_send_frame(1, kPiece, false);
    const std::string last = stream_send_frame(1, last_piece(), true);
    const size_t pieces = (g_bytes + kPiece - 1) / kPiece;
    const size_t total = (pieces - 1) * piece.size() + last.size();
    timeval tv{30, 0};
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf(kPiece, '\0');
    run_transfers(state, "socket_MBps", [&]() -> std::optional<double> {
        auto t0 = std::chrono::steady_clock::now();
        auto writer = std::async(std::launch::async, [&] {
            for (size_t i = 0; i < pieces; ++i) {
                const std::string& f = i + 1 == pieces ? last : piece;
                for (size_t put = 0; put < f.size();) {
                    auto n = ::send(fds[0], f.data() + put, f.size() - put, MSG_NOSIGNAL);
                    if (n <= 0) return false;
                    put += static_cast<size_t>(n);
                }
            }
            return true;
        });
        size_t got = 0;
        while (got < total) {
            auto n = ::recv(fds[1], buf.data(), std::min(buf.size(), total - got), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!writer.get() || got != total) return std::nullopt;
        return secs;
    });
    ::close(fds[0]);
    ::close(fds[1]);
}

// The endpoint at its best, as a host uses it: each endpoint on its own thread, linked before
// the timing.
void BM_EndpointStream(benchmark::State& state) {
    quic_pair::QuicPair pair(
        [] {
            auto e = endpoint::Endpoint::bind("127.0.0.1:0", identity::IdentitySecretKey::generate());
            if (!e.ok()) std::abort();
            return std::move(e).value();
        },
        "orvo-bench-net/0");
    const std::string piece = piece_of(kPiece);
    run_transfers(state, "endpoint_MBps", [&]() -> std::optional<double> {
        auto t0 = std::chrono::steady_clock::now();
        auto f = asio::co_spawn(pair.ioc, pair.transfer(piece, g_bytes), asio::use_future);
        if (f.wait_for(120s) != std::future_status::ready || !f.get()) return std::nullopt;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
}

BENCHMARK(BM_EndpointStream)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalSocketFrames)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetStreamSendThroughBrokers)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemberStreamAlone)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemberStreamWhileAnotherHoldsItsShare)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_table() {
    std::printf("\nnetwork host figures next to their baselines (ORVO_BENCH_BYTES=%llu)\n",
                static_cast<unsigned long long>(g_bytes));
    std::printf("%-40s %-6s %12s %12s %8s\n", "figure", "unit", "host", "baseline", "ratio");
    double host = g_figures.count("broker_MBps") ? g_figures["broker_MBps"] : 0;
    double base = g_figures.count("endpoint_MBps") ? g_figures["endpoint_MBps"] : 0;
    std::printf("%-40s %-6s %12.1f %12.1f %8.3f\n", "net-stream-send to subscriber vs endpoint", "MB/s", host, base,
                base > 0 ? host / base : 0.0);
    // The path's own limit: its slowest stage when each runs alone, the endpoint or a local
    // socket carrying the requests' base64 text (a third more bytes than the payload).
    double socket = g_figures.count("socket_MBps") ? g_figures["socket_MBps"] : 0;
    std::printf("%-40s %-6s %12.1f %12.1f %8.3f\n", "base64 requests on a local socket vs endpt", "MB/s", socket, base,
                base > 0 ? socket / base : 0.0);
    const double limit = socket > 0 && base > 0 ? std::min(socket, base) : 0;
    std::printf("%-40s %-6s %12.1f %12.1f %8.3f\n", "net-stream-send vs the path's own limit", "MB/s", host, limit,
                limit > 0 ? host / limit : 0.0);
    double shared = g_figures.count("member_shared_MBps") ? g_figures["member_shared_MBps"] : 0;
    double alone = g_figures.count("member_alone_MBps") ? g_figures["member_alone_MBps"] : 0;
    std::printf("%-40s %-6s %12.1f %12.1f %8.3f\n", "member stream, other's share held vs alone", "MB/s", shared,
                alone, alone > 0 ? shared / alone : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    g_tmp = std::filesystem::temp_directory_path() / fmt::format("orvo-bench-net-{}", ::getpid());
    std::filesystem::create_directories(g_tmp / "home");
    // 0700 whatever the umask: the broker refuses a data home that group or others can write in.
    std::filesystem::permissions(g_tmp / "home", std::filesystem::perms::owner_all);
    env::set("ORVO_HOME", (g_tmp / "home").string());
    g_bytes = env_u64("ORVO_BENCH_BYTES", g_bytes);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    std::error_code ec;
    std::filesystem::remove_all(g_tmp, ec);
    std::fflush(stdout);
    // The brokers serve on detached threads until the process ends.
    std::_Exit(g_failed ? 1 : 0);
}
