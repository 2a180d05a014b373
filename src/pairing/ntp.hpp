// The ceremony clock: the system clock's Unix seconds plus an offset learned from a time
// server with one SNTP version 4 client request over UDP, cached for 15 minutes. The
// system clock itself is never changed.
//
// The time server comes from ORVO_NTP_SERVER: "host:port" (one server), exactly "off" (no
// check; offset 0), or unset / not valid UTF-8 (the two built-in servers in turn).
//
// Threads: every call blocks its caller (name resolution, up to NTP_QUERY_TIMEOUT_MS of
// sending and as much of waiting per server), so none of it belongs on a network runtime
// thread. The cache has one lock, held while the servers are asked, so concurrent callers
// wait for one query instead of sending their own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/env.hpp"

namespace ntp {

inline constexpr uint64_t NTP_UNIX_EPOCH_OFFSET = 2208988800;  // 1900-01-01 to 1970-01-01
inline constexpr size_t NTP_MIN_REPLY = 44;                     // shortest reply read
inline constexpr size_t NTP_PACKET_LEN = 48;
inline constexpr int64_t NTP_QUERY_TIMEOUT_MS = 1500;           // read and write time-out
inline constexpr int64_t NTP_CACHE_SECS = 900;                  // lifetime of an offset
inline constexpr std::string_view kNtpServerVar = "ORVO_NTP_SERVER";
inline constexpr std::array<std::string_view, 2> kDefaultServers = {"pool.ntp.org:123", "time.nist.gov:123"};

// The transmit seconds of a reply as Unix seconds: none when it is shorter than
// NTP_MIN_REPLY or its seconds are before 1970 (0, or a value after the 2036 wrap).
std::optional<uint64_t> ntp_transmit_secs(std::string_view reply);

// A 48-byte client request (version 4, mode 3) carrying `transmit` as its transmit
// timestamp, which a server echoes as the reply's origin timestamp.
std::string ntp_request(const std::array<uint8_t, 8>& transmit);

// The Unix seconds of a reply to the request with `transmit`: none unless the reply is in
// server mode (4) and its origin timestamp is `transmit`, and as ntp_transmit_secs.
std::optional<uint64_t> ntp_reply_secs(std::string_view reply, const std::array<uint8_t, 8>& transmit);

// One request to `server` ("host:port", "[v6]:port") and one reply, on a UDP socket
// connected to the server's first address (so only its datagrams are received), with
// read and write time-outs of `timeout`. The transmit timestamp is 8 random bytes. Any
// failure (resolution, socket, send, receive, a reply refused above) gives none.
std::optional<uint64_t> ntp_query(std::string_view server, std::chrono::milliseconds timeout);

using QueryFn = std::function<std::optional<uint64_t>(std::string_view server, std::chrono::milliseconds)>;

// Server time minus local time in seconds (the local time read after the answer), from the
// first server that answers; none when the check is switched off, ORVO_NTP_SERVER is
// "off" (compared byte for byte, nothing sent) or no server answers.
std::optional<int64_t> ntp_offset(const env::Source& src = env::process(), const QueryFn& query = ntp_query);

// The process-wide switch; on at start. Off: ntp_offset gives none without reading the
// environment.
void set_ntp_enabled(bool on);
bool ntp_enabled();

// An offset cache: the first get() asks; later calls within NTP_CACHE_SECS of that ask's
// stamp (taken before asking) reuse its result, successful or not; no answer is offset 0.
// A new non-zero offset writes one "NTP_TOTP_OFFSET: …" line to standard error.
class OffsetCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Ask = std::function<std::optional<int64_t>()>;

    OffsetCache(Ask ask, Clock clock);
    int64_t get();

private:
    std::mutex mu_;
    Ask ask_;
    Clock clock_;
    std::optional<std::chrono::steady_clock::time_point> stamp_;
    int64_t offset_ = 0;
};

// The process-wide cache over ntp_offset() and the monotonic clock.
int64_t cached_ntp_offset();

// Whole Unix seconds of the system clock; 0 before 1970.
uint64_t unix_now_secs();

// now + offset, saturating at 0 and at the largest value.
uint64_t apply_offset(uint64_t now, int64_t offset);

// apply_offset(unix_now_secs(), cached_ntp_offset()): the clock of every pairing time step.
uint64_t ceremony_now();

}  // namespace ntp
