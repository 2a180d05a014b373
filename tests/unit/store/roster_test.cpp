/*
 * Puts a roster of subnet members through merging, upserting, tombstoning, parsing and saving to
 * disk. A member is identified by its subnet together with its public key, and both the in-memory
 * operations and the tombstones match on that pair. Each test builds its own stores, and those
 * that touch the disk work in a scratch folder, so no state passes between tests. The disk tests
 * follow load, change, save and reload, because loading turns an unreadable file into an empty
 * roster and the save that follows has to protect what that file held.
 */
#include <gtest/gtest.h>

#include "store/roster.hpp"
#include "support/store_support.hpp"

namespace {

using roster::MergeOutcome;
using roster::RosterEntry;
using roster::RosterStore;
using storetest::ScratchDir;
using storetest::slurp;
using storetest::spit;

// Takes the subnet before the key, while RosterEntry is filled key first. Both are strings, so
// swapping them still compiles and would quietly build a different member. The address starts out
// empty.
RosterEntry entry(std::string subnet, std::string pk, std::string label, uint64_t epoch) {
    return RosterEntry{pk, subnet, label, "m", std::nullopt, "100", epoch};
}

// Merge compares lease epochs only when subnet and key both match a member. Against the stored
// epoch 5, an incoming 4 or 5 is dropped and 6 replaces. A pair not yet held is appended whatever
// its epoch, even 0.
TEST(Roster, MergeKeepsTheGreaterLeaseEpoch) {
    struct Row {
        const char* what;
        RosterEntry incoming;
        MergeOutcome outcome;
        const char* label_at_0;  // label of members[0] afterwards
        size_t size;
    };
    const Row rows[] = {
        {"equal epoch keeps the member", entry("s", "aa", "new", 5), MergeOutcome::Kept, "old", 2},
        {"smaller epoch keeps the member", entry("s", "aa", "new", 4), MergeOutcome::Kept, "old", 2},
        {"greater by one replaces in place", entry("s", "aa", "new", 6), MergeOutcome::Replaced, "new", 2},
        {"other subnet is another member", entry("t", "aa", "new", 1), MergeOutcome::Added, "old", 3},
        {"key case matters", entry("s", "AA", "new", 1), MergeOutcome::Added, "old", 3},
        {"tombstoned pair is added anyway", entry("s", "dead", "new", 0), MergeOutcome::Added, "old", 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RosterStore store;
        store.members = {entry("s", "aa", "old", 5), entry("s", "bb", "second", 1)};
        // Gives the old member an address that no incoming entry has, so a replacement that merged
        // field by field would leave it behind and be noticed.
        store.members[0].address = roster::Json{{"ip", "10.0.0.1"}};
        // Puts a tombstone on the pair used by the last row, which shows that merge does not
        // consult tombstones; a caller that wants them respected has to ask is_tombstoned itself.
        store.add_tombstone("s", "dead", "t1");
        EXPECT_EQ(store.merge(row.incoming), row.outcome);
        // Stops the row here on a wrong size, since the checks below index the first two members.
        ASSERT_EQ(store.members.size(), row.size);
        EXPECT_EQ(store.members[0].label, row.label_at_0);
        // The neighbour keeps its index in every row, so a replacement happens in place and
        // additions go to the end.
        EXPECT_EQ(store.members[1].pubkey_hex, "bb");
        if (row.outcome == MergeOutcome::Replaced) {
            EXPECT_FALSE(store.members[0].address.has_value());  // replaced whole
        }
    }
}

// Unlike merge, upsert ignores the order of epochs: the third call takes the first member from
// epoch 9 down to 2 without adding a row.
TEST(Roster, UpsertAndTombstones) {
    RosterStore store;
    store.upsert("s", "aa", "l1", "m1", std::nullopt, "1", 9);
    store.upsert("s", "bb", "l2", "m2", roster::Json(3), "2", 1);
    store.upsert("s", "aa", "l3", "m3", std::nullopt, "3", 2);  // lower epoch still overwrites
    ASSERT_EQ(store.members.size(), 2u);
    EXPECT_EQ(store.members[0].label, "l3");
    EXPECT_EQ(store.members[0].lease_epoch, 2u);
    store.add_tombstone("s", "aa", "first");
    // Repeating a pair is a no-op that keeps the first stamp, while the same key in another subnet
    // gets its own tombstone, so three calls leave two.
    store.add_tombstone("s", "aa", "second");
    store.add_tombstone("t", "aa", "other");
    ASSERT_EQ(store.tombstones.size(), 2u);
    EXPECT_EQ(store.tombstones[0].stamp, "first");
    EXPECT_TRUE(store.is_tombstoned("t", "aa"));
    EXPECT_FALSE(store.is_tombstoned("s", "bb"));
    // Adding a tombstone for a held member does not remove that member.
    EXPECT_EQ(store.members.size(), 2u);
}

TEST(Roster, FileFormAndReadingRules) {
    ScratchDir dir;
    // The home folder does not exist yet, so loading has to cope with a missing file and saving
    // has to create the folders on the way.
    env::MapSource src(storetest::Vars{{"ORVO_HOME", (dir.path() / "home").string()}});
    EXPECT_TRUE(RosterStore::load(src).members.empty());
    ASSERT_TRUE(RosterStore{}.save(src).ok());
    const auto path = dir.path() / "home" / "identity" / "roster.json";
    // Both lists are written even when empty, and the text ends without a newline.
    EXPECT_EQ(slurp(path), "{\n  \"members\": [],\n  \"tombstones\": []\n}");
    EXPECT_EQ(storetest::mode_of(dir.path() / "home" / "identity"), 0700u);

    RosterStore store;
    // The address lists z before a to show that key order survives writing, and the accented label
    // shows that non-ASCII text is written as it is, not escaped.
    store.upsert("s", "aa", "h\u00e9", "m", roster::Json::parse(R"({"z":1,"a":[]})"), "7", 3);
    store.add_tombstone("s", "bb", "st");
    ASSERT_TRUE(store.save_to(path).ok());
    EXPECT_EQ(slurp(path), "{\n  \"members\": [\n    {\n      \"pubkey_hex\": \"aa\",\n      \"subnet\": \"s\",\n"
                           "      \"label\": \"h\u00e9\",\n      \"machine_id\": \"m\",\n      \"address\": {\n"
                           "        \"z\": 1,\n        \"a\": []\n      },\n      \"last_seen\": \"7\",\n"
                           "      \"lease_epoch\": 3\n    }\n  ],\n  \"tombstones\": [\n    {\n"
                           "      \"pubkey_hex\": \"bb\",\n      \"subnet\": \"s\",\n      \"stamp\": \"st\"\n    }\n  ]\n}");

    struct Row {
        const char* what;
        const char* text;
        size_t members;  // SIZE_MAX: unreadable
    };
    constexpr size_t kBad = SIZE_MAX;
    // Objects may also be given as arrays of their values in field order. An absent address still
    // needs its null there, so six values are refused where seven are read. The epoch is an
    // unsigned 64-bit number: 18446744073709551615, its maximum, is accepted and -1 is not. One
    // bad member makes the whole text unreadable rather than being skipped.
    const Row rows[] = {
        {"null address and unknown key",
         R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"l","machine_id":"m","address":null,"last_seen":"1","lease_epoch":1,"x":0}]})", 1},
        {"member without lease_epoch spoils the file",
         R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"l","machine_id":"m","last_seen":"1","lease_epoch":1},{"pubkey_hex":"b","subnet":"s","label":"l","machine_id":"m","last_seen":"1"}]})", kBad},
        {"negative epoch", R"({"members":[["a","s","l","m",null,"1",-1]]})", kBad},
        {"array forms", R"([[["a","s","l","m",null,"1",18446744073709551615]]])", 1},
        {"short member array", R"([[["a","s","l","m","1",2]]])", kBad},
        {"empty store array", "[]", 0},
        {"members twice", R"({"members":[],"members":[]})", kBad},
        {"trailing text", R"({"members":[]} x)", kBad},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto got = RosterStore::parse(row.text);
        if (row.members == kBad) {
            EXPECT_FALSE(got.ok());
        } else {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(got->members.size(), row.members);
            if (row.members) {
                EXPECT_FALSE(got->members[0].address.has_value());
            }
        }
    }
}

