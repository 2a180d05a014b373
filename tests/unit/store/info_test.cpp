/*
 * Tests the info record kept as info.json in a session's folder: which texts parse, how an update
 * rewrites the record, and what happens when an update cannot go ahead. An update takes
 * .info.lock, reads the record, changes it and saves it through info.json.tmp, which has a lock of
 * its own. The locking tests hold or replace those files and check that the updater fails within a
 * bound and leaves the record alone. Calls that might block run through a helper that can free
 * them, so a regression fails the test instead of hanging it.
 */
#include <future>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/info.hpp"
#include "support/store_support.hpp"

namespace {

using namespace std::chrono_literals;
using storetest::ScratchDir;
using storetest::slurp;
using storetest::spit;

// Left without its closing brace so that a tail of further keys can be appended; the helper below
// adds the brace. A tail has to begin with a comma.
constexpr const char* kBase = R"({"id":"i","started":"s","pid":7,"session_id":"x","state":"run")";

std::string rec(const std::string& tail) { return std::string(kBase) + tail + "}"; }

// Each unreadable row breaks one rule of the format, so a failure points to the rule that was
// lost.
TEST(InfoRecord, ReadsOnlyWellFormedRecords) {
    struct Row {
        const char* what;
        std::string text;
        bool readable;
    };
    // A pid may be a number or a text, but a number must be written as a plain integer that fits
    // 32 bits: 7.0 and 7e0 are refused despite their whole value. Unknown keys are tolerated and
    // repeated known ones are not. The array form goes by position and needs at least nine values,
    // with nulls allowed for optional ones; those after the ninth may be left off.
    const Row rows[] = {
        {"minimal", rec(""), true},
        {"white space around and inside", " \n{ \"id\" : \"i\", \"started\":\"s\",\"pid\":\"7\",\"session_id\":\"x\",\"state\":\"r\"}\n", true},
        {"largest numeric pid", R"({"id":"i","started":"s","pid":4294967295,"session_id":"x","state":"r"})", true},
        {"pid above 32 bits", R"({"id":"i","started":"s","pid":4294967296,"session_id":"x","state":"r"})", false},
        {"negative pid", R"({"id":"i","started":"s","pid":-1,"session_id":"x","state":"r"})", false},
        {"fractional pid", R"({"id":"i","started":"s","pid":7.0,"session_id":"x","state":"r"})", false},
        {"exponent pid", R"({"id":"i","started":"s","pid":7e0,"session_id":"x","state":"r"})", false},
        {"boolean pid", R"({"id":"i","started":"s","pid":true,"session_id":"x","state":"r"})", false},
        {"null pid", R"({"id":"i","started":"s","pid":null,"session_id":"x","state":"r"})", false},
        {"missing state", R"({"id":"i","started":"s","pid":7,"session_id":"x"})", false},
        {"id twice", rec(R"(,"id":"j")"), false},
        {"byte-order mark", "\xEF\xBB\xBF" + rec(""), false},
        {"second value after the record", rec("") + " {}", false},
        {"not UTF-8", rec(R"(,"cwd":")" "\xff\"" ), false},
        {"wrong type", rec(R"(,"controllable":"yes")"), false},
        {"viewer count above 32 bits", rec(R"(,"viewer_count":4294967296)"), false},
        {"unknown keys, also inside psyche_host_error",
         rec(R"(,"zz":[1],"psyche_host_error":{"reason":"r","ts":"t","attempts":2,"q":0})"), true},
        {"psyche_host_error missing attempts", rec(R"(,"psyche_host_error":{"reason":"r","ts":"t"})"), false},
        {"array of the first nine values", R"(["i","s",7,"x","r",null,null,null,null])", true},
        {"array cut after a later value", R"(["i","s","7","x","r",1,"/",null,5,"me",3])", true},
        {"array of eight values", R"(["i","s",7,"x","r",null,null,null])", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = info::parse_info(row.text);
        EXPECT_EQ(r.ok(), row.readable) << (r.ok() ? "" : r.error());
    }
    // The first "7" in the base text is the pid, so this swaps the number for a quoted one. Both
    // calls build the same string, which makes the position found in one valid in the other.
    auto text_pid = info::parse_info(rec("").replace(rec("").find("7"), 1, "\"1234\""));
    ASSERT_TRUE(text_pid.ok());
    EXPECT_EQ(text_pid->pid, info::PidValue::Text("1234"));
    // The pid must come back out in the form it was read in, here with its quotes, rather than
    // being turned into a number.
    EXPECT_NE(info::info_to_text(*text_pid).find(R"("pid":"1234")"), std::string::npos);
    // In the array form the viewer count is the eleventh value.
    EXPECT_EQ(info::parse_info(R"(["i","s",7,"x","r",1,"/",null,5,"me",3])")->viewer_count, 3u);
}

// Each update rewrites the whole record compactly, in field order, without unknown or null
// keys, and keeps what others wrote (a zero count, a false flag) until this system changes it.
TEST(InfoRecord, UpdatesRewriteTheRecordInFieldOrder) {
    // The keys are out of order and include an unknown one, a null, a zero count, false flags and
    // a pid with leading zeros. The zeros would be lost if the text pid were ever converted to a
    // number.
    const std::string original = R"({"state":"run","zz":1,"session_id":"x","cwd":null,"viewer_count":0,)"
                                 R"("controllable":false,"input_backpressure":false,"pid":"0042","started":"s","id":"i"})";
    struct Row {
        const char* what;
        std::function<Status<info::IoError>(const info::Path&)> op;
        std::string expected;
    };
    const std::string head = R"({"id":"i","started":"s","pid":"0042","session_id":"x","state":"run")";
    // Setting a count of 0 or a flag of false removes the key, yet a 0 or false already stored
    // survives updates to other fields. So the "driven by" rows keep "viewer_count":0 while the
    // "viewer count 0" row drops it.
    const Row rows[] = {
        {"viewer count 3", [](auto& d) { return info::set_viewer_count(d, 3); },
         head + R"(,"viewer_count":3,"controllable":false,"input_backpressure":false})"},
        {"viewer count 0 clears it", [](auto& d) { return info::set_viewer_count(d, 0); },
         head + R"(,"controllable":false,"input_backpressure":false})"},
        {"driven by", [](auto& d) { return info::set_driven_by(d, "brain-1"); },
         head + R"(,"driven_by":"brain-1","viewer_count":0,"controllable":false,"input_backpressure":false})"},
        {"driven by none", [](auto& d) { return info::set_driven_by(d, std::nullopt); },
         head + R"(,"viewer_count":0,"controllable":false,"input_backpressure":false})"},
        {"back-pressure on", [](auto& d) { return info::set_input_backpressure(d, true); },
         head + R"(,"viewer_count":0,"controllable":false,"input_backpressure":true})"},
        {"back-pressure off clears even a stored false", [](auto& d) { return info::set_input_backpressure(d, false); },
         head + R"(,"viewer_count":0,"controllable":false})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchDir dir;
        spit(dir.path() / "info.json", original);
        auto r = row.op(dir.path());
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(slurp(dir.path() / "info.json"), row.expected);
        // The lock file stays behind after an update, unlike the temporary file, which the save
        // must have moved into place.
        EXPECT_TRUE(std::filesystem::exists(dir.path() / ".info.lock"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "info.json.tmp"));
    }
}

TEST(InfoRecord, UpdateFailuresWriteNothing) {
    ScratchDir dir;
    // The lock file lives in the record's folder, so a missing folder fails the update at once,
    // and the folder must not be created for its sake.
    auto no_folder = info::set_viewer_count(dir.path() / "absent", 1);
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error().kind, ioerr::Kind::NotFound);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));

    auto no_record = info::set_viewer_count(dir.path(), 1);
    ASSERT_FALSE(no_record.ok());
    EXPECT_EQ(no_record.error().kind, ioerr::Kind::NotFound);
    EXPECT_EQ(no_record.error().to_string(), "info.json absent or unreadable");
    // The lock is taken before the record is read, which is why the lock file exists even though
    // there was no record to update.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / ".info.lock"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "info.json"));

    // The pid is one above the 32-bit maximum, so the record cannot be parsed. An update must then
    // leave its bytes untouched, since rewriting would destroy content it could not understand.
    const std::string bad = R"({"id":"i","started":"s","pid":4294967296,"session_id":"x","state":"r"})";
    spit(dir.path() / "info.json", bad);
    EXPECT_FALSE(info::set_driven_by(dir.path(), "b").ok());
    EXPECT_EQ(slurp(dir.path() / "info.json"), bad);
    EXPECT_EQ(info::read_info(dir.path()), std::nullopt);
}

