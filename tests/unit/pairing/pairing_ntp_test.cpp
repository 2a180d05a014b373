// The SNTP clock check against a fake time server on loopback, the choice of servers from
// ORVO_NTP_SERVER, the offset cache and the ceremony clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "pairing/ntp.hpp"
#include "support/endpoint_support.hpp"

namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
using Vars = std::map<std::string, std::string>;

// The suite's scaled wait bound.
using endpoint_test::bound;

// Writes the most significant byte first, as NTP fields are laid out: 2208988800 is 0x83aa7e80 and
// becomes 83 aa 7e 80.
std::string be32(uint32_t v) {
    std::string b;
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
    return b;
}

// A time server on 127.0.0.1 that answers the first request it receives as told.
class FakeServer {
public:
    // Good and Exact44 are the replies a client should accept. Silent records the request but
    // sends nothing, and the others each spoil one property of a good reply.
    enum class Reply { Good, Short43, Exact44, ZeroTransmit, PreEra, Silent, NotEchoed, ClientMode };

    // The address is left with port 0, so the kernel picks a free port and getsockname reads it
    // back. The thread starts last, once fd_ and port_ are set. If bind fails, no thread is
    // started and the destructor has only the socket to close.
    FakeServer(Reply how, int64_t skew_secs = 0) : how_(how), skew_(skew_secs) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ADD_FAILURE() << "fake server: bind failed";
            return;
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer() {
        // The order matters: raise the flag, join, and only then close, so that serve() never
        // polls a closed descriptor. The 20 ms poll keeps the join short.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_.load(); }
    // Returns a copy made under the lock, since the serving thread may be writing last_ meanwhile.
    std::string last_request() const {
        std::lock_guard<std::mutex> l(mu_);
        return last_;
    }

private:
    // Waits in 20 ms slices so that stop_ and the deadline are both noticed, and ends after the
    // first reply it sends.
    void serve() {
        const auto deadline = std::chrono::steady_clock::now() + bound(5000);
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[512];
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n <= 0) continue;
            const std::string req(buf, static_cast<size_t>(n));
            {
                // The request is stored and counted before the reply goes out, so a test that has
                // received its answer can already read both.
                std::lock_guard<std::mutex> l(mu_);
                last_ = req;
            }
            requests_++;
            // A silent server goes on listening, so a client that retried would push requests()
            // above 1.
            if (how_ == Reply::Silent) continue;
            std::string r = reply(req);
            ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
            return;
        }
    }
    std::string reply(const std::string& req) const {
        std::string r(48, '\0');
        r[0] = how_ == Reply::ClientMode ? 0x23 : 0x24;  // version 4, mode 3 or 4
        r[1] = 2;                                          // stratum
        // Bytes 40 to 47 of the request hold its transmit timestamp, which a server returns as the
        // origin timestamp in bytes 24 to 31. A request too short to have one leaves the origin
        // zero.
        if (req.size() >= 48) r.replace(24, 8, req.substr(40, 8));
        // Flipping one bit in the last origin byte is enough to break the echo, while the rest of
        // the reply stays well formed.
        if (how_ == Reply::NotEchoed) r[31] = static_cast<char>(r[31] ^ 0x01);
        const int64_t unix_now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch()).count();
        // NTP counts seconds from 1900 and Unix time from 1970; 2208988800 is the distance between
        // them. The skew is added while the sum is still signed, so a negative one works.
        uint32_t secs = static_cast<uint32_t>(unix_now + skew_ + 2208988800LL);
        if (how_ == Reply::ZeroTransmit) secs = 0;
        // One second below the 1970 mark, which would be Unix time -1.
        if (how_ == Reply::PreEra) secs = 2208988799u;
        r.replace(40, 4, be32(secs));
        // The transmit seconds fill bytes 40 to 43. A reply of 44 bytes therefore just holds them,
        // and one of 43 bytes has lost the last of the four.
        if (how_ == Reply::Short43) r.resize(43);
        if (how_ == Reply::Exact44) r.resize(44);
        return r;
    }

    Reply how_;
    int64_t skew_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    // Mutable because last_request() is const and still has to lock.
    mutable std::mutex mu_;
    std::string last_;  // guarded by mu_
    std::thread thread_;
};

// Signed, so that a negative skew can be added and differences compared without mixing signedness.
int64_t unix_now() { return static_cast<int64_t>(ntp::unix_now_secs()); }

