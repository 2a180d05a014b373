/*
 * Checks the effects journal from the outside, through the bytes in its file and the answers of
 * run_once, is_applied and applied_count. Tests plant or build a file in a fresh TempDir, open it,
 * run operations whose effects count their runs, then compare the file byte for byte. run_once
 * returns false when it ran the effect, true when the key was already applied, and the effect's
 * own error when it failed. Durable kinds leave a PENDING line and then a DONE line; Pty keys live
 * in memory alone. Tests that reopen a path let the earlier journal go first, hence the inner
 * blocks.
 */
#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "broker/effect.hpp"
#include "broker/support/effect_scratch.hpp"

namespace {

using effect::EffectJournal;
using effect::EffectKind;
using effect::Key;
using effect_scratch::read_file;
using effect_scratch::scaled;
using effect_scratch::TempDir;
using effect_scratch::write_file;

// Returns null after recording the failure, because ADD_FAILURE lets the test go on and the ASSERT
// macros cannot be used in a function that returns a value. Callers therefore check the pointer
// with ASSERT_TRUE before they use it.
std::shared_ptr<EffectJournal> open_ok(const std::filesystem::path& p) {
    auto j = EffectJournal::open(p);
    if (!j.ok()) {
        ADD_FAILURE() << "open " << p << ": " << j.error().to_string();
        return nullptr;
    }
    return j.value();
}

// An effect that counts its runs.
effect::Effect counting(std::atomic<int>& runs) {
    // The counter is held by reference, so it has to outlive the effect.
    return [&runs]() -> Status<ioerr::IoError> {
        ++runs;
        return Unit{};
    };
}

// done and pending are the sets expected after the load. A key with a DONE record belongs to done
// alone, whether its PENDING line stands before or after it. name becomes part of the test's name,
// so it must be unique and made of letters, digits and underscores.
struct ParseCase {
    const char* name;
    std::string file;
    std::set<Key> done;
    std::set<Key> pending;
};

// A row with both sets empty expects its lines to be dropped without an error. Two rows mark the
// edge of the number range: 18446744073709551615 is UINT64_MAX and loads, one more drops the line.
// The row with NUL bytes passes the length 11 (eight characters, two NULs, one line feed) because
// a string built from the bare literal would stop at the first NUL.
const ParseCase kParseCases[] = {
    {"pending_then_done", "PENDING 3 9 net-dial\nDONE 3 9\n", {{3, 9}}, {}},
    {"pending_only", "PENDING 3 9 net-dial\n", {}, {{3, 9}}},
    {"done_without_pending", "DONE 3 9\n", {{3, 9}}, {}},
    {"leading_blanks", "   \tDONE 3 9\n", {{3, 9}}, {}},
    {"third_token_ignored", "DONE 3 9 extra\n", {{3, 9}}, {}},
    {"carriage_return", "DONE 3 9\r\n", {{3, 9}}, {}},
    {"largest_numbers", "DONE 18446744073709551615 0\n", {{UINT64_MAX, 0}}, {}},
    {"unknown_kind_is_not_read", "PENDING 4 4 frobnicate\nDONE 4 4\nPENDING 5 5 ??\n", {{4, 4}}, {{5, 5}}},
    {"pending_after_done_changes_nothing", "DONE 3 9\nPENDING 3 9 spool\n", {{3, 9}}, {}},
    {"lower_case_tag", "done 3 9\n", {}, {}},
    {"one_number", "DONE 3\n", {}, {}},
    {"scope_not_a_number", "DONE x 9\n", {}, {}},
    {"signed_number", "DONE -3 9\n", {}, {}},
    {"above_u64", "DONE 3 18446744073709551616\n", {}, {}},
    {"empty_lines", "\n\n", {}, {}},
    // Damage costs only its own line.
    {"overlong_line_skipped", "DONE 1 1 " + std::string(5000, 'x') + "\nDONE 7 7\n", {{7, 7}}, {}},
    {"nul_bytes_line", std::string("DONE 1 1\0\0\n", 11) + "DONE 2 2\n", {{2, 2}}, {}},
    {"torn_marker_line_skipped", "DONE 3 9#torn\nDONE 3 9 #torn\nDONE 4 4\n", {{4, 4}}, {}},
    // A last line without its line feed is a record cut short: "DONE 3 9" may be "DONE 3 95".
    {"torn_last_done", "DONE 1 1\nDONE 3 9", {{1, 1}}, {}},
    {"torn_last_pending", "PENDING 2 2 spool\nPENDING 3 9 net-se", {}, {{2, 2}}},
    // The cut tail is never read, so bytes in it that are not text do not matter.
    {"torn_last_not_utf8", "DONE 1 1\nDONE 3 \xff", {{1, 1}}, {}},
    // Records straddle the loader's reads (lines of 17 bytes across 64 KiB reads).
    {"records_across_reads", [] {
         // The 5000 PENDING lines all name one key, which the final DONE 1 1 completes, so the
         // pending set ends empty.
         std::string f;
         for (int i = 0; i < 5000; ++i) f += "PENDING 1 1 pty\n";
         return f + "DONE 9 9\nDONE 1 1\n";
     }(), {{9, 9}, {1, 1}}, {}},
    {"zero_filled_tail", "DONE 1 1\n" + std::string(64, '\0'), {{1, 1}}, {}},
};

class JournalParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JournalParse, LoadsTheRecordsThatAreWhole) {
    const auto& c = GetParam();
    TempDir dir;
    auto path = dir / "daemon-effects.log";
    write_file(path, c.file);
    // The loader reads the planted bytes before a journal opens the path, since an open may
    // rewrite the file.
    auto loaded = effect::load(path);
    ASSERT_TRUE(loaded.ok()) << "a damaged line must never fail the load: " << loaded.error().to_string();
    EXPECT_EQ(loaded.value().done.keys(), c.done);
    EXPECT_EQ(loaded.value().pending, c.pending);

