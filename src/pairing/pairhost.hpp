// Joining this machine to a subnet: find a seed holder (at a given address, or by
// rendezvous from the subnet name and the time step), run the joining side of the pairing
// ceremony with the short code under a time bound, retry once with the previous time step
// after a failed key confirmation, and record the holder's address, the roster and the
// subnet seed.
//
// Threads: `join` is a coroutine for the network host's runtime. Everything that blocks
// (the ceremony clock, which may ask a time server) runs on a helper thread. Joins of one
// process run side by side, each to its own bounds; only their store step (read the files,
// apply this join's seed and roster, save: pairing/pairhost_store.hpp) runs one join at a
// time, so two joins never save over each other's changes and none waits for another's peer.
// The ceremony itself is pairing/wire_initiator.hpp.
//
// Atomicity: nothing reaches disk before the ceremony's last wait has completed; a join
// cancelled (or timed out) at any wait leaves every store file as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/env.hpp"
#include "common/jsonrec.hpp"
#include "common/result.hpp"
#include "endpoint/endpoint.hpp"
#include "pairing/wire.hpp"

namespace pairhost {

using Path = std::filesystem::path;
// How joining a subnet failed, with the class the broker reports and the display text.
class PairJoinError {
public:
    enum class Kind { NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other };

    static PairJoinError no_seed_holder(std::string detail) { return {Kind::NoSeedHolder, std::move(detail), {}}; }
    static PairJoinError wrong_code() { return {Kind::WrongCode, {}, {}}; }
    static PairJoinError rate_limited(std::optional<uint64_t> secs) { return {Kind::RateLimited, {}, secs}; }
    static PairJoinError unknown_subnet(std::string subnet) { return {Kind::UnknownSubnet, std::move(subnet), {}}; }
    static PairJoinError clock_skew() { return {Kind::ClockSkew, {}, {}}; }
    static PairJoinError other(std::string text) { return {Kind::Other, std::move(text), {}}; }

    Kind kind() const { return kind_; }
    // The seconds a rate-limited refusal asks to wait, when it says.
    std::optional<uint64_t> retry_after_secs() const { return secs_; }

    // "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet", "clock-skew", "other".
    std::string_view class_name() const;
    // "no seed-holder found: {}", "pairing confirmation failed (wrong code?)",
    // "rate-limited — retry in {}s" / "responder busy with another ceremony",
    // "responder holds no subnet '{}'", "TOTP step rejected — check this machine's clock",
    // or the carried text alone.
    std::string to_string() const;

private:
    PairJoinError(Kind k, std::string text, std::optional<uint64_t> secs)
        : kind_(k), text_(std::move(text)), secs_(secs) {}
    Kind kind_;
    std::string text_;
    std::optional<uint64_t> secs_;
};

// The text a successful join returns: "joined subnet '{}'".
std::string joined_text(std::string_view subnet);

inline constexpr uint64_t CEREMONY_TIMEOUT_SECS = 60;     // bound of one ceremony attempt
inline constexpr uint64_t MEET_DEADLINE_SECS = 75;        // how long rendezvous meets repeat
inline constexpr uint64_t MEET_RETRY_PAUSE_MS = 500;      // pause between two meets
inline constexpr uint64_t CONFIRM_RETRY_PAUSE_MS = 1200;  // pause before the previous-step retry
// Bound of every connection attempt of a join (a direct connect to the holder, the connect to
// the address a rendezvous told): the endpoint's connect has no limit of its own.
inline constexpr uint64_t CONNECT_TIMEOUT_SECS = 10;

// The files a join reads and writes.
struct StorePaths {
    Path subnet;      // identity/subnet.json
    Path roster;      // identity/roster.json
    Path peer_addrs;  // identity/peer-addrs.json
    Path epoch;       // the identity epoch file