// Without the lock the read-change-writes of two threads would overwrite each other and
// lose increments.
TEST(InfoRecord, UpdatesOfTwoThreadsSerialiseOnTheLock) {
    ScratchDir dir;
    info::InfoJson r;
    r.id = "i";
    r.started = "s";
    r.pid = info::PidValue::Number(1);
    r.session_id = "x";
    r.state = "run";
    ASSERT_TRUE(info::write_info(dir.path(), r).ok());
    // Two threads with 60 increments each must end at exactly 120; one lost update would leave the
    // count lower.
    constexpr int kThreads = 2, kEach = 60;
    std::atomic<int> failures{0};
    storetest::run_workers(
        kThreads,
        [&](int t) {
            for (int i = 0; i < kEach; ++i) {
                // A bound well past the ordinary one: this checks that updates serialise, and
                // on a loaded machine one thread may wait out several of the other's writes.
                auto res = info::update_info(
                    dir.path(),
                    [&](info::InfoJson& rec) {
                        rec.viewer_count = rec.viewer_count.value_or(0) + 1;
                        // Each thread also sets a field of its own, so the final record must hold
                        // both, showing that neither thread wrote back a stale copy over the
                        // other's change.
                        if (t == 0) rec.driven_by = "t0";
                        else rec.input_backpressure = true;
                    },
                    std::chrono::milliseconds(30000));
                if (!res.ok()) ++failures;
            }
        },
        60s);
    EXPECT_EQ(failures.load(), 0);
    auto after = info::read_info(dir.path());
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->viewer_count, static_cast<uint32_t>(kThreads * kEach));
    EXPECT_EQ(after->driven_by, "t0");
    EXPECT_EQ(after->input_backpressure, true);
}

