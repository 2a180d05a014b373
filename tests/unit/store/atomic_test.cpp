/*
 * Exercises file saves that go through a temporary file and a rename, together with whole-file
 * reads, epoch parsing, private folder creation and the walk up the data-home tree. The save
 * options carry replaceable rename, sleep and sync steps; tests put in lambdas that record each
 * call or return a chosen error, and otherwise hand over to the system rename. Failure paths
 * therefore run against real scratch folders without real faults or waits. The lambdas refer to
 * test locals or to a ScriptedRename, which must outlive the save that uses them.
 */
#include <atomic>
#include <cerrno>
#include <set>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "store/atomic.hpp"
#include "store/perch.hpp"
#include "support/store_support.hpp"

namespace {

using atomic::IoError;
using atomic::RenameError;
using namespace std::chrono_literals;
using storetest::ScratchDir;
using storetest::slurp;
using storetest::spit;

// Options that differ from the defaults in access alone; a file saved with them ends up with mode
// 0600, whatever mode a leftover temporary file had.
atomic::WriteOptions private_file() {
    atomic::WriteOptions o;
    o.access = atomic::Access::Private;
    return o;
}

// A rename that fails with the given errors first and then renames for real.
struct ScriptedRename {
    std::vector<int> errors;  // errno per failing attempt
    int calls = 0;
    std::vector<std::chrono::milliseconds> pauses;

    // Both lambdas capture this object's address, so it must stay in place and alive while the
    // returned options, or copies of them, are in use.
    atomic::WriteOptions options(atomic::Access access = atomic::Access::Shared) {
        atomic::WriteOptions o;
        o.access = access;
        o.rename = [this](const atomic::Path& from, const atomic::Path& to) -> Status<RenameError> {
            // The counter goes up on failing and real attempts alike, so `calls` is the total
            // number of renames tried. With two scripted errors, attempts 0 and 1 fail and attempt
            // 2 reaches the system.
            int i = calls++;
            if (i < static_cast<int>(errors.size())) return err(RenameError::from_errno(errors[i]));
            return atomic::system_rename(from, to);
        };
        // Pauses are noted rather than slept, which keeps the test quick and lets it compare the
        // exact back-off sequence.
        o.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
        return o;
    }
};

TEST(AtomicWrite, RetriesOnlyTransientRenameErrors) {
    struct Row {
        const char* what;
        std::vector<int> errors;
        int calls;
        std::vector<std::chrono::milliseconds> pauses;
        bool ok;
        int final_errno;
    };
    // Ten failures are as many as the writer will try. The script would let an eleventh rename
    // succeed, so ten calls and a failed save together prove the limit. There are nine pauses
    // because none follows the last attempt.
    const std::vector<int> ten_busy(10, EBUSY);
    const Row rows[] = {
        {"first try", {}, 1, {}, true, 0},
        {"released after three busy renames", {EBUSY, EINTR, EBUSY}, 4, {2ms, 4ms, 6ms}, true, 0},
        {"final error at once", {EXDEV}, 1, {}, false, EXDEV},
        {"permission denied with an OS code is final", {EACCES}, 1, {}, false, EACCES},
        {"busy then final", {EBUSY, ENOSPC}, 2, {2ms}, false, ENOSPC},
        {"busy for longer than the retries", ten_busy, 10,
         {2ms, 4ms, 6ms, 8ms, 10ms, 12ms, 14ms, 16ms, 18ms}, false, EBUSY},
    };
    // Each row starts from a target holding "old". In the second row EBUSY, EINTR and EBUSY use up
    // three attempts with pauses of 2, 4 and 6 ms, and the fourth rename goes through. A final
    // error such as EXDEV ends the save with no pause at all.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchDir dir;
        const auto target = dir.path() / "roster.json";
        spit(target, "old");
        ScriptedRename script{row.errors, 0, {}};
        auto r = atomic::atomic_write(target, "new", script.options());
        EXPECT_EQ(r.ok(), row.ok);
        EXPECT_EQ(script.calls, row.calls);
        EXPECT_EQ(script.pauses, row.pauses);
        // A save is all or nothing to readers of the target: a failed one leaves the old content,
        // and in either case the temporary file must be gone.
        EXPECT_EQ(slurp(target), row.ok ? "new" : "old");
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "roster.json.tmp"));
        if (!row.ok) {
            // The error reported is that of the last attempt, so "busy then final" must give
            // ENOSPC and not the earlier EBUSY.
            EXPECT_EQ(r.error().message, ioerr::from_errno(row.final_errno).message);
        }
    }
}

