// The asking side of the rendezvous: for a subnet and a time step, probe the rendezvous
// endpoints of a window of three steps at once on the meet protocol, take the first
// endpoint address a seed holder tells, and open the ceremony connection to it.
//
// A rendezvous endpoint is known only by its id; the probe dials it without transport
// addresses, so the endpoint's resolver (endpoint::Endpoint::set_resolver) finds it.
//
// Threads: run_meet and its probes are coroutines on the caller's executor; the probes are
// tasks of their own on that executor, which must run them one at a time (one thread or a
// strand). Dropping or cancelling run_meet aborts the probes still running.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "endpoint/endpoint.hpp"
#include "pairing/rendezvous.hpp"

namespace meet {

inline constexpr std::string_view kMeetAlpn = "orvo-core/pair-meet/0";
inline constexpr uint64_t MEET_PROBE_TIMEOUT_SECS = 7;  // one probe, its connection included
inline constexpr size_t MEET_REPLY_MAX = 4096;           // largest address reply
inline constexpr uint64_t TOTP_STEP_SECS = 30;

// "rendezvous meet: {}" (the endpoint's error) or "rendezvous meet protocol error: {}".
struct MeetError {
    enum class Kind { Endpoint, Protocol };
    Kind kind = Kind::Protocol;
    endpoint::EndpointError endpoint{endpoint::EndpointError::Kind::Connect, {}};
    std::string text;  // Protocol

    static MeetError from_endpoint(endpoint::EndpointError e) { return {Kind::Endpoint, std::move(e), {}}; }
    static MeetError protocol(std::string t) { return {Kind::Protocol, {endpoint::EndpointError::Kind::Connect, {}}, std::move(t)}; }
    std::string to_string() const;
};

// Bounds of a meet; the defaults are the product's.
struct MeetOptions {
    std::chrono::milliseconds probe_timeout{MEET_PROBE_TIMEOUT_SECS * 1000};
    // The connect to the address a holder told (the endpoint's connect has no bound).
    std::chrono::milliseconds connect_timeout{10000};
};

// (Unix seconds / 30, Unix seconds % 30).
std::pair<uint64_t, uint64_t> totp_step(uint64_t unix_secs);

// The secret key of the rendezvous endpoint of `value`: SHA-256 of the rendezvous-key label
// and the value, taken as secret key bytes.
endpoint::IdentitySecretKey rendezvous_secret_key(const rendezvous::Value& value);

// The ceremony connection (wire::kPairAlpn) to the first holder found in the window of
// `step`. Errors: the error of the probe that finished last (see probe_task), Protocol
// "rendezvous window empty" when none ran or "probe task: {}" when one could not report;
// Endpoint for the connect to the told address (the endpoint's Connect error, or "no
// handshake within {}s" at `options.connect_timeout`).
asio::awaitable<Result<endpoint::Connection, MeetError>> run_meet(endpoint::Endpoint ep, std::string subnet,
                                                                  uint64_t step, MeetOptions options = {});

// One meet_probe of the endpoint `id` (no transport address), abandoned after `timeout`.
// Errors: those of meet_probe, or Protocol "meet probe timed out".
asio::awaitable<Result<endpoint::EndpointAddr, MeetError>> probe_task(
    endpoint::Endpoint ep, endpoint::IdentityPublicKey id,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(MEET_PROBE_TIMEOUT_SECS * 1000));

// Asks `addr` on the meet protocol: sends 0x01 and finishes, reads a 4-byte big-endian
// length (at most MEET_REPLY_MAX) and that many bytes of a JSON endpoint address, then
// closes the connection with code 0 and "met". Errors: Endpoint (the connect's error);
// Protocol, the stream's text after "open_bi: ", "write probe: ", "finish probe: ",
// "read len: " or "read addr: ", "meet reply too large: {n}", or "decode addr: {}" for a
// reply that is no JSON endpoint address.
asio::awaitable<Result<endpoint::EndpointAddr, MeetError>> meet_probe(endpoint::Endpoint ep,
                                                                      endpoint::EndpointAddr addr);

}  // namespace meet
