// Whole-file replacement and the identity epoch.
//
// Every file the store writes is replaced whole: the bytes go into a temporary file beside
// the target (<name>.tmp; "epoch.tmp" when the name is not valid UTF-8), the file is
// fsync'ed, a rename moves it over the target, and the folder is fsync'ed, so a reader, or a
// machine that lost power, sees the old content or the new one and never an empty or
// half-written file: only the folder's sync makes the new name itself last a power loss.
//
// Two writers of one target never share the temporary file: each writer holds an exclusive
// flock on the temporary file it writes and checks, once it holds it, that the path still
// names that very file (a writer that waited for another one's rename starts over on a
// fresh file). This holds across threads and processes; the last whole write wins. The wait
// for that lock is bounded (WriteOptions::lock_wait): an outside process that keeps it makes
// the write fail with TimedOut instead of holding up the writer for ever.
// The temporary file is opened without following a symbolic link, and a temporary file that
// has further hard links, or that belongs to another user, is unlinked and made afresh, so a
// planted file never has this user's content written into it; a leftover of our own earlier
// failure is reused (truncated). A private file is always 0600. A shared file is never
// writable by group or others, whatever the umask: it keeps the mode of the target it
// replaces less those write bits (at most 0644), and a new one gets 0644 less the umask.
//
// Only the user may change the folders a store file is written in (perch::tree_folders: the
// file's folder and, in the data-home tree, the folders up to the data home): a folder that
// is a symbolic link, is owned by another user or is writable by group or others is refused
// before anything is written, with PermissionDenied "store folder {path} is not safe to
// write in: {why}". Read access for others is not refused (a data home of 0755 serves).
//
// The rename is retried only for transient errors (EINTR, EBUSY; an error without an OS
// code whose kind is permission denied), at most 10 times in all, pausing
// min(2 * n, 50) ms after the n-th failure. The file sync, the rename, the pause and the
// folder sync are injectable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/env.hpp"
#include "common/ioerr.hpp"
#include "common/result.hpp"

namespace atomic {

using Path = std::filesystem::path;

// Every store operation reports failures as the project's I/O error.
using IoError = ioerr::IoError;

// A failed rename: the I/O error and the OS error number (0 when it carries none), which
// decides whether the rename is tried again.
struct RenameError {
    IoError error;
    int code = 0;