// Fills the five required fields and leaves the optional ones unset, so that a field found later
// must have come from an update.
info::InfoJson minimal_record() {
    info::InfoJson r;
    r.id = "i";
    r.started = "s";
    r.pid = info::PidValue::Number(1);
    r.session_id = "x";
    r.state = "run";
    return r;
}

// Runs `op` on a thread of its own and waits for it at most ten (scaled) seconds. When it
// has not ended by then, `unblock` frees it, the test fails, and the thread is still joined.
Status<info::IoError> bounded(const std::function<Status<info::IoError>()>& op, const std::function<void()>& unblock,
                              const char* what) {
    // The explicit launch policy forces a real thread; a deferred task would run inside get() and
    // the timed wait could not guard it.
    auto f = std::async(std::launch::async, op);
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(10s * storetest::timeout_scale());
    if (f.wait_for(limit) != std::future_status::ready) {
        // A non-fatal failure, so that control goes on to free the operation. A fatal one would
        // return here and leave the future's destructor waiting for a thread that is still
        // blocked.
        ADD_FAILURE() << what;
        unblock();
    }
    // This waits without a limit, so `unblock` has to make the operation return for certain.
    return f.get();
}

// Another process that keeps a lock the update needs (the lock file's, or the temporary
// file's) must not freeze the updater: the update gives up at its bound.
TEST(InfoRecord, LockHeldByAnotherOpenerFailsTheUpdateAtTheBound) {
    // The first file serialises whole updates and the second is locked during the save itself, so
    // the bound has to cover both waits.
    for (const char* locked : {".info.lock", "info.json.tmp"}) {
        SCOPED_TRACE(locked);
        ScratchDir dir;
        ASSERT_TRUE(info::write_info(dir.path(), minimal_record()).ok());
        const std::string before = slurp(dir.path() / "info.json");
        int holder = ::open((dir.path() / locked).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(holder, 0);
        // A flock lock belongs to the opened file, not to the process, so this descriptor shuts
        // out the updater's own open just as another process would.
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);

        const auto start = std::chrono::steady_clock::now();
        // The rescue sets the descriptor to -1 after closing it, so that the later close is
        // skipped and cannot hit a number that has been reused.
        auto r = bounded([&] { return info::set_viewer_count(dir.path(), 2); }, [&] { ::close(holder), holder = -1; },
                         "an update must not wait for ever while another opener holds its lock");
        const auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ioerr::Kind::TimedOut);
        EXPECT_NE(r.error().message.find("waiting for the lock on"), std::string::npos) << r.error().message;
        // Giving up early would also be wrong: the time waited must reach the default bound, and
        // the record must still be as it was.
        EXPECT_GE(waited, atomic::kLockWait) << "the update must try up to its bound";
        EXPECT_EQ(slurp(dir.path() / "info.json"), before);

        // A shorter bound is kept too, and once the holder lets go the update goes through.
        const auto short_start = std::chrono::steady_clock::now();
        auto quick = info::update_info(dir.path(), [](info::InfoJson& rec) { rec.viewer_count = 5; }, 20ms);
        EXPECT_FALSE(quick.ok());
        EXPECT_GE(std::chrono::steady_clock::now() - short_start, 20ms);
        // Closing the one descriptor that holds the lock releases it. The update after it then
        // works without any cleaning up, even with the lock file left in place.
        if (holder >= 0) ::close(holder);
        ASSERT_TRUE(info::set_viewer_count(dir.path(), 2).ok());
        EXPECT_EQ(info::read_info(dir.path())->viewer_count, 2u);
    }
}

