// The store step of a join: read the identity files, apply what one join brought (the
// holder's seed and roster, the holder's address, this machine's own entries), save. The
// steps of all joins of the process run one at a time under one lock and each reads the
// files afresh, so a join that saved meanwhile keeps its change; the ceremonies themselves
// run side by side (pairing/pairhost.hpp), and nothing here ever waits on a peer.
//
// Threads: everything here blocks on file work: call it on a helper thread, never on the
// runtime's. The lock is held only for that file work.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "endpoint/endpoint.hpp"
#include "pairing/pairhost.hpp"
#include "pairing/wire.hpp"
#include "store/roster.hpp"

namespace subnet {
struct SubnetStore;
}

namespace pairhost {

// The lock of every join's store step in this process (never destroyed: a helper thread may
// still hold it at exit). Also held while the machine id is read, which may create it.
std::mutex& store_mutex();

// What this machine says of itself in the roster.
struct SelfEntry {
    std::optional<std::string> label;
    std::optional<std::string> machine_id;
};

// The whole step under the lock: loads the subnet and roster files of `paths`, puts the seed
// of `subnet` into the subnet store (store_seed), merges the holder's roster, records the
// holder's address (upsert_roster_member, save_peer_addr) and this machine's own entries,
// then saves. `clock` gives the time the entries are seen at. Nothing is written unless the
// roster would read back; on success "joined subnet '{}'". Errors (all Other): "seed store:
// {}" (store_seed), "roster save: {}" (the roster would not read back, or its save failed),
// "seed save: {}".
Result<std::string, PairJoinError> record_join(const StorePaths& paths, const std::string& subnet, wire::Seed& seed,
                                               const endpoint::Connection& conn,
                                               const identity::IdentityPublicKey& own, const SelfEntry& self,
                                               const std::function<uint64_t()>& clock);

// ---- its pieces, on stores in memory ----

// Puts the received seed of `name` into the store. The seed of a subnet the store already
// holds replaces it only when its epoch is greater (the held seed is then kept as the previous
// one) or changes nothing when it is the same seed and epoch. Errors: Protocol "seed store:
// subnet already exists: {}" for any other seed of a held subnet, or "seed store: {}" with
// the store's refusal of a new one.
Status<wire::PairingError> store_seed(subnet::SubnetStore& subnets, const std::string& name, const wire::Seed& seed);

// Merges the roster of a Seed: every member (its subnet set to `subnet`) by
// RosterStore::merge, then every tombstone by RosterStore::add_tombstone, in frame order.
void merge_roster(roster::RosterStore& roster, std::string_view subnet, std::vector<roster::RosterEntry> members,
                  const std::vector<roster::Tombstone>& tombstones);

// Records the holder's address in the peer-address file; an I/O error only writes
// "PEER_ADDR_SEED_FAIL:{key}: {error}" to standard error.
void save_peer_addr(const Path& peer_addrs, const endpoint::Connection& c, std::string_view key);
// Puts the holder's address into the roster: the existing member's `address` changes, or a
// new member is merged. Nothing when the connection has no transport address.
void upsert_roster_member(roster::RosterStore& roster, std::string_view subnet, const endpoint::Connection& c,
                          uint64_t now_secs);
// This machine's own entry in every subnet of `subnets`.
void upsert_self_entries(roster::RosterStore& roster, const subnet::SubnetStore& subnets, std::string_view own_id_hex,
                         const std::optional<std::string>& label, const std::optional<std::string>& machine_id,
                         uint64_t epoch, uint64_t now_secs);

}  // namespace pairhost