    // The files under the data home of `src` (fatal without a data home, as the stores are).
    static StorePaths from_env(const env::Source& src = env::process());
};

// What a join may be given instead of the system's own sources; the defaults are the
// product's.
struct JoinOptions {
    // The ceremony clock in Unix seconds. Default: ntp::ceremony_now (the system clock plus
    // the process-wide cached time-server offset; ORVO_NTP_SERVER chooses the server). Called
    // on a helper thread, never on the runtime's.
    std::function<uint64_t()> clock;
    // When set and no `clock` is given: this time server ("host:port", or "off") is asked once
    // for this join instead of the process-wide cached check.
    std::optional<std::string> ntp_server;
    // This machine's host label and published machine id. Defaults: roster::host_label and
    // machineid::machine_id.
    std::function<std::optional<std::string>()> host_label;
    std::function<std::optional<std::string>()> machine_id;

    std::chrono::milliseconds ceremony_timeout{CEREMONY_TIMEOUT_SECS * 1000};
    std::chrono::milliseconds meet_deadline{MEET_DEADLINE_SECS * 1000};
    std::chrono::milliseconds meet_retry_pause{MEET_RETRY_PAUSE_MS};
    std::chrono::milliseconds meet_probe_timeout{7000};
    std::chrono::milliseconds confirm_retry_pause{CONFIRM_RETRY_PAUSE_MS};
    std::chrono::milliseconds connect_timeout{CONNECT_TIMEOUT_SECS * 1000};
};

// Why a join without a responder address fails at once on an endpoint without a resolver.
inline constexpr std::string_view kNoResolver =
    "rendezvous needs the endpoint's resolver and none is set; name the holder in responder_addr";

// A copy of a secret text held on the heap whatever its length: moving it then moves a
// pointer and leaves no bytes behind in the string moved from, so one wipe (wire::wipe) of
// the last holder reaches every copy.
std::string secret_copy(std::string_view s);

// What a brain asked for.
struct JoinRequest {
    std::string subnet;
    std::string code;  // the short pairing code (a secret_copy); wiped as the join starts, never logged
    std::optional<endpoint::EndpointAddr> responder;
};

// Joins the subnet: "joined subnet '{}'" or how it failed (the broker's classes). `ep` is the
// network host's endpoint; the join connects from it and identifies itself with its key.
// Writes to standard error "(code had just rotated — accepted against the previous step)"
// when the previous-step retry succeeds, and "PEER_ADDR_SEED_FAIL:{}: {}" when the holder's
// address cannot be saved (the join still succeeds). Errors:
//   NoSeedHolder: no connection to a holder (connect_responder);
//   WrongCode: the key confirmation failed, on the first attempt and on the retry with the
//     previous step (whatever the retry's own failure);
//   RateLimited, UnknownSubnet, ClockSkew: the holder's refusal (map_pairing_error);
//   Other: "ceremony exceeded {}s" at `options.ceremony_timeout`, the ceremony's I/O or
//     protocol text, or the store step's (record_join: "seed store: {}", "roster save: {}",
//     "seed save: {}").
asio::awaitable<Result<std::string, PairJoinError>> join(endpoint::Endpoint ep, StorePaths paths, JoinRequest req,
                                                         JoinOptions options = {});

// ---- the pieces of a join, for the network host and the tests ----

// A ceremony connection to the holder: one bounded connect to `responder` when given, else
// rendezvous meets repeated until `options.meet_deadline` (none when the endpoint has no
// resolver). Error: NoSeedHolder, with `kNoResolver` at once, the connect's error or "connect
// failed: no handshake within {}s" (a given responder), or the last meet's error (rendezvous).
asio::awaitable<Result<endpoint::Connection, PairJoinError>> connect_responder(endpoint::Endpoint ep,
                                                                               std::string subnet,
                                                                               std::optional<endpoint::EndpointAddr> responder,
                                                                               const JoinOptions& options);

// The ceremony's error as the broker reports it.
PairJoinError map_pairing_error(const wire::PairingError& e);

// The holder's endpoint id, 64 lowercase hex characters.
std::string conn_remote_id_hex(const endpoint::Connection& c);
// The connection's remote address in its JSON form; none when it has no transport address.
std::optional<jsonrec::Json> remote_addr_json(const endpoint::Connection& c);

// ntp::ceremony_now (blocking: call it off the runtime thread).
uint64_t ceremony_now();

}  // namespace pairhost