    static RenameError from_errno(int e) { return RenameError{ioerr::from_errno(e), e}; }
};

using RenameFn = std::function<Status<RenameError>(const Path& from, const Path& to)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;
// Forces an open file's content to the storage device.
using SyncFn = std::function<Status<IoError>(int fd)>;
// Forces a folder's entries (the names in it) to the storage device.
using SyncDirFn = std::function<Status<IoError>(const Path& dir)>;

// rename(2): replaces an existing target. Error: rename's errno, with its IoError.
Status<RenameError> system_rename(const Path& from, const Path& to);
// std::this_thread::sleep_for.
void system_sleep(std::chrono::milliseconds d);
// fsync(2), retrying EINTR. Error: fsync's.
Status<IoError> system_sync(int fd);
// Opens `dir` (O_RDONLY | O_DIRECTORY | O_CLOEXEC) and fsyncs it. A file system that cannot
// sync a folder at all (EINVAL) has nothing more to give, and counts as synced. Errors: the
// open's or the fsync's, "cannot sync folder {dir}: ...".
Status<IoError> system_sync_dir(const Path& dir);

// Who may read a written file.
enum class Access {
    Shared,   // the mode of the target it replaces without write access for group or others
              // (at most 0644); a new target gets 0644 less the umask
    Private,  // always 0600: files that hold secrets
};

// Whether the save is forced to the storage device.
enum class Durability {
    Synced,    // the file fsync'ed before the rename and its folder after it: the save lasts
               // a power loss once atomic_write returns
    Unsynced,  // handed to the operating system only: records rewritten often and cheaply,
               // which a power loss may take back to an older whole content
};

// How long a store operation waits for a lock that another opener holds, unless told
// otherwise. Every cooperating holder keeps a lock only for a read and a rename (well under
// a millisecond), so half a second means the holder is stuck or hostile.
inline constexpr std::chrono::milliseconds kLockWait{500};

// The same for a whole-file save of a file that matters after a crash (subnet, roster, peer
// addresses, identity): its writer holds the temporary file's lock through the write and the
// fsync, which a slow or busy disk can stretch well past half a second for each writer queued
// before it, and giving up would lose the save. An outside holder still cannot stall it for ever.
inline constexpr std::chrono::milliseconds kDurableLockWait{10000};

struct WriteOptions {
    Access access = Access::Shared;
    RenameFn rename;  // empty: system_rename
    SleepFn sleep;    // empty: system_sleep
    Durability durability = Durability::Synced;
    std::chrono::milliseconds lock_wait = kDurableLockWait;  // for the temporary file's lock
    SyncFn sync;          // empty: system_sync (Synced only)
    SyncDirFn sync_dir;   // empty: system_sync_dir (Synced only)
};

// Replaces `target` whole with `bytes`. Creates no folders: a missing folder is NotFound.
// An unsafe folder (check_store_folders) is refused and nothing is written. When writing the
// temporary file fails its error is returned (the target is untouched); when the rename
// finally fails the temporary file is deleted and the rename's error returned (the target
// keeps its old content). A Synced save whose folder sync fails returns that error: the new
// content is in place but may not last a power loss.
Status<IoError> atomic_write(const Path& target, std::string_view bytes,
                             const WriteOptions& opts = {});

// The temporary path atomic_write uses for `target`.
Path temp_path_for(const Path& target);

// Renames `from` onto `to` up to `limit` times (at least once), retrying transient errors
// after rename_backoff(n). Error: the last attempt's (the system's rename error).
Status<IoError> rename_with_retry(uint32_t limit, const Path& from, const Path& to,
                                  const RenameFn& rename = system_rename,
                                  const SleepFn& sleep = system_sleep);

// EINTR or EBUSY; without an OS code, the kind permission denied.
bool is_transient_rename_error(const RenameError& e);

// min(2 * n, 50) milliseconds.
std::chrono::milliseconds rename_backoff(uint32_t n);

// The identity epoch read from a file: its decimal number, white space around it allowed,
// 0 when the file is missing, unreadable, not UTF-8 or not a number. Never fails.
class EpochFile {
public:
    static EpochFile open(const Path& path);
    uint64_t epoch() const { return epoch_; }