TEST(NtpQuery, AcceptsOnlyAServerReplyThatEchoesTheRequest) {
    using R = FakeServer::Reply;
    struct Row {
        const char* name;
        R how;
        bool answers;
    };
    const Row rows[] = {
        {"good", R::Good, true},
        {"exactly_44_bytes", R::Exact44, true},
        {"43_bytes", R::Short43, false},
        {"zero_transmit_time", R::ZeroTransmit, false},
        {"transmit_before_1970", R::PreEra, false},
        {"origin_not_echoed", R::NotEchoed, false},
        {"client_mode_reply", R::ClientMode, false},
        {"silence", R::Silent, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeServer server(row.how);
        // Only the silent row has to wait its timeout out, so it gets a short one; the others get
        // the scaled bound.
        const Ms timeout = row.how == R::Silent ? Ms(300) : bound(5000);
        // The server sends whole seconds of the same machine's clock, so a correct answer lies
        // between these two readings, both included, even if the second changes during the query.
        const auto before = unix_now();
        auto got = ntp::ntp_query(server.addr(), timeout);
        const auto after = unix_now();
        EXPECT_EQ(server.requests(), 1) << "one request, no retry";
        const std::string req = server.last_request();
        // Fatal on purpose: the checks below index into the request and take substrings up to byte
        // 48.
        ASSERT_EQ(req.size(), 48u);
        EXPECT_EQ(static_cast<uint8_t>(req[0]), 0x23) << "version 4, client mode";
        // Between the first byte and the transmit timestamp, all 39 bytes must be zero.
        EXPECT_EQ(req.substr(1, 39), std::string(39, '\0'));
        EXPECT_NE(req.substr(40, 8), std::string(8, '\0')) << "the request carries a transmit timestamp to echo";
        if (row.answers) {
            ASSERT_TRUE(got.has_value());
            EXPECT_GE(static_cast<int64_t>(*got), before);
            EXPECT_LE(static_cast<int64_t>(*got), after);
        } else {
            EXPECT_FALSE(got.has_value()) << "got " << *got;
        }
    }
}

TEST(NtpQuery, OnlyTheServersOwnAddressIsHeard) {
    // A second socket answers first, with a well-formed reply that echoes the request and is
    // an hour off; only the server's own reply, sent after it, may be taken.
    const int server = endpoint_test::udp_socket_on("127.0.0.1");
    const int other = endpoint_test::udp_socket_on("127.0.0.1");
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &alen);
    std::thread t([&] {
        pollfd p{server, POLLIN, 0};
        // If no request arrives, the thread ends without sending, and the test then fails on the
        // missing answer after the join.
        if (::poll(&p, 1, static_cast<int>(bound(5000).count())) <= 0) return;
        char req[48];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        if (::recvfrom(server, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &flen) != 48) return;
        // Both replies echo the origin timestamp correctly, which leaves the sender's address as
        // the only ground for refusing the first.
        auto reply = [&](int64_t skew) {
            std::string r(48, '\0');
            r[0] = 0x24;
            r.replace(24, 8, std::string(req + 40, 8));
            r.replace(40, 4, be32(static_cast<uint32_t>(unix_now() + skew + 2208988800LL)));
            return r;
        };
        const std::string spoof = reply(3600), real = reply(0);
        ::sendto(other, spoof.data(), spoof.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        // The pause lets the other socket's reply arrive first, so the client has to pass over it
        // and keep waiting.
        std::this_thread::sleep_for(20ms);
        ::sendto(server, real.data(), real.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    });
    const auto before = unix_now();
    auto got = ntp::ntp_query("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), bound(5000));
    const auto after = unix_now();
    // Joined before the sockets are closed and before the first ASSERT: a fatal failure returns
    // from the test, and destroying a joinable thread would terminate the process.
    t.join();
    ::close(server);
    ::close(other);
    ASSERT_TRUE(got.has_value());
    EXPECT_GE(static_cast<int64_t>(*got), before);
    // Had the other reply been taken, the result would lie 3600 seconds above this bound.
    EXPECT_LE(static_cast<int64_t>(*got), after) << "the reply from another address was taken";
}

TEST(NtpQuery, ServerTextsThatAreNoHostAndPortAskNobody) {
    // Among these are a missing port, an empty one, one that is no number, an empty host, and a
    // bracketed address without the colon before its port. 65536 is one above the largest port.
    for (const char* s : {"", "off ", " off", "OFF", "127.0.0.1", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:65536",
                          ":123", "[::1]123"}) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(ntp::ntp_query(s, Ms(200)).has_value());
    }
}

TEST(NtpTransmit, ReadsTheTransmitSecondsOfLongEnoughReplies) {
    // Builds a full 48-byte packet first and then cuts it, so only the length and the transmit
    // seconds vary.
    auto reply = [](size_t len, uint32_t secs) {
        std::string r(48, '\0');
        r.replace(40, 4, be32(secs));
        r.resize(len);
        return r;
    };
    EXPECT_EQ(ntp::ntp_transmit_secs(reply(48, 2208988800u + 5)), std::optional<uint64_t>(5));
    // Exactly 1970 is a real answer of 0 and must stay distinct from no answer.
    EXPECT_EQ(ntp::ntp_transmit_secs(reply(44, 2208988800u)), std::optional<uint64_t>(0));
    EXPECT_EQ(ntp::ntp_transmit_secs(reply(43, 2208988800u + 5)), std::nullopt);
    EXPECT_EQ(ntp::ntp_transmit_secs(reply(48, 0)), std::nullopt);
    EXPECT_EQ(ntp::ntp_transmit_secs(reply(48, 2208988799u)), std::nullopt);
    // The largest field value still counts from 1900, without wrapping into a later era:
    // 4294967295 - 2208988800 = 2085978495.
    EXPECT_EQ(ntp::ntp_transmit_secs(reply(48, 0xffffffffu)), std::optional<uint64_t>(0xffffffffu - 2208988800u));
}

// An environment that records which variables were read.
class CountingSource : public env::Source {
public:
    explicit CountingSource(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
    std::optional<std::string> get_raw(std::string_view name) const override {
        // Counts lookups of absent names as well. The counter is mutable because get_raw is const.
        reads_++;
        auto it = vars_.find(std::string(name));
        if (it == vars_.end()) return std::nullopt;
        return it->second;
    }
    mutable int reads_ = 0;

private:
    std::map<std::string, std::string> vars_;
};

struct Asked {
    std::vector<std::string> servers;
    std::optional<uint64_t> answer_from_second;
    ntp::QueryFn fn() {
        // The function holds a pointer to this object, so the Asked must outlive it.
        return [this](std::string_view s, Ms timeout) -> std::optional<uint64_t> {
            EXPECT_EQ(timeout, Ms(1500));
            servers.emplace_back(s);
            // The size is tested after the append, so 2 means that this call is the second query.
            if (servers.size() == 2) return answer_from_second;
            return std::nullopt;
        };
    }
};

TEST(NtpOffset, ServerChoiceFollowsTheVariable) {
    struct Row {
        const char* name;
        std::map<std::string, std::string> vars;
        std::vector<std::string> asked;
    };
    const std::vector<std::string> defaults(ntp::kDefaultServers.begin(), ntp::kDefaultServers.end());
    // Nothing answers in any row, so ntp_offset goes through its whole list and the recorded texts
    // show both choice and order. The text is used as it stands, blanks and case included, and
    // only the exact word "off" asks nobody.
    const Row rows[] = {
        {"off", {{"ORVO_NTP_SERVER", "off"}}, {}},
        {"off_upper_case_is_a_server", {{"ORVO_NTP_SERVER", "OFF"}}, {"OFF"}},
        {"off_with_blanks_is_a_server", {{"ORVO_NTP_SERVER", " off "}}, {" off "}},
        {"one_server_unchanged", {{"ORVO_NTP_SERVER", " 127.0.0.1:9 "}}, {" 127.0.0.1:9 "}},
        {"empty_is_one_empty_server", {{"ORVO_NTP_SERVER", ""}}, {""}},
        {"not_utf8_gives_the_defaults", {{"ORVO_NTP_SERVER", "\xff"}}, defaults},
        {"unset_gives_the_defaults_in_order", {}, defaults},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Asked asked;
        env::MapSource src(row.vars);
        EXPECT_EQ(ntp::ntp_offset(src, asked.fn()), std::nullopt);
        EXPECT_EQ(asked.servers, row.asked);
    }
    // The next test relies on this count: with the variable unset, its answer comes from the
    // second default server.
    ASSERT_EQ(defaults.size(), 2u);
    for (const auto& s : defaults) EXPECT_EQ(s.substr(s.size() - 4), ":123");
}

TEST(NtpOffset, TheFirstAnsweringServerGivesServerMinusLocal) {
    Asked asked;
    asked.answer_from_second = static_cast<uint64_t>(unix_now() + 100);
    auto got = ntp::ntp_offset(env::MapSource(Vars{}), asked.fn());
    ASSERT_TRUE(got.has_value());
    // The answer is fixed before the call. With local time 1000 it is 1100; if the local clock
    // reaches 1001 before the subtraction, the offset is 99 instead of 100.
    EXPECT_GE(*got, 99);
    EXPECT_LE(*got, 100);
}

TEST(NtpOffset, AServerFiveSecondsBehindGivesMinusFive) {
    FakeServer server(FakeServer::Reply::Good, -5);
    auto got = ntp::ntp_offset(env::MapSource(Vars{{"ORVO_NTP_SERVER", server.addr()}}));
    ASSERT_TRUE(got.has_value());
    // The same tick applies here: the server answers T - 5, and a local reading of T + 1 makes
    // that -6.
    EXPECT_GE(*got, -6);
    EXPECT_LE(*got, -5);
}

TEST(NtpOffset, OffMeansNoDatagramIsSent) {
    FakeServer server(FakeServer::Reply::Good);
    EXPECT_EQ(ntp::ntp_offset(env::MapSource(Vars{{"ORVO_NTP_SERVER", "off"}})), std::nullopt);
    // Gives a datagram that had been sent after all the time to arrive and be counted.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.requests(), 0);
}

TEST(NtpOffset, TheSwitchOffReadsNoEnvironment) {
    Asked asked;
    CountingSource src(Vars{{"ORVO_NTP_SERVER", "127.0.0.1:9"}});
    // The switch is not tied to src or asked, so it is turned on again before any check; left off,
    // it would also affect later calls.
    ntp::set_ntp_enabled(false);
    EXPECT_EQ(ntp::ntp_offset(src, asked.fn()), std::nullopt);
    ntp::set_ntp_enabled(true);
    EXPECT_EQ(src.reads_, 0);
    EXPECT_TRUE(asked.servers.empty());
    // The same call with the switch on reads the variable once, which shows that the zero above
    // came from the switch and not from a source that is never used.
    EXPECT_EQ(ntp::ntp_offset(src, asked.fn()), std::nullopt);
    EXPECT_EQ(src.reads_, 1);
}

TEST(NtpCache, ReusesAnOffsetFor900SecondsAndNoticesANonZeroOne) {
    using Clock = std::chrono::steady_clock;
    // The cache sees only this hand-moved time, so 900 seconds pass without waiting.
    Clock::time_point now = Clock::time_point(1h);
    std::vector<std::optional<int64_t>> answers = {-5, std::nullopt, 7};
    size_t asks = 0;
    // Both functions capture by reference, so answers, asks and now are declared ahead of the
    // cache. The at() throws if the cache asks more often than the three answers allow.
    ntp::OffsetCache cache([&]() -> std::optional<int64_t> { return answers.at(asks++); }, [&] { return now; });

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cache.get(), -5);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "NTP_TOTP_OFFSET: ceremony clock corrected by -5s (system clock skewed; OS clock untouched)\n");
    now += 899s;
    EXPECT_EQ(cache.get(), -5);
    EXPECT_EQ(asks, 1u) << "within 900 seconds the offset is reused";

    // Now exactly 900 seconds after the first ask: an offset is reused at an age of 899 seconds
    // and asked for again at 900.
    now += 1s;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cache.get(), 0) << "no answer is offset 0";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "an offset of 0 prints nothing";
    EXPECT_EQ(asks, 2u);
    now += 899s;
    EXPECT_EQ(cache.get(), 0) << "a failed ask is cached too";
    EXPECT_EQ(asks, 2u);
    // The age counts from the failed ask, so the third ask falls 1800 seconds after the first.
    now += 1s;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cache.get(), 7);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "NTP_TOTP_OFFSET: ceremony clock corrected by 7s (system clock skewed; OS clock untouched)\n");
}

