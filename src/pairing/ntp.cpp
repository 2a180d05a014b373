/*
 * Gives the pairing ceremony a time corrected by NTP without touching the system clock. A server
 * is asked with one UDP datagram carrying random bytes, and a reply counts if it returns them. The
 * difference from the system clock is cached and added to each reading; when no server answers,
 * the correction is 0. A call that finds the cache stale does the network work itself and blocks
 * for it.
 */
#include "pairing/ntp.hpp"

#include "common/bigendian.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "common/errline.hpp"
#include "common/fd.hpp"
#include "common/text.hpp"

namespace ntp {

namespace {

// Shared by the whole process. Switching it off stops new queries, but an offset already cached
// stays in use until it expires.
std::atomic<bool> g_enabled{true};

constexpr auto be = bigendian::read;

struct HostPort {
    std::string host;
    std::string port;
};

// "host:port" split at the last colon, or "[v6]:port"; the port is decimal and fits 16 bits.
std::optional<HostPort> split_server(std::string_view server) {
    std::string_view host, port;
    // "[::1]:123" gives host "::1" and port "123"; the brackets keep the address's own colons out
    // of the split.
    if (!server.empty() && server.front() == '[') {
        size_t close = server.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = server.substr(1, close - 1);
        port = server.substr(close + 2);
    } else {
        size_t colon = server.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = server.substr(0, colon);
        port = server.substr(colon + 1);
    }
    auto p = text::parse_u64(port);
    // A NUL inside the host is refused because getaddrinfo takes a C string and would see just the
    // part before it.
    if (host.empty() || text::has_nul(host) || !p || *p > 65535) return std::nullopt;
    return HostPort{std::string(host), std::to_string(*p)};
}

// 1500 ms becomes 1 s and 500000 us; tv_usec has to stay below one million.
timeval to_timeval(std::chrono::milliseconds d) {
    if (d.count() <= 0) d = std::chrono::milliseconds(1);  // 0 would mean "wait forever"
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    return tv;
}

}  // namespace

std::optional<uint64_t> ntp_transmit_secs(std::string_view reply) {
    if (reply.size() < NTP_MIN_REPLY) return std::nullopt;
    // Bytes 40 to 43 are the seconds of the server's transmit timestamp, counted from 1900. The
    // fraction after them is ignored, and a time before 1970 gives none instead of wrapping around
    // in the subtraction.
    const uint64_t secs = be(reply.substr(40, 4));
    if (secs < NTP_UNIX_EPOCH_OFFSET) return std::nullopt;
    return secs - NTP_UNIX_EPOCH_OFFSET;
}

// The transmit field carries the caller's bytes, not a time. A server copies this field into the
// origin field of its reply, which is what ntp_reply_secs compares.
std::string ntp_request(const std::array<uint8_t, 8>& transmit) {
    std::string req(NTP_PACKET_LEN, '\0');
    req[0] = 0x23;  // leap indicator 0, version 4, mode 3 (client)
    std::memcpy(req.data() + 40, transmit.data(), transmit.size());
    return req;
}

std::optional<uint64_t> ntp_reply_secs(std::string_view reply, const std::array<uint8_t, 8>& transmit) {
    if (reply.size() < NTP_MIN_REPLY) return std::nullopt;
    // Only a server's answer to this very request: a client-mode packet or a stale or
    // forged reply does not carry our transmit timestamp as its origin.
    if ((static_cast<uint8_t>(reply[0]) & 0x07) != 4) return std::nullopt;
    if (std::memcmp(reply.data() + 24, transmit.data(), transmit.size()) != 0) return std::nullopt;
    return ntp_transmit_secs(reply);
}

// Blocks the calling thread. The timeout applies to the send and to the receive separately, and
// the name lookup is not covered by it.
std::optional<uint64_t> ntp_query(std::string_view server, std::chrono::milliseconds timeout) {
    auto hp = split_server(server);
    if (!hp) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res) != 0 || res == nullptr) return std::nullopt;
    const fd::Owned s(::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Failures are gathered in ok instead of returning at once, so that the address list is freed
    // on every path. Just the first resolved address is tried.
    bool ok = s.valid();
    const timeval tv = to_timeval(timeout);
    ok = ok && ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    ok = ok && ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
    // Connected: the kernel delivers only datagrams from the server's address.
    ok = ok && ::connect(s.get(), res->ai_addr, res->ai_addrlen) == 0;
    ::freeaddrinfo(res);
    if (!ok) return std::nullopt;

    std::array<uint8_t, 8> transmit{};
    randombytes_buf(transmit.data(), transmit.size());
    const std::string req = ntp_request(transmit);
    ssize_t n;
    do {
        n = ::send(s.get(), req.data(), req.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(req.size())) return std::nullopt;

    char buf[NTP_PACKET_LEN] = {};
    do {
        // One datagram is read, and anything beyond the buffer is cut off. A timeout shows up as a
        // negative count and ends the query.
        n = ::recv(s.get(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    return ntp_reply_secs(std::string_view(buf, static_cast<size_t>(n)), transmit);
}

std::optional<int64_t> ntp_offset(const env::Source& src, const QueryFn& query) {
    if (!ntp_enabled()) return std::nullopt;
    auto v = src.get(kNtpServerVar);
    if (v.ok() && v.value() == "off") return std::nullopt;
    std::vector<std::string> servers;
    // A configured server replaces the default list; if it does not answer, the defaults are not
    // tried.
    if (v.ok()) {
        servers.push_back(v.value());
    } else {
        for (auto s : kDefaultServers) servers.emplace_back(s);
    }
    for (const auto& server : servers) {
        auto t = query(server, std::chrono::milliseconds(NTP_QUERY_TIMEOUT_MS));
        if (!t) continue;
        // Read after the reply has come, so the time spent waiting is not taken for clock error.
        // Server time 1000 against local 1030 gives -30.
        const uint64_t now = unix_now_secs();
        return static_cast<int64_t>(*t) - static_cast<int64_t>(now);
    }
    return std::nullopt;
}

void set_ntp_enabled(bool on) { g_enabled.store(on); }
bool ntp_enabled() { return g_enabled.load(); }

OffsetCache::OffsetCache(Ask ask, Clock clock) : ask_(std::move(ask)), clock_(std::move(clock)) {}

int64_t OffsetCache::get() {
    // Held during the query too: threads arriving meanwhile wait and then share its result instead
    // of each asking.
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = clock_();
    if (stamp_ && now - *stamp_ < std::chrono::seconds(NTP_CACHE_SECS)) return offset_;
    stamp_ = now;  // before asking: a failed ask is cached too
    // A failed ask is stored as 0, which callers cannot tell from a correct clock.
    offset_ = ask_().value_or(0);
    if (offset_ != 0)
        errline::write_line(fmt::format(
            "NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)", offset_));
    return offset_;
}

int64_t cached_ntp_offset() {
    // The age is measured on the steady clock, so setting the system time neither expires nor
    // prolongs the entry.
    static OffsetCache cache([] { return ntp_offset(); }, [] { return std::chrono::steady_clock::now(); });
    return cache.get();
}

uint64_t unix_now_secs() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Saturates at both ends instead of wrapping: 10 with -30 gives 0. For -30 the magnitude is built
// as 29 + 1, a form that also holds for the smallest int64_t.
uint64_t apply_offset(uint64_t now, int64_t offset) {
    if (offset >= 0) {
        const uint64_t add = static_cast<uint64_t>(offset);
        return now > std::numeric_limits<uint64_t>::max() - add ? std::numeric_limits<uint64_t>::max() : now + add;
    }
    // -(offset) as unsigned, without overflowing at the smallest value.
    const uint64_t sub = static_cast<uint64_t>(-(offset + 1)) + 1;
    return now < sub ? 0 : now - sub;
}

uint64_t ceremony_now() { return apply_offset(unix_now_secs(), cached_ntp_offset()); }

}  // namespace ntp