    // The journal answers from the same sets, and a damaged file never stops it opening.
    auto j = open_ok(path);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->applied_count(), c.done.size());
    for (const auto& k : c.done) EXPECT_TRUE(j->is_applied(k.scope, k.op_id));
    // An operation that was begun but has no DONE record counts as not applied.
    for (const auto& k : c.pending) EXPECT_FALSE(j->is_applied(k.scope, k.op_id));
}

INSTANTIATE_TEST_SUITE_P(Lines, JournalParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EffectJournal, OpenCreatesTheFileAndItsFolders) {
    TempDir dir;
    auto path = dir / "a" / "b" / "daemon-effects.log";
    auto j = open_ok(path);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->applied_count(), 0u);
    EXPECT_TRUE(std::filesystem::exists(path)) << "open must create the journal file";

    // A regular file where a folder is needed stops the open even for root, which a folder without
    // write permission would not.
    write_file(dir / "plain", "x");
    auto bad = EffectJournal::open(dir / "plain" / "daemon-effects.log");
    EXPECT_FALSE(bad.ok()) << "a parent that is a file must fail the open";
    // Only a plain file is a journal: a folder or a device would never load (or never end).
    for (const char* p : {"/dev/zero", "/tmp"}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(EffectJournal::open(p).ok());
    }
}

// durable tells whether the kind is recorded in the file and so still counts as applied after a
// reopen.
struct KindCase {
    EffectKind kind;
    bool durable;
};

class JournalKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(JournalKinds, ExactlyOnceWithinOneJournalAndAcrossReloadOnlyWhenDurable) {
    const auto [kind, durable] = GetParam();
    TempDir dir;
    auto path = dir / "daemon-effects.log";
    std::atomic<int> runs{0};
    {
        // The block drops this journal before the path is opened again, so what the second one
        // knows can come only from the file.
        auto j = open_ok(path);
        ASSERT_TRUE(j);
        auto first = j->run_once(7, 42, kind, counting(runs));
        ASSERT_TRUE(first.ok());
        EXPECT_FALSE(first.value()) << "the first call applies the operation";
        auto again = j->run_once(7, 42, kind, counting(runs));
        ASSERT_TRUE(again.ok());
        EXPECT_TRUE(again.value()) << "a done key is answered as already applied";
        EXPECT_EQ(runs.load(), 1) << "a done key must not run its effect again";
        EXPECT_TRUE(j->is_applied(7, 42));
        EXPECT_EQ(j->applied_count(), 1u);
    }
    // For Spool this is "PENDING 7 42 spool" and "DONE 7 42", once each although run_once was
    // called twice. For Pty the file exists but stays empty.
    const std::string expected =
        durable ? "PENDING 7 42 " + std::string(effect::kind_name(kind)) + "\nDONE 7 42\n" : "";
    EXPECT_EQ(read_file(path), expected);

