/*
 * Holds the roster's members and tombstones as two lists and moves them between memory and a
 * pretty-printed JSON file. Changes touch only the lists, so a caller must save afterwards to keep
 * them. Members arrive through merge, which compares lease epochs, or through upsert, which does
 * not. Both find their place with the same pair search that tombstones use. Loading, saving and
 * check share one parse, so they agree on what counts as readable.
 */
#include "store/roster.hpp"

#include "store/atomic.hpp"
#include "store/storefile.hpp"

ORVO_RECORD(roster::RosterEntry)
ORVO_RECORD(roster::Tombstone)
ORVO_RECORD(roster::RosterStore)

ORVO_RECORD_TABLE(roster::RosterEntry, "RosterEntry",
                  field("pubkey_hex", &R::pubkey_hex), field("subnet", &R::subnet),
                  field("label", &R::label), field("machine_id", &R::machine_id),
                  field("address", &R::address, Presence::Optional, Write::SkipIfNone),
                  field("last_seen", &R::last_seen),
                  field("lease_epoch", &R::lease_epoch))
ORVO_RECORD_TABLE(roster::Tombstone, "Tombstone",
                  field("pubkey_hex", &R::pubkey_hex), field("subnet", &R::subnet),
                  field("stamp", &R::stamp))
ORVO_RECORD_TABLE(roster::RosterStore, "RosterStore",
                  field("members", &R::members, Presence::Default),
                  field("tombstones", &R::tombstones, Presence::Default))

namespace roster {

namespace {

// A template so that it serves both lists, const or not: is_tombstoned gets a read-only iterator,
// while merge gets one it can assign through. No match gives the list's end, which callers must
// test before use.
template <class List>
auto find_pair(List& list, std::string_view subnet, std::string_view pubkey_hex) {
    auto it = list.begin();
    for (; it != list.end(); ++it)
        if (it->subnet == subnet && it->pubkey_hex == pubkey_hex) break;
    return it;
}

}  // namespace

Result<RosterStore, std::string> RosterStore::parse(std::string_view text) { return storefile::parse<RosterStore>(text); }

RosterStore RosterStore::load_from(const Path& path) { return storefile::load_or_empty<RosterStore>(path, &RosterStore::parse); }

RosterStore RosterStore::load(const env::Source& src) { return load_from(perch::roster_path(src)); }

std::string RosterStore::to_text() const { return jsonrec::dump_pretty(jsonrec::to_json(*this)); }

Status<RosterError> RosterStore::save_to(const Path& path) const {
    auto r = atomic::save_identity_file(path, to_text(), atomic::Access::Shared,
                                        atomic::read_back_by(&RosterStore::parse));
    if (!r.ok()) return err(RosterError::Io(r.error().to_string()));
    return Unit{};
}

Status<RosterError> RosterStore::check(const Path& path) const {
    // Uses the same text, access and reader as save_to.
    auto r = atomic::check_reads_back(path, to_text(), atomic::Access::Shared,
                                      atomic::read_back_by(&RosterStore::parse));
    if (!r.ok()) return err(RosterError::Io(r.error().to_string()));
    return Unit{};
}

Status<RosterError> RosterStore::save(const env::Source& src) const {
    return save_to(perch::roster_path(src));
}

MergeOutcome RosterStore::merge(RosterEntry entry) {
    auto it = find_pair(members, entry.subnet, entry.pubkey_hex);
    if (it == members.end()) {
        members.push_back(std::move(entry));
        return MergeOutcome::Added;
    }
    // With epoch 5 stored, an entry with 5 is Kept and one with 6 is Replaced. The whole entry is
    // taken over, so a newer one without an address clears the stored address.
    if (entry.lease_epoch > it->lease_epoch) {
        *it = std::move(entry);
        return MergeOutcome::Replaced;
    }
    return MergeOutcome::Kept;
}

void RosterStore::upsert(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                         std::string_view machine_id, std::optional<Json> address,
                         std::string_view last_seen, uint64_t lease_epoch) {
    // The fields are filled by position, with pubkey_hex before subnet, the reverse of the
    // parameters; both are strings, so a swap would still compile. The copies are made before the
    // list changes, so the arguments may be views into the member being replaced.
    RosterEntry e{std::string(pubkey_hex), std::string(subnet),    std::string(label),
                  std::string(machine_id), std::move(address),     std::string(last_seen),
                  lease_epoch};
    auto it = find_pair(members, subnet, pubkey_hex);
    // The epoch can go down here: with 9 stored, an upsert with 3 leaves 3, and a later merge with
    // 4 then replaces it.
    if (it == members.end()) members.push_back(std::move(e));
    else *it = std::move(e);
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const {
    return find_pair(tombstones, subnet, pubkey_hex) != tombstones.end();
}

void RosterStore::add_tombstone(std::string_view subnet, std::string_view pubkey_hex,
                                std::string_view stamp) {
    // Returning early keeps one tombstone for a pair, however often it is added through here.
    if (is_tombstoned(subnet, pubkey_hex)) return;
    tombstones.push_back(Tombstone{std::string(pubkey_hex), std::string(subnet), std::string(stamp)});
}

}  // namespace roster