// A save lasts a power loss only when the file's content is on the device before the rename
// and the folder's new entry after it; an info record (Unsynced) forces neither.
TEST(AtomicWrite, SyncsTheFileThenRenamesThenSyncsTheFolder) {
    struct Row {
        const char* what;
        atomic::Durability durability;
        std::vector<std::string> steps;
    };
    const Row rows[] = {
        {"synced", atomic::Durability::Synced, {"sync of the temporary file", "rename", "sync of the folder"}},
        {"unsynced", atomic::Durability::Unsynced, {"rename"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchDir dir;
        const auto target = dir.path() / "roster.json";
        const auto tmp = dir.path() / "roster.json.tmp";
        spit(target, "old");
        // The three hooks below append to one list, so the order of its entries is the order in
        // which the writer took the steps.
        std::vector<std::string> steps;
        atomic::WriteOptions o;
        o.durability = row.durability;
        // The hook receives a bare descriptor, so the file is recognised by its inode matching the
        // one at the temporary path. The size of 3, the length of "new", shows that the content
        // was written before the sync was asked for.
        o.sync = [&](int fd) -> Status<IoError> {
            struct stat st {};
            ::fstat(fd, &st);
            steps.push_back(st.st_ino == storetest::inode_of(tmp) && st.st_size == 3 ? "sync of the temporary file"
                                                                                    : "sync of another file");
            return Unit{};
        };
        o.rename = [&](const atomic::Path& from, const atomic::Path& to) {
            steps.push_back("rename");
            return atomic::system_rename(from, to);
        };
        o.sync_dir = [&](const atomic::Path& d) -> Status<IoError> {
            // The step gets its expected name only if the target already reads "new", which ties
            // the folder sync to a moment after the rename rather than just to its place in the
            // list.
            steps.push_back(d == dir.path() && slurp(target) == "new" ? "sync of the folder" : "sync of " + d.string());
            return Unit{};
        };
        ASSERT_TRUE(atomic::atomic_write(target, "new", o).ok());
        EXPECT_EQ(steps, row.steps);
        EXPECT_EQ(slurp(target), "new");
    }
}

// A sync that fails is the save's error: the caller must not take the save for lasting.
TEST(AtomicWrite, AFailedSyncFailsTheSave) {
    struct Row {
        const char* what;
        bool file_fails;
        std::string left;  // the target's content afterwards
    };
    const Row rows[] = {
        {"the file's sync", true, "old"},     // before the rename: the old content stays
        {"the folder's sync", false, "new"},  // after it: in place, but perhaps not for long
    };
    // One row fails the file's sync and the other the folder's, with the same EIO, so the rename
    // flag and the target's content are what tell the two stages apart.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchDir dir;
        const auto target = dir.path() / "subnet.json";
        spit(target, "old");
        atomic::WriteOptions o = private_file();
        bool renamed = false;
        o.rename = [&](const atomic::Path& from, const atomic::Path& to) {
            renamed = true;
            return atomic::system_rename(from, to);
        };
        o.sync = [&](int) -> Status<IoError> {
            if (row.file_fails) return err(ioerr::from_errno(EIO));
            return Unit{};
        };
        o.sync_dir = [&](const atomic::Path&) -> Status<IoError> {
            if (!row.file_fails) return err(ioerr::from_errno(EIO));
            return Unit{};
        };
        auto r = atomic::atomic_write(target, "new", o);
        ASSERT_FALSE(r.ok()) << "a save whose sync failed must not report success";
        EXPECT_EQ(r.error().message, ioerr::from_errno(EIO).message);
        // A failed file sync must stop the save before the rename, while a failed folder sync can
        // come only after it. The second case reports an error although the new content is in
        // place, so callers cannot read an error as "nothing changed".
        EXPECT_EQ(renamed, !row.file_fails);
        EXPECT_EQ(slurp(target), row.left);
    }
    // The system's folder sync names the folder it could not sync.
    ScratchDir dir;
    EXPECT_TRUE(atomic::system_sync_dir(dir.path()).ok());
    auto missing = atomic::system_sync_dir(dir.path() / "absent");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message,
              "cannot sync folder " + (dir.path() / "absent").string() + ": " + ioerr::from_errno(ENOENT).message);
}

