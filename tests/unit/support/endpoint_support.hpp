// Test support for the endpoint: a runtime thread that runs test coroutines with a hard
// bound, a pair of endpoints on loopback, and a UDP relay that can drop, reorder or
// swallow datagrams.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>


#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/env.hpp"
#include "endpoint/endpoint.hpp"
#include "support/timeout_scale.hpp"

namespace endpoint_test {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Ms = std::chrono::milliseconds;

// A bound of `ms`, stretched by ORVO_TEST_TIMEOUT_SCALE for sanitizer runs.
inline Ms bound(int64_t ms) { return test_timeout::scaled(Ms(ms)); }

// One thread running an io_context for the test's coroutines.
class Runtime {
public:
    Runtime() : guard_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}
    ~Runtime() {
        guard_.reset();
        ioc_.stop();
        thread_.join();
    }
    asio::io_context& ioc() { return ioc_; }

    // Runs `a` to completion within `limit` (scaled); none (and a test failure) past it.
    template <class T>
    std::optional<T> run(asio::awaitable<T> a, Ms limit, const char* what) {
        auto fut = asio::co_spawn(ioc_, std::move(a), asio::use_future);
        if (fut.wait_for(bound(limit.count())) != std::future_status::ready) {
            ADD_FAILURE() << what << ": did not finish within " << bound(limit.count()).count() << " ms";
            return std::nullopt;
        }
        return fut.get();
    }

private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// co_spawn needs a default-constructible result: Results travel inside an optional.
template <class T>
asio::awaitable<std::optional<T>> opt(asio::awaitable<T> a) {
    co_return co_await std::move(a);
}

// Sleeps on the coroutine's executor.
inline asio::awaitable<void> sleep_for(Ms d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Waits until `ep` holds at least `n` received bytes unread: "" or why not.
inline asio::awaitable<std::string> buffered_at_least(endpoint::Endpoint& ep, size_t n) {
    for (auto until = std::chrono::steady_clock::now() + bound(5000);;) {
        if ((co_await ep.stats()).receive_buffered >= n) co_return std::string();
        if (std::chrono::steady_clock::now() > until) co_return "the bytes never arrived";
        co_await sleep_for(Ms(2));
    }
}

inline endpoint::Endpoint bind_endpoint(endpoint::Options o = {}) {
    auto r = endpoint::Endpoint::bind("127.0.0.1:0", endpoint::IdentitySecretKey::generate(), o);
    if (!r.ok()) {
        ADD_FAILURE() << r.error().to_string();
        std::abort();
    }
    return r.value();
}

inline constexpr const char* kAlpn = "orvo-test/0";

// Bytes 0..n-1 of a fixed pseudo-random pattern, so a lost, repeated or moved byte shows.
inline std::string pattern(size_t n, uint32_t seed = 7) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

// Reads a stream to its end.
inline asio::awaitable<Result<std::string, endpoint::StreamError>> read_all(endpoint::RecvStream& r) {
    std::string out;
    for (;;) {
        auto c = co_await r.read_chunk();
        if (!c.ok()) co_return err(c.error());
        if (!c.value()) co_return out;
        out += *c.value();
    }
}

// Writes `data` in pieces of at most 1 MiB, then finishes: "" or the error text.
inline asio::awaitable<std::string> send_all(endpoint::SendStream& tx, const std::string& data) {
    for (size_t off = 0; off < data.size(); off += 1 << 20) {
        auto w = co_await tx.write_all(data.substr(off, 1 << 20));
        if (!w.ok()) co_return "write: " + w.error().to_string();
    }
    auto f = co_await tx.finish();
    if (!f.ok()) co_return "finish: " + f.error().to_string();
    co_return std::string();
}

// Sends `data` and reads the stream to its end at the same time (an echo only goes on
// while its output is taken): "intact", "corrupted (n bytes)" or the error text.
inline asio::awaitable<std::string> round_trip(endpoint::SendStream& tx, endpoint::RecvStream& rx,
                                               const std::string& data) {
    auto [sent, got] = co_await (send_all(tx, data) && opt(read_all(rx)));
    if (!sent.empty()) co_return sent;
    if (!got->ok()) co_return "read: " + got->error().to_string();
    if (got->value() != data) co_return "corrupted (" + std::to_string(got->value().size()) + " bytes)";
    co_return std::string("intact");
}

// Dials `to` from `b` and accepts on `a` at the same time: (dialer's, acceptor's) connection.
inline asio::awaitable<std::optional<std::pair<endpoint::Connection, endpoint::Connection>>> link(
    endpoint::Endpoint& a, endpoint::Endpoint& b, endpoint::EndpointAddr to) {
    auto [s, c] = co_await (opt(a.accept(kAlpn)) && opt(b.connect(std::move(to), kAlpn)));
    if (!c->ok()) ADD_FAILURE() << c->error().to_string();
    if (!c->ok() || !s->ok()) co_return std::nullopt;
    co_return std::make_pair(c->value(), s->value());
}

// Accepts connections and echoes every stream back, finishing when the peer finishes.
inline asio::awaitable<void> echo_stream(endpoint::SendStream s, endpoint::RecvStream r) {
    for (;;) {
        auto c = co_await r.read_chunk();
        if (!c.ok() || !c.value()) break;
        // Named before it is tested: g++ 12 miscompiles a co_await inside a condition.
        auto w = co_await s.write_all(std::move(*c.value()));
        if (!w.ok()) co_return;
    }
    (void)co_await s.finish();
}

inline asio::awaitable<void> echo_conn(endpoint::Connection c) {
    for (;;) {
        auto p = co_await c.accept_bi();
        if (!p.ok()) co_return;
        asio::co_spawn(co_await asio::this_coro::executor,
                       echo_stream(std::move(p.value().first), std::move(p.value().second)), asio::detached);
    }
}

// Takes the endpoint by reference: a copy in a parked coroutine would keep it up past the
// runtime that its pending accept completes on.
inline asio::awaitable<void> echo_server(endpoint::Endpoint& ep) {
    for (;;) {
        auto c = co_await ep.accept(kAlpn);
        if (!c.ok()) co_return;
        asio::co_spawn(co_await asio::this_coro::executor, echo_conn(c.value()), asio::detached);
    }
}

// A UDP socket bound to `ip` (any of 127/8 works on loopback) on a free port.
inline int udp_socket_on(const char* ip) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    return fd;
}

// A UDP port on 127.0.0.1 that nothing is bound to (it was a moment ago): a datagram sent
// there is answered by the kernel with "port unreachable".
inline uint16_t closed_udp_port() {
    const int fd = udp_socket_on("127.0.0.1");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline sockaddr_in loopback_to(uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

// Datagrams waiting on `fd` within `wait` (then none for 50 ms ends the count).
inline int count_datagrams(int fd, Ms wait) {
    int n = 0;
    std::string buf(65536, '\0');
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()).count();
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 50))) <= 0) return n;
        if (::recv(fd, buf.data(), buf.size(), 0) > 0) ++n;
    }
}

