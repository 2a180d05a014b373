/*
 * Tests a journal that makes an operation, named by a scope and an id, take effect once. A durable
 * operation writes a PENDING line before its DONE line, and a later open reads those lines back to
 * decide what counts as applied. The table-driven tests feed whole and damaged files to the loader
 * and run each listed kind across a reopen. The others cover failed effects, the bound on
 * operations, a record cut short, and two threads calling with one key.
 */
#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/effect.hpp"
#include "daemon/support/effect_scratch.hpp"

namespace {

using effect::EffectJournal;
using effect::EffectKind;
using effect::Key;
using effect_scratch::read_file;
using effect_scratch::scaled;
using effect_scratch::TempDir;
using effect_scratch::write_file;

// Opens a journal for a test. ASSERT macros cannot be used in a function that returns a value, so
// a failure is recorded here and null is returned; the caller's ASSERT_TRUE on the pointer then
// ends the test.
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
    // The counter is captured by reference, so it must outlive the returned effect.
    return [&runs]() -> Status<ioerr::IoError> {
        ++runs;
        return Unit{};
    };
}

// One journal file and what the loader must make of it. A key with a DONE line belongs in done
// alone, whatever PENDING lines stand before or after it; a key with only a PENDING line belongs
// in pending.
struct ParseCase {
    const char* name;
    // Held as a std::string because some rows contain NUL bytes, which would end a C string early.
    std::string file;
    std::set<Key> done;
    std::set<Key> pending;
};