// Pins the two pure rules behind the retry loop: which errors are worth another try, and how long
// to pause before it.
TEST(AtomicWrite, TransientRuleAndBackoff) {
    EXPECT_TRUE(atomic::is_transient_rename_error(RenameError::from_errno(EINTR)));
    EXPECT_TRUE(atomic::is_transient_rename_error(RenameError::from_errno(EBUSY)));
    EXPECT_FALSE(atomic::is_transient_rename_error(RenameError::from_errno(EACCES)));
    // An error without an OS code, given here as 0, is judged by its kind: a bare PermissionDenied
    // is retried, while EACCES above, which carries its code, is final.
    EXPECT_TRUE(atomic::is_transient_rename_error(
        RenameError{ioerr::make(ioerr::Kind::PermissionDenied, "denied"), 0}));
    EXPECT_FALSE(atomic::is_transient_rename_error(RenameError{ioerr::make(ioerr::Kind::Other, "x"), 0}));
    // The pause is 2 ms times the attempt number, capped at 50 ms. Attempt 25 reaches the cap
    // exactly, attempt 26 would give 52 ms without it, and the largest 32-bit number must stay at
    // the cap instead of overflowing.
    EXPECT_EQ(atomic::rename_backoff(1), 2ms);
    EXPECT_EQ(atomic::rename_backoff(25), 50ms);
    EXPECT_EQ(atomic::rename_backoff(26), 50ms);
    EXPECT_EQ(atomic::rename_backoff(UINT32_MAX), 50ms);
}

TEST(AtomicWrite, FailuresLeaveTheDiskAsItWas) {
    ScratchDir dir;
    // A save does not create the target's folder; it fails with NotFound, and the check below
    // makes sure no folder was left behind.
    auto missing = atomic::atomic_write(dir.path() / "no" / "f.json", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, ioerr::Kind::NotFound);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no"));
}

TEST(AtomicWrite, TemporaryNameAndLeftovers) {
    ScratchDir dir;
    // The suffix is added to the whole file name, extension included. A name that is not valid
    // UTF-8 falls back to "epoch.tmp" in the same folder.
    EXPECT_EQ(atomic::temp_path_for(dir.path() / "info.json"), dir.path() / "info.json.tmp");
    EXPECT_EQ(atomic::temp_path_for(dir.path() / "bad\xff"), dir.path() / "epoch.tmp");

    // A leftover of an earlier failure, readable by everyone, is reused and made private.
    const auto target = dir.path() / "subnet.json";
    const auto tmp = dir.path() / "subnet.json.tmp";
    // Longer than the new content on purpose: without truncation, "seed" would be followed by the
    // tail of this text.
    spit(tmp, "a much longer leftover of an earlier failure");
    ::chmod(tmp.c_str(), 0644);
    ASSERT_TRUE(atomic::atomic_write(target, "seed", private_file()).ok());
    EXPECT_EQ(slurp(target), "seed");
    EXPECT_EQ(storetest::mode_of(target), 0600u);
    EXPECT_FALSE(std::filesystem::exists(tmp));

    // A symbolic link at the temporary path is never written through.
    const auto victim = dir.path() / "victim";
    spit(victim, "keep");
    std::filesystem::create_symlink(victim, tmp);
    ASSERT_TRUE(atomic::atomic_write(target, "seed2", private_file()).ok());
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_EQ(slurp(target), "seed2");
    // Renaming a link into place would make the target an alias of the victim, so the target
    // itself must be a regular file and not merely read correctly.
    EXPECT_FALSE(std::filesystem::is_symlink(target));

    // Nor is a hard link: the file it names is someone else's, and truncating or writing it
    // would destroy that file's content.
    ::chmod(victim.c_str(), 0644);
    std::filesystem::create_hard_link(victim, tmp);
    ASSERT_TRUE(atomic::atomic_write(target, "seed3", private_file()).ok());
    EXPECT_EQ(slurp(victim), "keep") << "a hard-linked temporary file must not be written through";
    EXPECT_EQ(storetest::mode_of(victim), 0644u) << "nor have its mode changed";
    EXPECT_EQ(slurp(target), "seed3");
    // Different inodes and a link count back at 1 show that the extra name was dropped and a new
    // file made, so later writes to the target cannot reach the victim.
    EXPECT_NE(storetest::inode_of(target), storetest::inode_of(victim));
    EXPECT_EQ(std::filesystem::hard_link_count(victim), 1u);
}

