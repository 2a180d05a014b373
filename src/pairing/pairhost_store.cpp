/*
 * Turns a received seed into changes to this machine's stores. record_join loads the subnet and
 * roster stores, applies the seed, members and tombstones in memory, adds the holder and this
 * machine, and has the roster checked before it saves the address, the seed and the roster. The
 * helpers that change the stores take no lock themselves and rely on record_join holding
 * store_mutex() from load to save. All of it blocks on files and the clock, so it belongs on a
 * helper thread.
 */
#include "pairing/pairhost_store.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "common/errline.hpp"
#include "common/secret.hpp"
#include "store/atomic.hpp"
#include "store/peeraddrs.hpp"
#include "store/subnet.hpp"

namespace pairhost {

// Also taken by join_on around the machine id. The mutex is not recursive, so nothing called while
// it is held may take it again.
std::mutex& store_mutex() {
    static auto* mu = new std::mutex;  // never destroyed: a helper thread may still hold it at exit
    return *mu;
}

// Moves the member list out of `seed`, so a caller must not read seed.members afterwards; the seed
// bytes stay in place.
Result<std::string, PairJoinError> record_join(const StorePaths& paths, const std::string& subnet, wire::Seed& seed,
                                               const endpoint::Connection& conn,
                                               const identity::IdentityPublicKey& own, const SelfEntry& self,
                                               const std::function<uint64_t()>& clock) {
    // Taken before the loads: two joins that both loaded first would each save a store lacking the
    // other's subnet.
    std::lock_guard<std::mutex> l(store_mutex());
    subnet::SubnetStore subnets = subnet::SubnetStore::load_from(paths.subnet);
    roster::RosterStore roster = roster::RosterStore::load_from(paths.roster);
    if (auto s = store_seed(subnets, subnet, seed); !s.ok()) return err(map_pairing_error(s.error()));
    merge_roster(roster, subnet, std::move(seed.members), seed.tombstones);
    const uint64_t seen = clock();
    const uint64_t epoch = atomic::EpochFile::open(paths.epoch).epoch();
    // The roster is finished in memory first (the subnet store already holds the joined
    // subnet, and saving it changes nothing in memory) and refused when the store could not
    // read it back: the holder's members would then cost every member held for other
    // subnets at the next load. Nothing has been written yet, so no file changes.
    upsert_roster_member(roster, subnet, conn, seen);
    // Needs store_seed to have run, since it walks the subnets held and the joined one must be
    // among them.
    upsert_self_entries(roster, subnets, own.to_hex(), self.label, self.machine_id, epoch, seen);
    if (auto s = roster.check(paths.roster); !s.ok())
        return err(PairJoinError::other("roster save: " + s.error().to_string()));
    // A failure here is only logged, so it does not stop the two saves below.
    save_peer_addr(paths.peer_addrs, conn, conn_remote_id_hex(conn));
    if (auto s = subnets.save_to(paths.subnet); !s.ok())
        return err(PairJoinError::other("seed save: " + s.error().to_string()));
    if (auto s = roster.save_to(paths.roster); !s.ok())
        return err(PairJoinError::other("roster save: " + s.error().to_string()));
    return joined_text(subnet);
}

// With epoch 3 held, an incoming epoch 4 replaces the seed, epoch 3 with the same seed succeeds
// and changes nothing, so a join can be repeated, and epoch 3 with another seed or epoch 2 is
// refused with the store's "already exists" error.
Status<wire::PairingError> store_seed(subnet::SubnetStore& subnets, const std::string& name, const wire::Seed& seed) {
    auto created = subnets.create(name, seed.seed.bytes, seed.epoch);
    if (created.ok()) return Unit{};
    if (created.error().kind != subnet::SubnetError::Kind::AlreadyExists)
        return err(wire::PairingError::protocol("seed store: " + created.error().to_string()));
    // A subnet held already: a newer seed must not be dropped while the join reports
    // success. It replaces the held one, which stays valid as the previous seed.
    std::string hex = subnet::seed_hex(seed.seed.bytes);
    Status<wire::PairingError> out = Unit{};
    for (auto& rec : subnets.subnets) {
        if (rec.name != name) continue;
        if (seed.epoch > rec.epoch) {
            // Only one earlier seed is kept: going from epoch 4 to 5 drops the seed of epoch 3,
            // wiped here before the assignment lets go of its text.
            if (rec.prev_seed_hex) secret::wipe(*rec.prev_seed_hex);
            // Must precede the next assignment, which would otherwise overwrite the held seed
            // before it is kept.
            rec.prev_seed_hex = std::move(rec.seed_hex);
            rec.seed_hex = std::move(hex);
            rec.epoch = seed.epoch;
        } else if (!(seed.epoch == rec.epoch && sodium_memcmp(hex.data(), rec.seed_hex.data(), hex.size()) == 0 &&
                     hex.size() == rec.seed_hex.size())) {
            out = err(wire::PairingError::protocol("seed store: " + created.error().to_string()));
        }
        break;
    }
    secret::wipe(hex);
    return out;
}

void merge_roster(roster::RosterStore& roster, std::string_view subnet, std::vector<roster::RosterEntry> members,
                  const std::vector<roster::Tombstone>& tombstones) {
    for (auto& m : members) {
        // The holder's own value is overwritten, so its list can only add members under the subnet
        // being joined.
        m.subnet = std::string(subnet);
        (void)roster.merge(std::move(m));
    }
    for (const auto& t : tombstones) roster.add_tombstone(subnet, t.pubkey_hex, t.stamp);
}

void save_peer_addr(const Path& peer_addrs, const endpoint::Connection& c, std::string_view key) {
    auto v = remote_addr_json(c);
    if (!v) return;
    auto r = peeraddrs::PeerAddrStore::record(peer_addrs, key, std::move(*v));
    if (!r.ok()) errline::write_line(fmt::format("PEER_ADDR_SEED_FAIL:{}: {}", key, r.error().to_string()));
}

// Runs after merge_roster, so an entry the holder sent for itself is found here and only its
// address is replaced by the one this connection really used; its other fields stay. A new entry
// is made only when none matches, and nothing happens without a transport address.
void upsert_roster_member(roster::RosterStore& roster, std::string_view subnet, const endpoint::Connection& c,
                          uint64_t now_secs) {
    const std::string key = conn_remote_id_hex(c);
    auto v = remote_addr_json(c);
    if (!v) return;
    for (auto& m : roster.members) {
        if (m.subnet == subnet && m.pubkey_hex == key) {
            m.address = std::move(*v);
            return;
        }
    }
    roster::RosterEntry e;
    e.pubkey_hex = key;
    e.subnet = std::string(subnet);
    e.address = std::move(*v);
    e.last_seen = std::to_string(now_secs);
    e.lease_epoch = 0;
    (void)roster.merge(std::move(e));
}

void upsert_self_entries(roster::RosterStore& roster, const subnet::SubnetStore& subnets, std::string_view own_id_hex,
                         const std::optional<std::string>& label, const std::optional<std::string>& machine_id,
                         uint64_t epoch, uint64_t now_secs) {
    const std::string seen = std::to_string(now_secs);
    // Covers every subnet held, not just the joined one, so a changed label or machine id reaches
    // them all; an absent one is passed as empty text.
    for (const auto& rec : subnets.subnets)
        roster.upsert(rec.name, own_id_hex, label.value_or(""), machine_id.value_or(""), std::nullopt, seen, epoch);
}

}  // namespace pairhost