// Rows with both sets empty show lines that are skipped without an error. The row names become
// test names, so they may hold only letters, digits and underscores and must differ from each
// other.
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
    {"not_utf8_line_skipped", "DONE 1 2 \xff\xfe\nDONE 5 6\n", {{5, 6}}, {}},
    {"overlong_line_skipped", "DONE 1 1 " + std::string(5000, 'x') + "\nDONE 7 7\n", {{7, 7}}, {}},
    {"nul_bytes_line", std::string("DONE 1 1\0\0\n", 11) + "DONE 2 2\n", {{2, 2}}, {}},
    {"torn_marker_line_skipped", "DONE 3 9#torn\nDONE 3 9 #torn\nDONE 4 4\n", {{4, 4}}, {}},
    // A last line without its line feed is a record cut short: "DONE 3 9" may be "DONE 3 95".
    {"torn_last_done", "DONE 1 1\nDONE 3 9", {{1, 1}}, {}},
    {"torn_last_pending", "PENDING 2 2 spool\nPENDING 3 9 net-se", {}, {{2, 2}}},
    // Records straddle the loader's reads (lines of 17 bytes across 64 KiB reads).
    {"records_across_reads", [] {
         // One key is announced 5000 times and finished once at the end, so it must leave pending
         // and appear in done a single time.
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
    auto loaded = effect::load(path);
    // The error text is streamed only when the assertion fails, so error() is not asked of a good
    // result.
    ASSERT_TRUE(loaded.ok()) << "a damaged line must never fail the load: " << loaded.error().to_string();
    EXPECT_EQ(loaded.value().done, c.done);
    EXPECT_EQ(loaded.value().pending, c.pending);

    // The journal answers from the same sets, and a damaged file never stops it opening.
    auto j = open_ok(path);
    ASSERT_TRUE(j);
    // Only done keys count: for "PENDING 3 9 net-dial" alone the count is 0 and the key answers as
    // not applied, so its effect may run again.
    EXPECT_EQ(j->applied_count(), c.done.size());
    for (const auto& k : c.done) EXPECT_TRUE(j->is_applied(k.scope, k.op_id));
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

    // A plain file stands where a folder is needed, so the parent folder cannot be created.
    write_file(dir / "plain", "x");
    auto bad = EffectJournal::open(dir / "plain" / "daemon-effects.log");
    EXPECT_FALSE(bad.ok()) << "a parent that is a file must fail the open";
    // Only a plain file is a journal: a folder or a device would never load (or never end).
    for (const char* p : {"/dev/zero", "/tmp"}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(EffectJournal::open(p).ok());
    }
}

// Durable means that the kind writes its records to the file, and so is still known after a
// reopen.
struct KindCase {
    EffectKind kind;
    bool durable;
};

class JournalKinds : public ::testing::TestWithParam<KindCase> {};

// run_once gives false when this call applied the operation and true when it was applied before.
// Key 7/42 is run twice in one journal and once more after a reopen. A durable kind ends with one
// run, because the reopened journal finds its DONE line; pty ends with two, because nothing was
// written for it.
TEST_P(JournalKinds, ExactlyOnceWithinOneJournalAndAcrossReloadOnlyWhenDurable) {
    const auto [kind, durable] = GetParam();
    TempDir dir;
    auto path = dir / "daemon-effects.log";
    std::atomic<int> runs{0};
    {
        // The inner scope lets go of the first journal before the file is read and opened again,
        // so the second one can know only what the file holds.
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
    // A single PENDING and DONE pair is expected although run_once was called twice: the repeated
    // call writes nothing. For pty the file exists but stays empty.
    const std::string expected =
        durable ? "PENDING 7 42 " + std::string(effect::kind_name(kind)) + "\nDONE 7 42\n" : "";
    EXPECT_EQ(read_file(path), expected);

    auto reopened = open_ok(path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->is_applied(7, 42), durable);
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
                             // Test names may not contain a dash, so net-dial becomes net_dial.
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
    // One key came from the file (3/9) and one was applied just now (1/1), which makes 2.
    EXPECT_EQ(j->applied_count(), 2u);
}

// An effect that fails leaves its PENDING line without a DONE, and its key stays open for another
// try. The retry therefore reports false, meaning it applied the operation itself.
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
    // Each attempt writes its own PENDING line, so the failed try and the retry leave two,
    // followed by one DONE.
    EXPECT_EQ(read_file(path), "PENDING 0 5 net-dial\nPENDING 0 5 net-dial\nDONE 0 5\n");
}

TEST(EffectJournal, NewOperationsBeyondTheBoundAreRefusedButKnownOnesStillAnswer) {
    TempDir dir;
    auto path = dir / "daemon-effects.log";
    auto j = open_ok(path);
    ASSERT_TRUE(j);
    // With a bound of 2, the pty key 1/1 and the net-send key 1/2 fill the journal. Pty counts
    // towards the bound although it is never written to the file.
    j->set_max_operations(2);
    std::atomic<int> runs{0};
    ASSERT_TRUE(j->run_once(1, 1, EffectKind::Pty, counting(runs)).ok());
    ASSERT_TRUE(j->run_once(1, 2, EffectKind::NetSend, counting(runs)).ok());
    auto full = j->run_once(1, 3, EffectKind::Pty, counting(runs));
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().message, "effect journal full: 2 operations recorded");
    EXPECT_EQ(runs.load(), 2) << "a refused operation must not run";
    auto again = j->run_once(1, 1, EffectKind::Pty, counting(runs));
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again.value()) << "a known operation still answers as applied at the bound";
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
        // The cut record is ignored as soon as the file is opened, before anything is appended.
        EXPECT_FALSE(j->is_applied(3, 9));
        ASSERT_TRUE(j->run_once(5, 5, EffectKind::Spool, counting(runs)).ok());
        ASSERT_TRUE(j->run_once(6, 6, EffectKind::Spool, counting(runs)).ok());
    }
    // The marker and a line feed close the cut line, so PENDING 5 5 starts on a line of its own.
    // Without them the file would read "DONE 3 9PENDING 5 5 spool" and that record would be lost.
    // Two operations are run to show that the marker is written once and not before each record.
    EXPECT_EQ(read_file(path), "DONE 1 1\nDONE 3 9#torn\nPENDING 5 5 spool\nDONE 5 5\nPENDING 6 6 spool\nDONE 6 6\n");
    // This second open reads the closed line back: "9#torn" is not a number, so the line is
    // skipped and the records after it still count.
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
    // Both outcomes matter to the waiting call: after a success it must not run its effect, after
    // a failure it must.
    for (bool first_fails : {false, true}) {
        SCOPED_TRACE(first_fails ? "first call fails" : "first call succeeds");
        TempDir dir;
        auto j = open_ok(dir / "daemon-effects.log");
        ASSERT_TRUE(j);
        std::atomic<int> runs{0};
        // started tells the test that the first effect is running, and release lets that effect
        // finish. Both are declared before the futures from std::async, whose destructors wait for
        // their threads, so the threads never outlive what they use.
        std::promise<void> started, release;
        auto released = release.get_future().share();
        auto first = std::async(std::launch::async, [&] {
            return j->run_once(0, 77, EffectKind::NetDial, [&]() -> Status<ioerr::IoError> {
                ++runs;
                started.set_value();
                // The wait has a limit because a failed assertion below would leave the test
                // without releasing the effect, and the destructor of first would then block for
                // good.
                if (released.wait_for(scaled(std::chrono::seconds(10))) != std::future_status::ready)
                    return err(ioerr::make(ioerr::Kind::TimedOut, "test never released the first effect"));
                if (first_fails) return err(ioerr::make(ioerr::Kind::Other, "first failed"));
                return Unit{};
            });
        });
        // The second call may start only once the first is inside its effect; otherwise the second
        // could be the one that gets the key.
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
        // Runs on the test's own thread while 0/77 is still held. If one lock covered the effects
        // of all keys, this call would wait for a release that comes only further down.
        auto unrelated = j->run_once(0, 78, EffectKind::NetDial, counting(other));
        ASSERT_TRUE(unrelated.ok());
        EXPECT_EQ(other.load(), 1);
        EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
            << "the second call must wait while the first runs the effect";
        EXPECT_FALSE(second_ran.load());

        // From here the first effect ends with success or with its error, and that lets the second
        // call go on.
        release.set_value();
        ASSERT_EQ(first.wait_for(scaled(std::chrono::seconds(10))), std::future_status::ready);
        ASSERT_EQ(second.wait_for(scaled(std::chrono::seconds(10))), std::future_status::ready);
        auto r1 = first.get();
        auto r2 = second.get();
        EXPECT_EQ(r1.ok(), !first_fails);
        ASSERT_TRUE(r2.ok());
        if (first_fails) {
            EXPECT_FALSE(r2.value()) << "after a failed first call the second applies the operation";
            // The failed run and the second call's own run make 2; in the other case the first run
            // is the only one.
            EXPECT_EQ(runs.load(), 2);
        } else {
            EXPECT_TRUE(r2.value()) << "the second call sees the first one's success";
            EXPECT_EQ(runs.load(), 1) << "an overlapping call must not run the effect a second time";
        }
        // The key ends up applied in both cases, by the first call or by the second.
        EXPECT_TRUE(j->is_applied(0, 77));
    }
}

}  // namespace
