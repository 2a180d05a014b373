// The joining side of the pairing ceremony on one connection to the seed holder: Hello,
// Announce, Spake1, Spake2, Confirm, Done, Seed, each a frame of the pairing wire format
// (pairing/wire.hpp) on one bidirectional stream.
//
// Threads: each operation is a coroutine on the caller's executor; it takes no lock and keeps
// nothing once it returns. Secrets: the session key is wiped as soon as the joiner's tag is
// made from it, and no secret appears in an error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "pairing/wire.hpp"

namespace endpoint {
class Connection;
class SendStream;
}  // namespace endpoint
namespace identity {
class IdentityPublicKey;
}
namespace roster {
struct RosterStore;
}
namespace subnet {
struct SubnetStore;
}
namespace spake {
struct Password;
}

namespace wire {

// Runs the joining side of the ceremony on `conn` (a connection under kPairAlpn to the seed
// holder) and puts what it received into the stores in memory (pairhost::store_seed, then
// pairhost::merge_roster). The time step is that of `ceremony_secs` less `step_adjust` (0 at
// the least). `code` is the SPAKE2 password.
//
// The stores change only after the last read, and only in memory, so a ceremony abandoned
// at any wait leaves them as they were. Only a failed key confirmation sends anything
// (Abort 6, 0) before the end. Errors: those of receive_seed, then of pairhost::store_seed
// (nothing is merged then).
asio::awaitable<Status<PairingError>> run_initiator(endpoint::Connection& conn,
                                                    const identity::IdentityPublicKey& initiator_key,
                                                    const std::string& subnet, const std::string& code,
                                                    const std::optional<Intro>& intro, subnet::SubnetStore& subnets,
                                                    roster::RosterStore& roster, uint64_t ceremony_secs,
                                                    uint64_t step_adjust);

// The ceremony of run_initiator up to its last read, with the code taken as SPAKE2's password
// already: the holder's Seed, which no store has seen yet. Errors:
//   Io "open_bi: {}", or the frame errors of read_frame / write_frame (wire.hpp);
//   Protocol "invalid remote id: {}", "expected {kind}, got {kind}", or a decoding refusal;
//   RateLimited, ClockSkew, UnknownSubnet (the subnet asked for), ConfirmFailed: the holder's
//     Abort before Seed (abort_to_error);
//   ConfirmFailed with SPAKE2's detail: the holder's tag did not verify (Abort 6 is sent);
//   ConfirmFailed(None): the holder's Done said no.
asio::awaitable<Result<Seed, PairingError>> receive_seed(endpoint::Connection& conn,
                                                         const identity::IdentityPublicKey& initiator_key,
                                                         const std::string& subnet, const spake::Password& code,
                                                         const std::optional<Intro>& intro, uint64_t ceremony_secs,
                                                         uint64_t step_adjust);

// Writes Abort { reason, value } as one frame and finishes the sending half (the finish's
// outcome is ignored). Errors: the write's Io "write len: {}" / "write body: {}".
asio::awaitable<Status<PairingError>> send_abort(endpoint::SendStream& tx, uint8_t reason, uint64_t value);

}  // namespace wire