// A FIFO planted at the lock path would block an open for writing until someone reads it;
// with a reader it opens, but it is no lock file either.
TEST(InfoRecord, LockPathThatIsNotARegularFileIsRefused) {
    // The two cases fail in different ways. Without a reader, a blocking open for writing would
    // hang; with one, the open can succeed and the file's type has to be checked.
    for (bool with_reader : {false, true}) {
        SCOPED_TRACE(with_reader ? "FIFO with a reader" : "FIFO without a reader");
        ScratchDir dir;
        ASSERT_TRUE(info::write_info(dir.path(), minimal_record()).ok());
        const auto fifo = dir.path() / ".info.lock";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // A non-blocking open of a FIFO for reading returns at once even when there is no writer,
        // so the test itself cannot get stuck here.
        int reader = with_reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        int rescuer = -1;
        // If the update does block, the rescue opens the read end, which lets the waiting open for
        // writing complete and the thread finish.
        auto r = bounded([&] { return info::set_driven_by(dir.path(), "b"); },
                         [&] { rescuer = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); },
                         "opening a FIFO at the lock path must not block the update");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ioerr::Kind::InvalidInput);
        EXPECT_EQ(r.error().message, "lock file is not a regular file: " + fifo.string());
        EXPECT_EQ(info::read_info(dir.path())->driven_by, std::nullopt);
        // Either descriptor may be -1: the first when the case has no reader, the second when no
        // rescue was needed.
        for (int fd : {reader, rescuer})
            if (fd >= 0) ::close(fd);
    }
}

// The record's creator decides who may read it; an update must not widen or narrow that.
TEST(InfoRecord, UpdateKeepsTheModeOfTheRecord) {
    for (mode_t mode : {0600, 0640}) {
        SCOPED_TRACE(mode);
        ScratchDir dir;
        ASSERT_TRUE(info::write_info(dir.path(), minimal_record()).ok());
        // The mode is set with chmod because a mode passed at creation would be narrowed by the
        // process's umask, which could hide the difference between the two cases.
        ASSERT_EQ(::chmod((dir.path() / "info.json").c_str(), mode), 0);
        ASSERT_TRUE(info::set_viewer_count(dir.path(), 1).ok());
        // A record saved through a new file would take on that file's mode unless the old one is
        // carried over, so 0640 must still be 0640 after the update.
        EXPECT_EQ(storetest::mode_of(dir.path() / "info.json"), static_cast<unsigned>(mode));
    }
}

}  // namespace