// A UDP relay between one client and one server: the client sends to `port()`. It drops
// `drop_pct` and delays (reorders behind the next one) `reorder_pct` of the datagrams in
// each direction, or every datagram while `blackhole` is set. Its sockets are bound to `ip`,
// so the server sees the client at that address.
class Relay {
public:
    Relay(uint16_t server_port, int drop_pct, int reorder_pct, const char* ip = "127.0.0.1")
        : drop_(drop_pct), reorder_(reorder_pct), rng_(12345) {
        front_ = udp_socket_on(ip);
        back_ = udp_socket_on(ip);
        server_ = loopback_to(server_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
        ::close(front_);
        ::close(back_);
    }
    uint16_t port() const { return local_port(front_); }
    std::atomic<bool> blackhole{false};
    // Loses every datagram towards the server while set (the other way still passes).
    std::atomic<bool> drop_to_server{false};
    // Passes only Retry packets towards the client while set.
    std::atomic<bool> only_retry_to_client{false};
    // Datagrams that came from the server, and from the client.
    std::atomic<int> from_server{0};
    std::atomic<int> from_client{0};
    // Loses every datagram above this size, either way (0: none), as a path with a smaller
    // MTU would; and the first this many datagrams from the server.
    std::atomic<size_t> drop_above{0};
    std::atomic<int> drop_first_from_server{0};

    // One datagram that reached the relay, in the order they came.
    struct Seen {
        bool to_server;
        size_t size;
        bool long_header;  // its first packet has a long header (Initial, Handshake, …)
        bool one_rtt;      // it carries a short header (1-RTT) packet, maybe behind long ones
    };
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> l(mu_);
        return seen_;
    }

    // The last datagram the client sent towards the server.
    std::string last_to_server() {
        std::lock_guard<std::mutex> l(mu_);
        return last_;
    }
    // Sends `d` to the server `n` times from the relay's own server-side address.
    void send_to_server(const std::string& d, int n) {
        for (int i = 0; i < n; ++i)
            ::sendto(back_, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&server_),
                     sizeof server_);
    }

