// Bulk stream throughput of the QUIC endpoint on loopback, next to a plain TCP loopback
// socket in the same run; the closing lines give their ratio and the CPU each spends per GiB
// moved: the whole process, and the sending and the receiving end on their own (for QUIC the
// two endpoint threads, for TCP the writer and the reader thread). The same stream read in
// exact reads of 1 MiB, each gathered from many packets, and in reads of up to 512 KiB (as the
// network host reads a stream) are set beside the one read chunk by chunk.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <benchmark/benchmark.h>

#include "endpoint/endpoint.hpp"
#include "quic_pair.hpp"
#include "thread_cpu.hpp"

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr size_t kTransfer = 32u << 20;  // bytes per iteration
constexpr size_t kPiece = 1u << 20;      // bytes per write call
constexpr size_t kWideRead = 8 * endpoint::kMaxReadChunk;  // the most the host's reader takes at once
constexpr const char* kAlpn = "orvo-bench/0";

double g_quic_bps = 0, g_tcp_bps = 0, g_exact_bps = 0, g_some_bps = 0;

// CPU seconds per GiB moved: the whole process, the sending end and the receiving end.
struct CpuPerGiB {
    double process = 0, sender = 0, receiver = 0;
};
CpuPerGiB g_quic_cpu, g_tcp_cpu, g_exact_cpu, g_some_cpu;

double process_cpu_secs() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using benchcpu::thread_cpu_secs;

// CPU time of one thread so far (0 once it is gone).
double task_cpu_secs(long tid) { return benchcpu::task_cpu_secs(tid).value_or(0); }

double per_gib(double secs, double bytes) { return bytes > 0 ? secs / (bytes / double(1u << 30)) : 0; }

// Binds an endpoint and notes the thread it started, so its CPU time can be read alone.
endpoint::Endpoint bind_noting(long& tid) {
    auto before = benchcpu::task_ids();
    auto r = endpoint::Endpoint::bind("127.0.0.1:0", endpoint::IdentitySecretKey::generate());
    if (!r.ok()) std::abort();
    for (long t : benchcpu::task_ids())
        if (!before.count(t)) tid = t;
    return r.value();
}

using quic_pair::ReadMode;

// The stream read chunk by chunk, in exact reads each gathered from many packets, or several
// chunks' worth at a time.
void quic_stream(benchmark::State& state, ReadMode mode, double& bps, CpuPerGiB& cpu) {
    long a_tid = 0, b_tid = 0;  // the receiving (a) and the sending (b) endpoint's thread
    int bound = 0;
    quic_pair::QuicPair pair([&] { return bind_noting(bound++ == 0 ? a_tid : b_tid); }, kAlpn);
    const std::string piece(kPiece, 'q');
    double secs = 0;
    const double cpu0 = process_cpu_secs(), snd0 = task_cpu_secs(b_tid), rcv0 = task_cpu_secs(a_tid);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto f = asio::co_spawn(pair.ioc, pair.transfer(piece, kTransfer, mode), asio::use_future);
        if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready || !f.get()) {
            state.SkipWithError("transfer failed");
            break;
        }
        secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
    const double bytes = static_cast<double>(state.iterations() * kTransfer);
    if (secs > 0) bps = bytes / secs;
    cpu = {per_gib(process_cpu_secs() - cpu0, bytes), per_gib(task_cpu_secs(b_tid) - snd0, bytes),
           per_gib(task_cpu_secs(a_tid) - rcv0, bytes)};
}

void BM_QuicStream(benchmark::State& state) { quic_stream(state, {}, g_quic_bps, g_quic_cpu); }
void BM_QuicStreamExact(benchmark::State& state) {
    quic_stream(state, {ReadMode::Kind::Exact, kPiece}, g_exact_bps, g_exact_cpu);
}
// As the network host's stream reader takes it when its budget has room: up to 8 chunks.
void BM_QuicStreamWide(benchmark::State& state) {
    quic_stream(state, {ReadMode::Kind::Some, kWideRead}, g_some_bps, g_some_cpu);
}

void BM_TcpLoopback(benchmark::State& state) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        state.SkipWithError("tcp listen failed");
        return;
    }
    int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        state.SkipWithError("tcp connect failed");
        return;
    }
    int sfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    const std::string piece(kPiece, 't');
    std::string buf(65536, '\0');
    double secs = 0, snd = 0, rcv = 0;
    const double cpu0 = process_cpu_secs();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const double r0 = thread_cpu_secs();
        std::thread writer([&] {
            const double w0 = thread_cpu_secs();
            for (size_t sent = 0; sent < kTransfer;) {
                auto n = ::send(cfd, piece.data(), std::min(piece.size(), kTransfer - sent), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            snd += thread_cpu_secs() - w0;
        });
        size_t got = 0;
        while (got < kTransfer) {
            auto n = ::recv(sfd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        rcv += thread_cpu_secs() - r0;
        writer.join();
        secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (got != kTransfer) {
            state.SkipWithError("tcp transfer short");
            break;
        }
    }
    ::close(cfd);
    ::close(sfd);
    ::close(lfd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
    const double bytes = static_cast<double>(state.iterations() * kTransfer);
    if (secs > 0) g_tcp_bps = bytes / secs;
    g_tcp_cpu = {per_gib(process_cpu_secs() - cpu0, bytes), per_gib(snd, bytes), per_gib(rcv, bytes)};
}

BENCHMARK(BM_QuicStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuicStreamExact)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuicStreamWide)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_quic_bps > 0 && g_tcp_bps > 0)
        std::printf("QUIC stream %.1f MiB/s, TCP loopback %.1f MiB/s, ratio QUIC/TCP %.3f\n", g_quic_bps / (1 << 20),
                    g_tcp_bps / (1 << 20), g_quic_bps / g_tcp_bps);
    auto cpu_line = [](const char* what, const CpuPerGiB& c) {
        std::printf("%s CPU s/GiB: process %.2f, sender %.2f, receiver %.2f\n", what, c.process, c.sender,
                    c.receiver);
    };
    if (g_quic_bps > 0) cpu_line("QUIC", g_quic_cpu);
    if (g_tcp_bps > 0) cpu_line("TCP ", g_tcp_cpu);
    if (g_exact_bps > 0 && g_quic_bps > 0) {
        std::printf("QUIC read in exact 1 MiB reads %.1f MiB/s, against chunk by chunk %.3f\n", g_exact_bps / (1 << 20),
                    g_exact_bps / g_quic_bps);
        cpu_line("QUIC exact", g_exact_cpu);
    }
    if (g_some_bps > 0 && g_tcp_bps > 0) {
        std::printf("QUIC read up to 512 KiB at a time %.1f MiB/s, ratio to TCP %.3f\n", g_some_bps / (1 << 20),
                    g_some_bps / g_tcp_bps);
        cpu_line("QUIC wide", g_some_cpu);
    }
    return 0;
}