    auto reopened = open_ok(path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->is_applied(7, 42), durable);
    // The same call shows both outcomes: a durable key is answered with true and runs stays at 1,
    // while a Pty key is unknown to the new journal, so its effect runs a second time and the
    // answer is false.
    auto after = reopened->run_once(7, 42, kind, counting(runs));
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.value(), durable);
    EXPECT_EQ(runs.load(), durable ? 1 : 2) << "only durable kinds stay applied across a reload";
}

INSTANTIATE_TEST_SUITE_P(Kinds, JournalKinds,
                         ::testing::Values(KindCase{EffectKind::Pty, false}, KindCase{EffectKind::Spool, true},
                                           KindCase{EffectKind::Registry, true}, KindCase{EffectKind::NetDial, true},
                                           KindCase{EffectKind::NetSend, true}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, so "net-dial" becomes "net_dial".
                             std::string n(effect::kind_name(info.param.kind));
                             for (auto& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

TEST(EffectJournal, KnownDoneKeyIsNotRunAndWritesNothing) {
    TempDir dir;
    auto path = dir / "daemon-effects.log";
    write_file(path, "PENDING 3 9 net-dial\nDONE 3 9\n");
    auto j = open_ok(path);
    ASSERT_TRUE(j);
    std::atomic<int> runs{0};
    auto r = j->run_once(3, 9, EffectKind::NetDial, counting(runs));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value());
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(read_file(path), "PENDING 3 9 net-dial\nDONE 3 9\n");
    // Loaded keys and keys applied since open, pty too, are counted alike.
    ASSERT_TRUE(j->run_once(1, 1, EffectKind::Pty, counting(runs)).ok());
    // The loaded key 3 9 and the Pty key 1 1 make two.
    EXPECT_EQ(j->applied_count(), 2u);
}

TEST(EffectJournal, FailedEffectStaysNotAppliedAndRunsAgain) {
    TempDir dir;
    auto path = dir / "daemon-effects.log";
    auto j = open_ok(path);
    ASSERT_TRUE(j);
    int runs = 0;
    auto failing = [&]() -> Status<ioerr::IoError> {
        ++runs;
        return err(ioerr::make(ioerr::Kind::TimedOut, "dial timed out"));
    };
    auto r = j->run_once(0, 5, EffectKind::NetDial, failing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "dial timed out") << "the effect's own error is returned";
    EXPECT_FALSE(j->is_applied(0, 5));
    auto retry = j->run_once(0, 5, EffectKind::NetDial, [&]() -> Status<ioerr::IoError> {
        ++runs;
        return Unit{};
    });
    ASSERT_TRUE(retry.ok());
    EXPECT_FALSE(retry.value());
    EXPECT_EQ(runs, 2);
    // The failed attempt leaves its PENDING line with nothing to close it, and the retry writes a
    // full pair of its own. Only a success adds DONE, so a reload after the failure alone would
    // find the key pending.
    EXPECT_EQ(read_file(path), "PENDING 0 5 net-dial\nPENDING 0 5 net-dial\nDONE 0 5\n");
}

// A line that is not text may be a damaged DONE record: skipping it would let its operation
// run again unnoticed, so the journal does not open until someone has looked at the file.
TEST(EffectJournal, LineThatIsNotTextRefusesTheOpen) {
    struct Row {
        const char* what;
        std::string file;
        // Counted from 1, and part of the expected error message.
        int line;
    };
    const Row rows[] = {
        {"a damaged DONE record", "DONE 1 1\nDONE 1 2 \xff\xfe\nDONE 5 6\n", 2},
        {"a cut character", "\xc3\n", 1},
        {"after an overlong line", "DONE 1 1 " + std::string(5000, 'x') + "\nPENDING 1 \x80 spool\n", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        auto path = dir / "daemon-effects.log";
        write_file(path, row.file);
        const std::string expected =
            "effects journal " + path.string() + ": line " + std::to_string(row.line) + " is not valid UTF-8";
        auto loaded = effect::load(path);
        ASSERT_FALSE(loaded.ok()) << "a line that is not UTF-8 must fail the load";
        EXPECT_EQ(loaded.error().kind, ioerr::Kind::InvalidData);
        EXPECT_EQ(loaded.error().message, expected);
        auto j = EffectJournal::open(path);
        ASSERT_FALSE(j.ok()) << "a line that is not UTF-8 must fail the open";
        EXPECT_EQ(j.error().message, expected);
        EXPECT_EQ(read_file(path), row.file) << "a refused journal is left as it was";
    }
}

// Input op ids are not durable: they must never use up the durable operations' room, and
// they are remembered in a window of their own.
TEST(EffectJournal, InputKeysHaveAWindowOfTheirOwn) {
    TempDir dir;
    // The first limit is the durable window, here two keys, and the second is the input window,
    // here three keys for each scope.
    auto j = EffectJournal::open(dir / "daemon-effects.log", effect::JournalLimits{2, 3}).value();
    std::atomic<int> runs{0};
    // These two operations fill the durable window, so the input that follows meets it with no
    // room left.
    ASSERT_FALSE(j->run_once(0, 1, EffectKind::NetDial, counting(runs)).value());
    ASSERT_FALSE(j->run_once(0, 2, EffectKind::NetSend, counting(runs)).value());
    // Four keys for a window of three: the fourth pushes out op 1 and leaves 2, 3 and 4.
    for (uint64_t op = 1; op <= 4; ++op) {
        SCOPED_TRACE(op);
        auto r = j->run_once(1, op, EffectKind::Pty, counting(runs));
        ASSERT_TRUE(r.ok()) << "input must go on while the durable window is full: " << r.error().to_string();
        EXPECT_FALSE(r.value());
    }
    EXPECT_EQ(runs.load(), 6);
    EXPECT_FALSE(j->is_applied(1, 1)) << "the oldest input key is forgotten first";
    for (uint64_t op = 2; op <= 4; ++op) EXPECT_TRUE(j->is_applied(1, op));
    EXPECT_TRUE(j->is_applied(0, 1)) << "input must never push a durable key out";
    EXPECT_TRUE(j->is_applied(0, 2));
    // Two durable keys and the three input keys still remembered.
    EXPECT_EQ(j->applied_count(), 5u);
    // Op 4 is still in the window, so it is answered without a run; op 1 was pushed out, so it
    // runs and takes the count from 6 to 7.
    EXPECT_TRUE(j->run_once(1, 4, EffectKind::Pty, counting(runs)).value());
    EXPECT_FALSE(j->run_once(1, 1, EffectKind::Pty, counting(runs)).value()) << "a forgotten key runs again";
    EXPECT_EQ(runs.load(), 7);
    // None of the input left a line in the file, neither the first runs nor the repeated one.
    EXPECT_EQ(read_file(dir / "daemon-effects.log"), "PENDING 0 1 net-dial\nDONE 0 1\nPENDING 0 2 net-send\nDONE 0 2\n");
}

// Each scope (session) keeps the newest input keys of its own: no amount of input to one
// makes another's keys forgotten. A scope's keys go when it is forgotten, and only its own.
TEST(EffectJournal, EachScopeKeepsItsOwnInputKeysUntilItIsForgotten) {
    TempDir dir;
    auto j = EffectJournal::open(dir / "daemon-effects.log", effect::JournalLimits{4, 3}).value();
    std::atomic<int> runs{0};
    ASSERT_FALSE(j->run_once(0, 1, EffectKind::NetDial, counting(runs)).value());
    ASSERT_FALSE(j->run_once(1, 7, EffectKind::Pty, counting(runs)).value());
    // With a window of three, scope 2 ends up holding 98, 99 and 100. If the window were shared
    // between scopes, key 7 of scope 1 would be gone long before the end.
    for (uint64_t op = 1; op <= 100; ++op) ASSERT_FALSE(j->run_once(2, op, EffectKind::Pty, counting(runs)).value());
    EXPECT_TRUE(j->is_applied(1, 7)) << "input to another session pushed this session's key out";
    EXPECT_TRUE(j->run_once(1, 7, EffectKind::Pty, counting(runs)).value());
    EXPECT_FALSE(j->is_applied(2, 97)) << "a session keeps only its newest keys";
    for (uint64_t op = 98; op <= 100; ++op) EXPECT_TRUE(j->is_applied(2, op));
    // One durable key, one input key of scope 1 and three of scope 2.
    EXPECT_EQ(j->applied_count(), 1u + 1u + 3u);

    j->forget_scope(2);
    EXPECT_FALSE(j->is_applied(2, 100));
    EXPECT_TRUE(j->is_applied(1, 7));
    EXPECT_TRUE(j->is_applied(0, 1)) << "durable keys are no session's";
    EXPECT_EQ(j->applied_count(), 2u);
    // Shrinking the window takes effect on keys already held, not just on later ones: at zero the
    // last input key goes at once and the durable key alone is left.
    j->set_input_window(0);
    EXPECT_FALSE(j->is_applied(1, 7));
    EXPECT_EQ(j->applied_count(), 1u);
    // One durable run, one for scope 1 and 100 for scope 2; the repeated call for key 7 of scope 1
    // added none.
    EXPECT_EQ(runs.load(), 102);
}

// The journal remembers the newest durable keys of its window, and no new operation is ever
// refused for the room: the oldest key is forgotten instead, in memory and, at the next open,
// in the file.
TEST(EffectJournal, DurableKeysBeyondTheWindowAreForgottenOldestFirst) {
    const effect::JournalLimits two{2, 8};
    TempDir dir;
    auto path = dir / "daemon-effects.log";
    std::atomic<int> runs{0};
    {
        auto j = EffectJournal::open(path, two).value();
        for (uint64_t op = 1; op <= 3; ++op) {
            SCOPED_TRACE(op);
            auto r = j->run_once(0, op, EffectKind::NetSend, counting(runs));
            ASSERT_TRUE(r.ok()) << "a full window must not refuse new operations: " << r.error().to_string();
            EXPECT_FALSE(r.value());
        }
        EXPECT_FALSE(j->is_applied(0, 1));
        EXPECT_TRUE(j->is_applied(0, 2));
        EXPECT_TRUE(j->is_applied(0, 3));
        // Op 1 comes back as the newest key and pushes out op 2, so the window now holds 3 and
        // then 1. The reopen below relies on that order.
        EXPECT_FALSE(j->run_once(0, 1, EffectKind::NetSend, counting(runs)).value()) << "a forgotten key runs again";
        EXPECT_EQ(runs.load(), 4);
        EXPECT_EQ(j->applied_count(), 2u);
    }
    // Four DONE records for a window of two: the open keeps the newest two, oldest first.
    auto j = EffectJournal::open(path, two).value();
    // The DONE records were written in the order 1, 2, 3, 1. Op 1 counts at its last record, so
    // the newest two keys are 3 and 1, and 2 is dropped. The PENDING lines go too, since their
    // operations are settled.
    EXPECT_EQ(read_file(path), "DONE 0 3\nDONE 0 1\n");
    EXPECT_TRUE(j->is_applied(0, 3));
    EXPECT_TRUE(j->is_applied(0, 1));
    EXPECT_FALSE(j->is_applied(0, 2));
    ASSERT_FALSE(j->run_once(0, 4, EffectKind::NetSend, counting(runs)).value());
    EXPECT_EQ(read_file(path), "DONE 0 3\nDONE 0 1\nPENDING 0 4 net-send\nDONE 0 4\n")
        << "records go on into the compacted file";
    j.reset();

    struct Row {
        const char* what;
        std::string file;
        std::string compacted;  // the file after an open with a window of two
    };
    // The first row holds two keys and stays as it is, its open PENDING line included. In the
    // second, key 1 1 moves behind 2 2 because of its later record, so 2 2 is the oldest and goes.
    // The third has a single whole DONE record and is rewritten all the same, so the number of
    // DONE records alone does not decide it; its cut tail vanishes instead of being marked as
    // torn.
    const Row rows[] = {
        {"within the window: untouched", "PENDING 0 1 spool\nDONE 0 1\nPENDING 0 2 spool\n", "PENDING 0 1 spool\nDONE 0 1\nPENDING 0 2 spool\n"},
        {"a key done twice counts at its newer record", "DONE 1 1\nDONE 2 2\nDONE 1 1\nDONE 3 3\n", "DONE 1 1\nDONE 3 3\n"},
        {"failed operations and damage go", "PENDING 0 1 net-dial\nPENDING 0 2 net-dial\nx\nDONE 5 5\nPENDING 0 3 net-dial\nDONE 3", "DONE 5 5\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir d;
        write_file(d / "daemon-effects.log", row.file);
        // No operation is run here, so any change to the file comes from the open itself.
        ASSERT_TRUE(EffectJournal::open(d / "daemon-effects.log", two).ok());
        EXPECT_EQ(read_file(d / "daemon-effects.log"), row.compacted);
    }
}

// The data home holds the journal and the identity files: its folders are private whatever
// the umask, and the journal is never written through a symbolic link planted at its path.
TEST(EffectJournal, OpenMakesPrivateFoldersAndRefusesASymbolicLink) {
    TempDir dir;
    // With the mask at zero the system takes no permission bits away, so private modes can come
    // only from what the journal asks for. The mask belongs to the whole process, so it is put
    // back before the first ASSERT, which could otherwise leave the test early with it still
    // cleared.
    const mode_t old_mask = ::umask(0);
    auto j = EffectJournal::open(dir / "home" / "sub" / "daemon-effects.log");
    ::umask(old_mask);
    ASSERT_TRUE(j.ok()) << j.error().to_string();
    for (const char* folder : {"home", "home/sub"}) {
        SCOPED_TRACE(folder);
        struct stat st {};
        ASSERT_EQ(::stat((dir / folder).c_str(), &st), 0);
        // 07777 drops the file type bits but keeps the set-id and sticky bits, so none of those
        // may be set either.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << "a folder the journal creates must be private";
    }
    struct stat fst {};
    ASSERT_EQ(::stat((dir / "home" / "sub" / "daemon-effects.log").c_str(), &fst), 0);
    EXPECT_EQ(fst.st_mode & 07777, 0600u);

    // The link's target is a well-formed journal, so the refusals below can be due only to the
    // link.
    write_file(dir / "elsewhere.log", "DONE 1 1\n");
    std::filesystem::create_symlink(dir / "elsewhere.log", dir / "daemon-effects.log");
    EXPECT_FALSE(effect::load(dir / "daemon-effects.log").ok()) << "the loader must not follow a symbolic link";
    auto refused = EffectJournal::open(dir / "daemon-effects.log");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "effects journal is a symbolic link: " + (dir / "daemon-effects.log").string());
    EXPECT_EQ(read_file(dir / "elsewhere.log"), "DONE 1 1\n");
}

// The DONE records of the data home's journal decide which operations are skipped as
// applied: in a data home that someone else can write in, they may be theirs. A journal
// kept to the user's folders refuses such a home before reading or writing anything there;
// a path a caller names is the caller's to vouch for.
TEST(EffectJournal, AJournalKeptToTheUsersFoldersRefusesAHomeOthersCanChange) {
    using effect::JournalFolder;
    struct Row {
        const char* what;
        std::function<void(const std::filesystem::path& home, const TempDir& dir)> make;  // the home, if any
        JournalFolder folder;
        // Otherwise the reason that must end the error message, compared in full.
        const char* why;  // null: the journal opens
        bool needs_root = false;
    };
    // The mode is set with chmod after the folder is made, because the mode given at creation
    // would be cut down by the umask.
    auto with_mode = [](mode_t mode) {
        return [mode](const std::filesystem::path& home, const TempDir&) {
            std::filesystem::create_directory(home);
            ::chmod(home.c_str(), mode);
        };
    };
    // Under UsersAlone write permission decides, not read: 0755 passes, 0770 fails on the group's
    // write bit and 0757 on the others' one. The last row has the same 0770 folder opened with
    // AsGiven, which skips that check.
    const Row rows[] = {
        {"private home", with_mode(0700), JournalFolder::UsersAlone, nullptr},
        {"home others may read", with_mode(0755), JournalFolder::UsersAlone, nullptr},
        {"missing home is made", [](const auto&, const auto&) {}, JournalFolder::UsersAlone, nullptr},
        {"group-writable home", with_mode(0770), JournalFolder::UsersAlone,
         "its mode 0770 lets group or others write in it"},
        {"others-writable home", with_mode(0757), JournalFolder::UsersAlone,
         "its mode 0757 lets group or others write in it"},
        {"home is a symbolic link",
         [](const std::filesystem::path& home, const TempDir& dir) {
             // The target is private itself, so the link is the one thing left to refuse.
             std::filesystem::create_directory(dir / "elsewhere");
             ::chmod((dir / "elsewhere").c_str(), 0700);
             std::filesystem::create_directory_symlink(dir / "elsewhere", home);
         },
         JournalFolder::UsersAlone, "it is a symbolic link"},
        {"home of another user",
         [](const std::filesystem::path& home, const TempDir&) {
             // Mode 0700 passes the permission check, which leaves the owner as the only reason to
             // refuse.
             std::filesystem::create_directory(home);
             ::chmod(home.c_str(), 0700);
             ASSERT_EQ(::chown(home.c_str(), 4242, 4242), 0);
         },
         JournalFolder::UsersAlone, "it is owned by uid 4242, not by this user (uid 0)", true},
        {"group-writable folder the caller names", with_mode(0770), JournalFolder::AsGiven, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
        TempDir dir;
        const auto home = dir / "home";
        const auto path = home / "daemon-effects.log";
        row.make(home, dir);
        // Taken before the open, which creates a missing home. exists follows links, so a home
        // that is a link to a real folder counts as planted and gets a journal file as well.
        const bool planted = std::filesystem::exists(home);
        if (planted) write_file(path, "PENDING 3 9 net-dial\nDONE 3 9\n");
        auto j = EffectJournal::open(path, {}, row.folder);
        if (row.why) {
            ASSERT_FALSE(j.ok()) << "a journal in a folder someone else can change was opened";
            EXPECT_EQ(j.error().kind, ioerr::Kind::PermissionDenied);
            EXPECT_EQ(j.error().message, "store folder " + home.string() + " is not safe to write in: " + row.why);
            EXPECT_EQ(read_file(path), "PENDING 3 9 net-dial\nDONE 3 9\n") << "nothing is written there";
            continue;
        }
        ASSERT_TRUE(j.ok()) << j.error().to_string();
        // A planted journal must have been read, so its key is applied; a home that was just made
        // starts with no keys.
        EXPECT_EQ(j.value()->is_applied(3, 9), planted);
        if (!planted) {
            EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "the journal file is made";
        }
    }
}

// A record cut short by a crash must neither count at the next load nor swallow the record
// appended after it.
TEST(EffectJournal, TornTailIsClosedBeforeTheNextRecord) {
    TempDir dir;
    auto path = dir / "daemon-effects.log";
    write_file(path, "DONE 1 1\nDONE 3 9");  // the cut end of "DONE 3 95"
    std::atomic<int> runs{0};
    {
        auto j = open_ok(path);
        ASSERT_TRUE(j);
        EXPECT_FALSE(j->is_applied(3, 9));
        ASSERT_TRUE(j->run_once(5, 5, EffectKind::Spool, counting(runs)).ok());
        ASSERT_TRUE(j->run_once(6, 6, EffectKind::Spool, counting(runs)).ok());
    }
    // The cut line is closed with "#torn" and a line feed before the first new record, and only
    // once, so the second operation adds no marker. Without it the file would read "DONE 3
    // 9PENDING 5 5 spool" and lose that record. The marker also keeps the cut line from passing
    // for a whole one, since "9#torn" is not a number.
    EXPECT_EQ(read_file(path), "DONE 1 1\nDONE 3 9#torn\nPENDING 5 5 spool\nDONE 5 5\nPENDING 6 6 spool\nDONE 6 6\n");
    auto j = open_ok(path);
    ASSERT_TRUE(j);
    EXPECT_FALSE(j->is_applied(3, 9)) << "a cut record must never count as applied";
    EXPECT_TRUE(j->is_applied(1, 1));
    EXPECT_TRUE(j->is_applied(5, 5));
    EXPECT_TRUE(j->is_applied(6, 6));
}

// Two overlapping calls for one key: the second waits for the first and does not run the
// effect again; calls for other keys are not held up meanwhile.
TEST(EffectJournal, OverlappingCallsWithOneKeyRunTheEffectOnce) {
    // Both outcomes of the first call matter, because the waiting call must then do opposite
    // things: take over a success, or run its own effect after a failure.
    for (bool first_fails : {false, true}) {
        SCOPED_TRACE(first_fails ? "first call fails" : "first call succeeds");
        TempDir dir;
        auto j = open_ok(dir / "daemon-effects.log");
        ASSERT_TRUE(j);
        std::atomic<int> runs{0};
        // started tells the test that the first effect is running, and release lets that effect
        // finish. Together they fix the overlap without relying on sleeps.
        std::promise<void> started, release;
        auto released = release.get_future().share();
        auto first = std::async(std::launch::async, [&] {
            return j->run_once(0, 77, EffectKind::NetDial, [&]() -> Status<ioerr::IoError> {
                ++runs;
                started.set_value();
                // The wait has a limit because the future of std::async blocks in its destructor
                // until its thread ends. Were an ASSERT to leave the test before release is set,
                // an endless wait here would hang the whole run.
                if (released.wait_for(scaled(std::chrono::seconds(10))) != std::future_status::ready)
                    return err(ioerr::make(ioerr::Kind::TimedOut, "test never released the first effect"));
                if (first_fails) return err(ioerr::make(ioerr::Kind::Other, "first failed"));
                return Unit{};
            });
        });
        // The second call may start only once the first is inside its effect; otherwise either of
        // them could be the one that runs first.
        ASSERT_EQ(started.get_future().wait_for(scaled(std::chrono::seconds(10))), std::future_status::ready);

        std::atomic<bool> second_ran{false};
        auto second = std::async(std::launch::async, [&] {
            return j->run_once(0, 77, EffectKind::NetDial, [&]() -> Status<ioerr::IoError> {
                ++runs;
                second_ran = true;
                return Unit{};
            });
        });
        // Another key goes through while the first effect is still running.
        std::atomic<int> other{0};
        // Made on the test's own thread while key 77 is busy: if the journal held one lock for the
        // length of an effect, this call would be stuck behind the first one.
        auto unrelated = j->run_once(0, 78, EffectKind::NetDial, counting(other));
        ASSERT_TRUE(unrelated.ok());
        EXPECT_EQ(other.load(), 1);
        // A timeout is the wanted result, so a slow machine cannot make this check fail. The count
        // of runs after both calls end settles the matter.
        EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
            << "the second call must wait while the first runs the effect";
        EXPECT_FALSE(second_ran.load());

        release.set_value();
        ASSERT_EQ(first.wait_for(scaled(std::chrono::seconds(10))), std::future_status::ready);
        ASSERT_EQ(second.wait_for(scaled(std::chrono::seconds(10))), std::future_status::ready);
        auto r1 = first.get();
        auto r2 = second.get();
        EXPECT_EQ(r1.ok(), !first_fails);
        ASSERT_TRUE(r2.ok());
        // After a failure both effects have run, giving 2 runs and the answer false. After a
        // success only the first has run, giving 1 and true. Either way the key ends up applied.
        if (first_fails) {
            EXPECT_FALSE(r2.value()) << "after a failed first call the second applies the operation";
            EXPECT_EQ(runs.load(), 2);
        } else {
            EXPECT_TRUE(r2.value()) << "the second call sees the first one's success";
            EXPECT_EQ(runs.load(), 1) << "an overlapping call must not run the effect a second time";
        }
        EXPECT_TRUE(j->is_applied(0, 77));
    }
}

}  // namespace