// The reader sizes its buffer from the file and grows it when the file says less than it
// holds (files of /proc report a size of 0).
TEST(ReadFile, ReadsWholeFilesWhateverSizeTheyReport) {
    ScratchDir dir;
    std::string big(200000, 'x');
    // Changing every seventh byte gives the content a varying pattern, so a block that is lost,
    // repeated or misplaced when the buffer is filled shows up in the comparison.
    for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
    spit(dir.path() / "big", big);
    spit(dir.path() / "empty", "");
    EXPECT_EQ(atomic::read_file(dir.path() / "big").value(), big);
    EXPECT_EQ(atomic::read_file(dir.path() / "empty").value(), "");
    auto status = atomic::read_file("/proc/self/status");
    ASSERT_TRUE(status.ok());
    EXPECT_NE(status.value().find("Name:"), std::string::npos);
    EXPECT_FALSE(atomic::read_file(dir.path() / "missing").ok());
}

// Six writers save to one target, and so compete for one temporary path, while a reader keeps
// checking what the target shows. Neither a failed save nor a mixed file is allowed.
TEST(AtomicWrite, ConcurrentWritersNeverShareTheTemporaryFile) {
    ScratchDir dir;
    const auto target = dir.path() / "peer-addrs.json";
    constexpr int kWriters = 6, kRounds = 40;
    // Each content is long and distinct, so a mixed or cut file shows.
    auto content = [](int w, int r) { return std::string(4096 + w * 97 + r, static_cast<char>('a' + w)); };
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            std::string s = slurp(target);
            // An empty read has no first letter to compare with, so it is skipped. Any other
            // content must consist of one letter throughout.
            if (s.empty()) continue;
            if (s.find_first_not_of(s[0]) != std::string::npos) ++torn;
        }
    });
    storetest::run_workers(
        kWriters,
        [&](int w) {
            for (int r = 0; r < kRounds; ++r)
                if (!atomic::atomic_write(target, content(w, r)).ok()) ++failures;
        },
        60s);
    // The reader loops until this flag is set, so it has to be set before the join, and after the
    // workers have ended so that the reader covers their whole run.
    stop = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    std::string last = slurp(target);
    ASSERT_FALSE(last.empty());
    // Works the writer and round back out of the file. A file of 4295 letters 'c' gives w = 2 and
    // r = 4295 - 4096 - 194 = 5, and is then compared with the content built for that pair.
    EXPECT_EQ(last, content(last[0] - 'a', static_cast<int>(last.size()) - 4096 - (last[0] - 'a') * 97));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "peer-addrs.json.tmp"));
}