private:
    static uint16_t local_port(int fd) {
        sockaddr_in a{};
        socklen_t l = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        return ntohs(a.sin_port);
    }
    struct Held {
        std::string data;
        bool has = false;
    };
    void forward(int fd, const sockaddr_in& to, std::string data, Held& held) {
        if (blackhole) return;
        int roll = static_cast<int>(rng_() % 100);
        if (roll < drop_) return;
        auto send = [&](const std::string& d) {
            ::sendto(fd, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        };
        if (!held.has && roll < drop_ + reorder_) {
            held.data = std::move(data);
            held.has = true;
            return;
        }
        send(data);
        if (held.has) {
            send(held.data);
            held.has = false;
        }
    }
    void loop() {
        std::string buf(65536, '\0');
        Held to_server, to_client;
        while (!stop_) {
            pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t l = sizeof from;
                auto n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &l);
                if (n > 0) {
                    from_client++;
                    client_ = from;
                    have_client_ = true;
                    {
                        std::lock_guard<std::mutex> l(mu_);
                        last_.assign(buf.data(), static_cast<size_t>(n));
                        note(true, buf, static_cast<size_t>(n));
                    }
                    if (!drop_to_server && !too_big(static_cast<size_t>(n)))
                        forward(back_, server_, buf.substr(0, static_cast<size_t>(n)), to_server);
                }
            }
            if (p[1].revents & POLLIN) {
                auto n = ::recv(back_, buf.data(), buf.size(), 0);
                if (n > 0) {
                    from_server++;
                    std::lock_guard<std::mutex> l(mu_);
                    note(false, buf, static_cast<size_t>(n));
                }
                // A Retry is a long header packet of type 3.
                bool retry = n > 0 && (static_cast<uint8_t>(buf[0]) & 0xf0) == 0xf0;
                bool lost = n > 0 && too_big(static_cast<size_t>(n));
                if (n > 0 && !lost && drop_first_from_server > 0) {
                    drop_first_from_server--;
                    lost = true;
                }
                if (n > 0 && have_client_ && !lost && (retry || !only_retry_to_client))
                    forward(front_, client_, buf.substr(0, static_cast<size_t>(n)), to_client);
            }
        }
    }

    bool too_big(size_t n) const {
        const size_t limit = drop_above;
        return limit != 0 && n > limit;
    }
    // Whether the datagram's packets, past the long header ones coalesced in front, include a
    // short header one.
    static bool carries_one_rtt(const std::string& buf, size_t n) {
        auto at = [&](size_t i) { return static_cast<uint8_t>(buf[i]); };
        auto varint = [&](size_t& i, uint64_t& v) {
            if (i >= n) return false;
            const size_t len = size_t{1} << (at(i) >> 6);
            if (i + len > n) return false;
            v = at(i) & 0x3f;
            for (size_t k = 1; k < len; ++k) v = (v << 8) | at(i + k);
            i += len;
            return true;
        };
        size_t i = 0;
        while (i < n) {
            if (!(at(i) & 0x80)) return true;
            const int type = (at(i) >> 4) & 3;
            if (type == 3) return false;  // Retry: the whole datagram
            size_t j = i + 5;
            for (int id = 0; id < 2; ++id) {
                if (j >= n) return false;
                j += 1 + at(j);
            }
            uint64_t len = 0;
            if (type == 0 && (!varint(j, len) || (j += len) > n)) return false;  // the Initial's token
            if (!varint(j, len) || j + len > n) return false;
            i = j + len;
        }
        return false;
    }
    // Under mu_.
    void note(bool to_server, const std::string& buf, size_t n) {
        seen_.push_back(Seen{to_server, n, (static_cast<uint8_t>(buf[0]) & 0x80) != 0, carries_one_rtt(buf, n)});
    }

    int front_ = -1, back_ = -1;
    sockaddr_in server_{}, client_{};
    bool have_client_ = false;
    int drop_, reorder_;
    std::mt19937 rng_;
    std::mutex mu_;  // guards last_, seen_
    std::string last_;
    std::vector<Seen> seen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline uint16_t port_of(const endpoint::Endpoint& ep) {
    auto s = ep.local_addr();
    return static_cast<uint16_t>(std::stoi(s.substr(s.rfind(':') + 1)));
}

// The address of `ep` reached through a relay at `ip`:`relay_port`.
inline endpoint::EndpointAddr via(const endpoint::Endpoint& ep, uint16_t relay_port, const char* ip = "127.0.0.1") {
    return endpoint::EndpointAddr{ep.id(), {endpoint::TransportAddr::ip(std::string(ip) + ":" + std::to_string(relay_port))}};
}

}  // namespace endpoint_test

