/*
 * Collects the store file paths that belong to one environment source, and adapts pairing errors,
 * connection ids and the ceremony clock to the types used here.
 */
#include "daemon/pairhost.hpp"

#include "net/pairing/ntp.hpp"
#include "store/peeraddrs.hpp"
#include "store/perch.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace pairhost {

// The braces fill StorePaths by position: subnet, roster, peer addresses, epoch. All four come
// from the same `src`, so the files belong together.
StorePaths StorePaths::from_env(const env::Source& src) {
    return {perch::subnet_path(src), perch::roster_path(src), peeraddrs::peer_addrs_path(src), perch::epoch_path(src)};
}

asio::awaitable<Result<std::string, PairJoinError>> join(endpoint::Endpoint, StorePaths, JoinRequest, JoinOptions) {
    co_return err(PairJoinError::other("pairing is not available yet"));
}

asio::awaitable<Result<endpoint::Connection, PairJoinError>> connect_responder(endpoint::Endpoint, std::string,
                                                                               std::optional<endpoint::EndpointAddr>,
                                                                               const JoinOptions&) {
    co_return err(PairJoinError::no_seed_holder("pairing is not available yet"));
}

// Whatever the pairing error, the result has Kind::Other: class_name() gives "other" and
// to_string() returns e.text unchanged.
PairJoinError map_pairing_error(const wire::PairingError& e) { return PairJoinError::other(e.text); }
std::string conn_remote_id_hex(const endpoint::Connection& c) { return c.remote_id().to_hex(); }
std::optional<jsonrec::Json> remote_addr_json(const endpoint::Connection&) { return std::nullopt; }
void save_peer_addr(const Path&, const endpoint::Connection&, std::string_view) {}
void upsert_roster_member(roster::RosterStore&, std::string_view, const endpoint::Connection&, uint64_t) {}
void upsert_self_entries(roster::RosterStore&, const subnet::SubnetStore&, std::string_view,
                         const std::optional<std::string>&, const std::optional<std::string>&, uint64_t, uint64_t) {}
// The ntp:: qualifier is needed: a plain ceremony_now() would name this function and recurse
// without end.
uint64_t ceremony_now() { return ntp::ceremony_now(); }

}  // namespace pairhost