// A file that does not read loads as an empty roster; saving on that start must not
// destroy the members it holds.
TEST(Roster, UnreadableFileIsSetAsideBeforeTheNextSave) {
    ScratchDir dir;
    const auto path = dir.path() / "identity" / "roster.json";
    testdirs::create_private_dirs(path.parent_path());
    // Well-formed JSON whose member lacks required fields, so it is the record reading that fails
    // and not the syntax.
    const std::string spoiled = R"({"members":[{"pubkey_hex":"a","subnet":"s"}]})";
    spit(path, spoiled);
    RosterStore store = RosterStore::load_from(path);
    EXPECT_TRUE(store.members.empty());
    store.upsert("s", "new", "l", "m", std::nullopt, "1", 1);
    ASSERT_TRUE(store.save_to(path).ok());
    EXPECT_EQ(RosterStore::load_from(path).members.size(), 1u);
    std::vector<std::string> aside;
    // Matches by prefix because the rest of the name is chosen at save time.
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
        if (e.path().filename().string().rfind("roster.json.unreadable-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), spoiled);
    // A readable file is simply replaced: nothing more is set aside.
    ASSERT_TRUE(store.save_to(path).ok());
    // Two files are expected after the second save: the roster and the single copy set aside
    // earlier.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++files;
    EXPECT_EQ(files, 2u);
}

// The file puts three levels (the store, its member list, the member) around an address:
// one that the reader takes alone may still make the file too deep for the same reader. Such
// a save is refused and the file kept, or the next load would find it unreadable and lose
// every member held for the other subnets.
TEST(Roster, ASaveTheLoaderCouldNotReadBackIsRefusedAndChangesNoFile) {
    ScratchDir dir;
    const auto path = dir.path() / "identity" / "roster.json";
    RosterStore held;
    held.upsert("other", "aa", "l", "m", roster::Json{{"id", "aa"}}, "1", 1);
    ASSERT_TRUE(held.save_to(path).ok());
    const std::string before = slurp(path);
    // Builds that many empty arrays inside each other; a depth of 2 gives [[]].
    auto nested = [](size_t depth) {
        return roster::Json::parse(std::string(depth, '[') + std::string(depth, ']'));
    };
    // With the three levels around it, 126 becomes 129 and passes the limit of 128, although 126
    // to 128 are within it on their own. The accepted case below uses 125, which lands exactly on
    // 128.
    for (size_t depth : {126, 127, 128}) {
        SCOPED_TRACE(depth);
        // Reloads each round, so the refused member of the previous depth is not carried along.
        RosterStore store = RosterStore::load_from(path);
        ASSERT_EQ(store.members.size(), 1u);
        store.upsert("deep", "bb", "l", "m", nested(depth), "2", 0);
        auto r = store.save_to(path);
        ASSERT_FALSE(r.ok()) << "a roster nested " << depth + 3 << " levels deep was saved";
        EXPECT_EQ(r.error().to_string(), "roster store io: refusing to write " + path.string() +
                                             ": its text would not read back: recursion limit exceeded: "
                                             "nesting deeper than 128 levels");
        // The check gives the same refusal as the save, and the comparison after it shows that
        // neither call altered the file.
        EXPECT_EQ(store.check(path).error().to_string(), r.error().to_string());
        EXPECT_EQ(slurp(path), before);
        size_t files = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++files;
        EXPECT_EQ(files, 1u) << "nothing set aside, no temporary file left";
    }
    RosterStore store = RosterStore::load_from(path);
    store.upsert("deep", "bb", "l", "m", nested(125), "2", 0);
    ASSERT_TRUE(store.check(path).ok());
    ASSERT_TRUE(store.save_to(path).ok());
    auto back = RosterStore::load_from(path);
    ASSERT_EQ(back.members.size(), 2u);
    EXPECT_EQ(back.members[0].subnet, "other");
    EXPECT_EQ(back.members[1].address, nested(125));
}

TEST(Roster, SaveErrorsCarryTheCause) {
    ScratchDir dir;
    // A regular file stands where a folder is needed, so creating the path fails whatever
    // permissions the test runs with.
    spit(dir.path() / "file", "");
    auto r = RosterStore{}.save_to(dir.path() / "file" / "identity" / "roster.json");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().rfind("roster store io: ", 0), 0u);
}

}  // namespace