TEST(NtpClock, TheOffsetSaturatesAtBothEnds) {
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    constexpr int64_t min64 = std::numeric_limits<int64_t>::min();
    struct Row {
        uint64_t now;
        int64_t offset;
        uint64_t want;
    };
    // The rows with min64 matter because its magnitude, 2^63, does not fit in int64_t, so simply
    // negating the offset would overflow. From max it must still subtract exactly, and from 0 it
    // stops at 0. Upwards, max - 1 plus 5 stops at max instead of wrapping to 3.
    const Row rows[] = {
        {100, -5, 95}, {100, 0, 100}, {100, 5, 105}, {3, -5, 0}, {5, -5, 0},
        {0, min64, 0}, {max, min64, max - (uint64_t(1) << 63)}, {max - 1, 5, max}, {max, std::numeric_limits<int64_t>::max(), max},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.now) + " + " + std::to_string(r.offset));
        EXPECT_EQ(ntp::apply_offset(r.now, r.offset), r.want);
    }
}

TEST(NtpClock, WithTheCheckOffTheCeremonyClockIsTheSystemClock) {
    // ceremony_now() takes neither a source nor a query function, so the variable has to be set
    // before the call.
    env::set("ORVO_NTP_SERVER", "off");
    const uint64_t before = ntp::unix_now_secs();
    const uint64_t c = ntp::ceremony_now();
    const uint64_t after = ntp::unix_now_secs();
    EXPECT_GE(c, before);
    EXPECT_LE(c, after);
}

}  // namespace