TEST(EpochFile, ReadsTheTrimmedNumberOrZero) {
    struct Row {
        std::optional<std::string> content;  // none: no file
        uint64_t epoch;
    };
    // White space is trimmed by the Unicode definition and a leading plus sign is accepted.
    // Whatever is not a plain decimal number in 64 bits counts as 0, as does a missing file; one
    // above the maximum gives 0 and does not stick at the maximum.
    const Row rows[] = {{"42\n", 42},   {"+7", 7},  {"-1", 0},   {"4 2", 0},  {"0x10", 0},
                        {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0},
                        {"", 0},        {" \u00a09\u2003", 9},   {"\xff", 0}, {std::nullopt, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.content.value_or("<missing>"));
        ScratchDir dir;
        const auto path = dir.path() / "epoch";
        if (row.content) spit(path, *row.content);
        auto e = atomic::EpochFile::open(path);
        EXPECT_EQ(e.epoch(), row.epoch);
        // The path is kept even when nothing could be read from it, as the row without a file
        // shows.
        EXPECT_EQ(e.path, path);
    }
    ScratchDir home;
    testdirs::create_private_dirs(home.path() / "identity");
    spit(home.path() / "identity" / "epoch", "5");
    // Here the path is derived rather than given: the home folder comes from ORVO_HOME in the
    // supplied source, and the epoch is read from identity/epoch below it.
    env::MapSource src(storetest::Vars{{"ORVO_HOME", home.path().string()}});
    EXPECT_EQ(atomic::read_epoch(src).epoch(), 5u);
}

TEST(CreateDirs, MakesPrivateFoldersAndRefusesFiles) {
    ScratchDir dir;
    const auto deep = dir.path() / "a" / "b";
    // Each folder made lasts only once the folder it was made in is synced.
    std::vector<atomic::Path> synced;
    auto sync_dir = [&](const atomic::Path& d) -> Status<IoError> {
        synced.push_back(d);
        return Unit{};
    };
    ASSERT_TRUE(atomic::create_dirs(deep, sync_dir).ok());
    // Making a/b creates two folders, and each sync goes to the parent: first the scratch folder,
    // which gained "a", then "a", which gained "b".
    EXPECT_EQ(synced, (std::vector<atomic::Path>{dir.path(), dir.path() / "a"}));
    EXPECT_EQ(storetest::mode_of(dir.path() / "a"), 0700u);
    EXPECT_EQ(storetest::mode_of(deep), 0700u);
    ASSERT_TRUE(atomic::create_dirs(deep, sync_dir).ok());
    EXPECT_EQ(synced.size(), 2u) << "a folder that was there is not synced again";
    spit(dir.path() / "file", "");
    // A regular file in the middle of the path is an error; it must not be replaced by a folder.
    EXPECT_FALSE(atomic::create_dirs(dir.path() / "file" / "x").ok());
}

// The folders of the data-home tree that a file's folder depends on, by the tree's layout.
TEST(TreeFolders, ReachUpToTheDataHomeOnlyInsideTheTree) {
    using V = std::vector<atomic::Path>;
    struct Row {
        const char* dir;
        V folders;
    };
    // Folders are listed from the given one upwards, with a trailing slash dropped. In
    // "/h/owlery/identity" the owlery decides where the tree begins, so the walk goes on to "/h"
    // instead of taking "/h/owlery" for the home. A path with neither name in it yields just
    // itself.
    const Row rows[] = {
        {"/h/identity", V{"/h/identity", "/h"}},
        {"/h/identity/", V{"/h/identity", "/h"}},
        {"/h/owlery/s", V{"/h/owlery/s", "/h/owlery", "/h"}},
        {"/h/owlery/p/nested/p-w2", V{"/h/owlery/p/nested/p-w2", "/h/owlery/p/nested", "/h/owlery/p", "/h/owlery", "/h"}},
        {"/h/owlery/identity", V{"/h/owlery/identity", "/h/owlery", "/h"}},
        {"identity", V{"identity", "."}},
        {"/h", V{"/h"}},
        {"/tmp/x", V{"/tmp/x"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dir);
        EXPECT_EQ(perch::tree_folders(row.dir), row.folders);
    }
}

}  // namespace
