// The roster: the members of the subnets this machine belongs to and the tombstones of
// removed members, kept in identity/roster.json under the data home.
//
// A RosterStore is a plain value: load it, change it (through the operations below or the
// public lists), save it. No lock guards the file; the last whole save wins, and a reader
// sees the old file or the new one in full.
//
// Loading is forgiving: a missing, unreadable or malformed file gives an empty store. A
// file that exists but does not read is moved aside by the next save
// ("roster.json.unreadable-<unix seconds>") instead of being overwritten, so none of its
// members is lost.
//
// A member and a tombstone are identified by (subnet, pubkey_hex), compared byte for byte;
// look-ups take the first match in list order. Note that the operations take `subnet`
// before `pubkey_hex` while the records list `pubkey_hex` first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/jsonrec.hpp"
#include "common/result.hpp"
#include "store/perch.hpp"

namespace roster {

using Path = std::filesystem::path;
using Json = jsonrec::Json;

struct RosterEntry {
    std::string pubkey_hex;
    std::string subnet;
    std::string label;
    std::string machine_id;
    std::optional<Json> address;  // opaque; null in the file reads as none
    std::string last_seen;
    uint64_t lease_epoch = 0;     // greater: newer information about the same member
};

struct Tombstone {
    std::string pubkey_hex;
    std::string subnet;
    std::string stamp;
    bool operator==(const Tombstone&) const = default;
};

enum class MergeOutcome { Added, Replaced, Kept };

// The store's one error: "roster store io: {}".
struct RosterError {
    enum class Kind { Io };
    Kind kind = Kind::Io;
    std::string text;

    static RosterError Io(std::string text) { return RosterError{Kind::Io, std::move(text)}; }
    std::string to_string() const { return "roster store io: " + text; }
};

struct RosterStore {
    std::vector<RosterEntry> members;
    std::vector<Tombstone> tombstones;

    // load_from(perch::roster_path()). Never fails.
    static RosterStore load(const env::Source& src = env::process());
    // The store read from `path`; empty when the file is missing or does not read, or lies in
    // a folder that someone else can change (storefile::load_or_empty).
    static RosterStore load_from(const Path& path);
    // Reads the file's text; the error is the reader's message.
    static Result<RosterStore, std::string> parse(std::string_view text);

    // save_to(perch::roster_path()); its errors.
    Status<RosterError> save(const env::Source& src = env::process()) const;
    // Creates the missing parent folders (0700), sets an unreadable file aside, and replaces
    // the file with the pretty form. The value in memory is unchanged either way. A store
    // whose pretty form would not read back (an address nested so deep that, inside the
    // file, it passes the reader's depth limit) is refused first, and nothing changes.
    // Error: Io, with the text of the I/O error or of the refusal.
    Status<RosterError> save_to(const Path& path) const;
    // The pretty file form.
    std::string to_text() const;
    // The refusal save_to would give for a store whose file form would not read back,
    // touching no file; the path in its text is `path`. Error: Io with that refusal.
    Status<RosterError> check(const Path& path) const;

    // Appends the entry when no member has its pair (Added); replaces the member in place
    // when the entry's lease_epoch is strictly greater (Replaced); else changes nothing
    // (Kept). Tombstones are not consulted.
    MergeOutcome merge(RosterEntry entry);

    // Overwrites the member of the pair whole, in place, or appends it. No epoch test.
    void upsert(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                std::string_view machine_id, std::optional<Json> address,
                std::string_view last_seen, uint64_t lease_epoch);

    bool is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const;

    // Appends a tombstone unless the pair has one (the first stamp stays). Members stay.
    void add_tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp);
};

}  // namespace roster