    Path path;

private:
    uint64_t epoch_ = 0;
};

// EpochFile::open(perch::epoch_path()).
EpochFile read_epoch(const env::Source& src = env::process());

// ---- helpers of the store's own files ----

// An exclusive flock held on an open file. Closing the file (when this goes) releases it.
class HeldLock {
public:
    HeldLock(int fd, std::string turn) : fd_(fd), turn_(std::move(turn)) {}
    HeldLock(HeldLock&& o) noexcept : fd_(o.fd_), turn_(std::move(o.turn_)) { o.fd_ = -1; }
    HeldLock& operator=(HeldLock&&) = delete;
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock();
    int fd() const { return fd_; }

private:
    int fd_;
    std::string turn_;  // the path whose in-process turn this holds
};

// Takes an exclusive flock on `fd` (which it owns from then on, and closes on failure).
// Threads of this process that lock one path take turns in the order they came, so none of
// them is starved by the others; against other processes a lock attempt that does not block
// is repeated with pauses (1 ms, doubling up to 16 ms). When `deadline` passes first: TimedOut
// "timed out after {wait} ms waiting for the lock on {path}"; the system's flock error
// otherwise.
Result<HeldLock, IoError> lock_exclusive_until(int fd, std::chrono::steady_clock::time_point deadline,
                                               std::chrono::milliseconds wait, const Path& path);

// Opens `path` for writing without blocking and without following a symbolic link, creating
// it (0600: whoever can open it can hold its lock) when missing and never truncating it; a
// file of this user that group or others can open is narrowed to the user's own access. Anything
// but a regular file (a FIFO, a device, a folder) is refused with InvalidInput "... is not a
// regular file".
// Errors also: the system's open error (ELOOP for a symbolic link, EACCES).
Result<int, IoError> open_lock_file(const Path& path);

// Reads a whole file. The buffers that held its bytes on the way are wiped, so a file of
// secrets leaves no copy behind but the returned text. Errors: the system's open or read
// error (NotFound for a missing file).
Result<std::string, IoError> read_file(const Path& path);

// read_file for a store file: what lies in a folder that someone else can change
// (check_store_folders on the file's folder) may be theirs, so it is not read. Errors:
// check_store_folders' (its PermissionDenied, or NotFound for a missing folder), then
// read_file's.
Result<std::string, IoError> read_store_file(const Path& path);

// Creates `dir` and every missing folder above it with mode 0700; existing folders are left
// as they are. Each folder made is made to last: the folder it was made in is synced
// (`sync_dir`, empty: system_sync_dir). Errors: ENOTDIR for an existing non-folder; the
// system's mkdir or stat error otherwise (EACCES); the sync's.
Status<IoError> create_dirs(const Path& dir, const SyncDirFn& sync_dir = {});

// The rule of a folder the store writes in: a folder (not a symbolic link to one) owned by
// this user that neither group nor others can write in. Errors: lstat's (NotFound for a
// missing folder); PermissionDenied "store folder {dir} is not safe to write in: {why}",
// {why} being "it is a symbolic link", "it is not a folder", "it is owned by uid {n}, not
// by this user (uid {m})" or "its mode {mode:04o} lets group or others write in it".
Status<IoError> check_store_folder(const Path& dir);

// check_store_folder for every folder of perch::tree_folders(dir), the data home first.
Status<IoError> check_store_folders(const Path& dir);

// The folders for a store file in `dir`: the folders above the tree made as create_dirs
// makes them, then each folder of perch::tree_folders(dir), the data home first, made when
// missing (0700, synced into its parent) and checked (check_store_folder) before the next
// is made in it. So nothing is made inside an unsafe folder. Errors: create_dirs' and
// check_store_folder's.
Status<IoError> create_store_dirs(const Path& dir, const SyncDirFn& sync_dir = {});

// What a store file's own loader makes of a text: none when it reads, else the loader's
// message.
using ReadBack = std::function<std::optional<std::string>(std::string_view)>;

// The ReadBack of a loader `parse(text) -> Result<T, std::string>`.
template <class Parse>
ReadBack read_back_by(Parse parse) {
    return [parse](std::string_view text) -> std::optional<std::string> {
        auto r = parse(text);
        if (r.ok()) return std::nullopt;
        return std::move(r).error();
    };
}

// A file is never replaced by a text its own loader refuses: the next load would find it
// unreadable and start from nothing, losing all it held. InvalidData "refusing to write
// {path}: its text would not read back: {message}" when `reads_back` refuses `bytes` (the
// message is left out for a private file, whose text holds secrets); nothing otherwise.
Status<IoError> check_reads_back(const Path& path, std::string_view bytes, Access access,
                                 const ReadBack& reads_back);

// The save of an identity file: refuses `bytes` that `reads_back` refuses (check_reads_back;
// then no folder or file changes), creates and checks the parent folders
// (create_store_dirs), moves an existing file
// that `reads_back` refuses aside to "<name>.unreadable-<unix seconds>[-N]" (so what it held
// is never lost to the new content), then replaces the file with `bytes`. Errors:
// check_reads_back's, create_store_dirs', the move's rename error, atomic_write's.
Status<IoError> save_identity_file(const Path& path, std::string_view bytes, Access access,
                                   const ReadBack& reads_back);

}  // namespace atomic
