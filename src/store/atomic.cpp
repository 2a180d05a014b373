#include "store/atomic.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd.hpp"
#include "common/text.hpp"
#include "store/perch.hpp"

namespace atomic {

namespace {

IoError last_error() { return ioerr::last_os_error(); }

Status<IoError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(last_error());
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Unit{};
}

// Opens the temporary file for writing and takes its lock, making sure the locked file is
// the one the path names: a writer that waited while another renamed the file away (the
// locked file is then the target) starts over on a fresh one. Never follows a symbolic
// link at the temporary path, and never writes into a file that has other hard links (its
// content is someone else's) or that another user owns (whoever owns it can change it
// after the rename, and can hold its lock to stall every save); such a file is unlinked
// (the link only, never the file it names, and only while the path still names it), since
// the path is ours, and the file made afresh.
Result<HeldLock, IoError> open_locked_temp(const Path& tmp, Access access, std::chrono::milliseconds wait) {
    const mode_t mode = access == Access::Private ? 0600 : 0644;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Unlinks the path when it still names the file `st` describes (the caller starts over
    // either way).
    auto unlink_if_still = [&](const struct stat& st) -> Status<IoError> {
        struct stat now;
        if (::lstat(tmp.c_str(), &now) != 0) {
            if (errno == ENOENT) return Unit{};
            return err(last_error());
        }
        if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return Unit{};
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
            return err(IoError::from_errno(errno, fmt::format("cannot remove the temporary file {}", tmp.string())));
        return Unit{};
    };
    // Each start-over means another writer finished or a planted file went; the bound only
    // guards against a file system that never settles.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
        if (raw < 0) {
            int e = errno;
            if (e == EINTR) continue;
            struct stat lst;
            if (e == ELOOP && ::lstat(tmp.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
                if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return err(last_error());
                continue;
            }
            // Another user's file that this user may not even open.
            if ((e == EACCES || e == EPERM) && ::lstat(tmp.c_str(), &lst) == 0 && S_ISREG(lst.st_mode) &&
                lst.st_uid != ::geteuid()) {
                ORVO_TRY(unlink_if_still(lst));
                continue;
            }
            return err(ioerr::from_errno(e));
        }
        fd::Owned fd(raw);
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return err(last_error());
        if (!S_ISREG(st.st_mode))
            return err(ioerr::make(ioerr::Kind::InvalidInput,
                                       "temporary path is not a regular file: " + tmp.string()));
        if (st.st_uid != ::geteuid()) {
            // Before its lock: the owner could hold that for ever.
            ORVO_TRY(unlink_if_still(st));
            continue;
        }
        auto held = lock_exclusive_until(fd.release(), deadline, wait, tmp);
        if (!held.ok()) return err(std::move(held).error());
        struct stat now;
        if (::lstat(tmp.c_str(), &now) != 0) {
            if (errno == ENOENT) continue;
            return err(last_error());
        }
        if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
        if (::fstat(held.value().fd(), &st) != 0) return err(last_error());
        if (st.st_nlink > 1) {
            // The path is checked to name the locked file, so only that link goes.
            if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return err(last_error());
            continue;
        }
        return std::move(held).value();
    }
    return err(ioerr::make(ioerr::Kind::Other,
                               "temporary file kept changing under the writer: " + tmp.string()));
}

// The folder a file at `target` is named in.
Path folder_of(const Path& target) {
    Path dir = target.parent_path();
    return dir.empty() ? Path(".") : dir;
}

// A growing buffer whose every earlier copy, and finally itself, is wiped.
class WipedBuffer {
public:
    ~WipedBuffer() { wipe(bytes_); }
    std::string& bytes() { return bytes_; }
    void grow(size_t size) {
        std::string bigger(size, '\0');
        std::memcpy(bigger.data(), bytes_.data(), bytes_.size());
        wipe(bytes_);
        bytes_.swap(bigger);
    }
    // A copy of the first `len` bytes in a string of its own size (the buffer itself is
    // wiped when it goes).
    std::string take(size_t len) const { return std::string(bytes_.data(), len); }

private:
    static void wipe(std::string& s) {
        if (!s.empty()) sodium_memzero(s.data(), s.size());
    }
    std::string bytes_;
};

}  // namespace

namespace {

// First come, first served among the threads of this process that lock one path. flock
// itself promises no order, and a waiter that retries without blocking can lose every race
// to threads that take the lock back at once.
class Turns {
public:
    // Waits until the caller is first for `key`; false (and out of the line) on the deadline.
    bool enter(const std::string& key, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock l(mu_);
        const uint64_t me = next_++;
        lines_[key].push_back(me);
        if (cv_.wait_until(l, deadline, [&] { return lines_[key].front() == me; })) return true;
        auto& line = lines_[key];
        line.erase(std::find(line.begin(), line.end(), me));
        if (line.empty()) lines_.erase(key);
        cv_.notify_all();
        return false;
    }
    void leave(const std::string& key) {
        {
            std::lock_guard l(mu_);
            auto& line = lines_[key];
            line.pop_front();
            if (line.empty()) lines_.erase(key);
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::deque<uint64_t>> lines_;
    uint64_t next_ = 0;
};

Turns& turns() {
    static Turns* t = new Turns;  // never destroyed: detached threads may still leave a line
    return *t;
}

IoError lock_timeout(std::chrono::milliseconds wait, const Path& path) {
    return ioerr::make(ioerr::Kind::TimedOut, "timed out after " + std::to_string(wait.count()) +
                                                  " ms waiting for the lock on " + path.string());
}

}  // namespace

HeldLock::~HeldLock() {
    if (fd_ < 0) return;
    ::close(fd_);  // releases the flock before the next thread's turn
    turns().leave(turn_);
}

Result<HeldLock, IoError> lock_exclusive_until(int fd, std::chrono::steady_clock::time_point deadline,
                                               std::chrono::milliseconds wait, const Path& path) {
    fd::Owned owned(fd);
    std::string key = path.lexically_normal().string();
    if (!turns().enter(key, deadline)) return err(lock_timeout(wait, path));
    HeldLock held(owned.release(), std::move(key));
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(held.fd(), LOCK_EX | LOCK_NB) == 0) return held;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return err(last_error());
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return err(lock_timeout(wait, path));
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
}

Result<int, IoError> open_lock_file(const Path& path) {
    int raw;
    do {
        // Non-blocking so that a FIFO at the path cannot hold up the open. The user's alone:
        // whoever can open the file can hold its lock.
        raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    } while (raw < 0 && errno == EINTR);
    const int e = raw < 0 ? errno : 0;
    const IoError not_regular =
        ioerr::make(ioerr::Kind::InvalidInput, "lock file is not a regular file: " + path.string());
    if (raw < 0) {
        // A FIFO without a reader (ENXIO) or a device that does not open.
        if (e == ENXIO || e == ENODEV || e == EISDIR) return err(not_regular);
        return err(ioerr::from_errno(e));
    }
    fd::Owned fd(raw);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return err(last_error());
    if (!S_ISREG(st.st_mode)) return err(not_regular);
    // A lock file an earlier umask left open to others: narrowed, never written.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0)
        return err(last_error());
    return fd.release();
}

Status<RenameError> system_rename(const Path& from, const Path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return err(RenameError::from_errno(errno));
    return Unit{};
}

void system_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

Status<IoError> system_sync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return err(last_error());
    }
    return Unit{};
}

Status<IoError> system_sync_dir(const Path& dir) {
    const std::string what = fmt::format("cannot sync folder {}", dir.string());
    int raw;
    do {
        raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return err(IoError::from_errno(errno, what));
    fd::Owned fd(raw);
    while (::fsync(fd.get()) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL) break;  // this file system does not sync folders
        return err(IoError::from_errno(errno, what));
    }
    return Unit{};
}

Path temp_path_for(const Path& target) {
    std::string name = target.filename().native();
    if (name.empty() || !text::is_utf8(name)) name = "epoch";
    return target.parent_path() / (name + ".tmp");
}

bool is_transient_rename_error(const RenameError& e) {
    if (e.code != 0) return e.code == EINTR || e.code == EBUSY;
    return e.error.kind == ioerr::Kind::PermissionDenied;
}

std::chrono::milliseconds rename_backoff(uint32_t n) {
    return std::chrono::milliseconds(std::min<uint64_t>(2 * static_cast<uint64_t>(n), 50));
}

Status<IoError> rename_with_retry(uint32_t limit, const Path& from, const Path& to,
                                  const RenameFn& rename, const SleepFn& sleep) {
    uint32_t count = 0;
    for (;;) {
        auto r = rename ? rename(from, to) : system_rename(from, to);
        if (r.ok()) return Unit{};
        ++count;
        if (count >= limit || !is_transient_rename_error(r.error())) return err(std::move(r).error().error);
        if (sleep) sleep(rename_backoff(count));
        else system_sleep(rename_backoff(count));
    }
}

Status<IoError> atomic_write(const Path& target, std::string_view bytes, const WriteOptions& opts) {
    const Path tmp = temp_path_for(target);
    const Path dir = folder_of(target);
    ORVO_TRY(check_store_folders(dir));
    // A shared record keeps the access its creator gave it (a record made 0600 stays so),
    // but nobody else may ever write it.
    std::optional<mode_t> keep_mode;
    struct stat tst;
    if (opts.access == Access::Shared && ::lstat(target.c_str(), &tst) == 0 && S_ISREG(tst.st_mode))
        keep_mode = tst.st_mode & 0644;
    auto opened = open_locked_temp(tmp, opts.access, opts.lock_wait);
    if (!opened.ok()) return err(std::move(opened).error());
    const HeldLock& fd = opened.value();
    mode_t mode = 0600;
    if (opts.access == Access::Shared) {
        // A new target: what the open gave a fresh file (0644 less the umask), or what is
        // left of an earlier leftover's mode.
        struct stat st;
        if (::fstat(fd.fd(), &st) != 0) return err(last_error());
        mode = keep_mode.value_or(st.st_mode & 0644);
    }
    if (::fchmod(fd.fd(), mode) != 0) return err(last_error());
    if (::ftruncate(fd.fd(), 0) != 0) return err(last_error());
    ORVO_TRY(write_all(fd.fd(), bytes));
    const bool synced = opts.durability == Durability::Synced;
    // On disk before the rename, or a crash could leave the new name on an empty file.
    if (synced) ORVO_TRY(opts.sync ? opts.sync(fd.fd()) : system_sync(fd.fd()));
    auto renamed = rename_with_retry(10, tmp, target, opts.rename, opts.sleep);
    if (!renamed.ok()) {
        ::unlink(tmp.c_str());
        return err(std::move(renamed).error());
    }
    // Until the folder is synced, a power loss can bring back the old name, or none.
    if (synced) ORVO_TRY(opts.sync_dir ? opts.sync_dir(dir) : system_sync_dir(dir));
    return Unit{};
}

EpochFile EpochFile::open(const Path& path) {
    EpochFile out;
    out.path = path;
    auto bytes = read_file(path);
    if (bytes.ok() && text::is_utf8(bytes.value()))
        out.epoch_ = text::parse_u64(text::trim(bytes.value())).value_or(0);
    return out;
}

EpochFile read_epoch(const env::Source& src) { return EpochFile::open(perch::epoch_path(src)); }

Result<std::string, IoError> read_file(const Path& path) {
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return err(last_error());
    fd::Owned fd(raw);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return err(last_error());
    if (S_ISDIR(st.st_mode)) return err(ioerr::from_errno(EISDIR));
    if (!S_ISREG(st.st_mode))
        return err(ioerr::make(ioerr::Kind::InvalidInput, "not a regular file: " + path.string()));
    // Read straight into one buffer sized from the file, growing it (and wiping what it
    // held) only when the file grew meanwhile.
    WipedBuffer buf;
    buf.grow(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1);
    size_t len = 0;
    for (;;) {
        if (len == buf.bytes().size()) buf.grow(buf.bytes().size() * 2);
        ssize_t n = ::read(fd.get(), buf.bytes().data() + len, buf.bytes().size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(last_error());
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    return buf.take(len);
}

Result<std::string, IoError> read_store_file(const Path& path) {
    ORVO_TRY(check_store_folders(folder_of(path)));
    return read_file(path);
}

namespace {

// Makes folder `dir` (0700) when it is missing; a folder made is synced into the folder it
// was made in. Error: ENOTDIR for an existing non-folder, mkdir's, stat's or the sync's.
Status<IoError> make_dir(const Path& dir, const SyncDirFn& sync_dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return sync_dir ? sync_dir(folder_of(dir)) : system_sync_dir(folder_of(dir));
    int e = errno;
    if (e != EEXIST) return err(ioerr::from_errno(e));
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return err(last_error());
    if (!S_ISDIR(st.st_mode)) return err(ioerr::from_errno(ENOTDIR));
    return Unit{};
}

}  // namespace

Status<IoError> create_dirs(const Path& dir, const SyncDirFn& sync_dir) {
    if (dir.empty()) return Unit{};
    Path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        ORVO_TRY(make_dir(prefix, sync_dir));
    }
    return Unit{};
}

Status<IoError> check_store_folder(const Path& dir) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return err(last_error());
    std::string why;
    if (S_ISLNK(st.st_mode)) {
        why = "it is a symbolic link";
    } else if (!S_ISDIR(st.st_mode)) {
        why = "it is not a folder";
    } else if (st.st_uid != ::geteuid()) {
        why = fmt::format("it is owned by uid {}, not by this user (uid {})", st.st_uid, ::geteuid());
    } else if ((st.st_mode & 022) != 0) {
        why = fmt::format("its mode {:04o} lets group or others write in it", st.st_mode & 07777);
    }
    if (why.empty()) return Unit{};
    return err(ioerr::make(ioerr::Kind::PermissionDenied,
                           fmt::format("store folder {} is not safe to write in: {}", dir.string(), why)));
}

Status<IoError> check_store_folders(const Path& dir) {
    const auto chain = perch::tree_folders(dir);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) ORVO_TRY(check_store_folder(*it));
    return Unit{};
}

Status<IoError> create_store_dirs(const Path& dir, const SyncDirFn& sync_dir) {
    const auto chain = perch::tree_folders(dir);
    // Above the tree (the data home's parents): made as ever, not checked.
    const Path above = chain.back().parent_path();
    if (!above.empty() && above != chain.back()) ORVO_TRY(create_dirs(above, sync_dir));
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        ORVO_TRY(make_dir(*it, sync_dir));
        ORVO_TRY(check_store_folder(*it));
    }
    return Unit{};
}

namespace {

// Moves `path` to a free "<name>.unreadable-<secs>[-N]" beside it, never over another file.
Status<IoError> set_aside(const Path& path, Access access) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    if (secs < 0) secs = 0;
    const std::string base = path.filename().native() + ".unreadable-" + std::to_string(secs);
    for (int n = 0; n < 1000; ++n) {
        Path aside = path.parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            if (access == Access::Private) ::chmod(aside.c_str(), 0600);
            return Unit{};
        }
        int e = errno;
        if (e == EEXIST) continue;
        if (e != EINVAL && e != ENOSYS) return err(ioerr::from_errno(e));
        // A file system without the no-replace rename: check, then rename.
        struct stat st;
        if (::lstat(aside.c_str(), &st) == 0) continue;
        if (::rename(path.c_str(), aside.c_str()) != 0) return err(last_error());
        if (access == Access::Private) ::chmod(aside.c_str(), 0600);
        return Unit{};
    }
    return err(ioerr::make(ioerr::Kind::AlreadyExists,
                               "no free name to set aside unreadable " + path.string()));
}

}  // namespace

Status<IoError> check_reads_back(const Path& path, std::string_view bytes, Access access,
                                 const ReadBack& reads_back) {
    auto refused = reads_back(bytes);
    if (!refused) return Unit{};
    std::string why = "refusing to write " + path.string() + ": its text would not read back";
    if (access == Access::Shared) why += ": " + *refused;
    return err(ioerr::make(ioerr::Kind::InvalidData, std::move(why)));
}

Status<IoError> save_identity_file(const Path& path, std::string_view bytes, Access access,
                                   const ReadBack& reads_back) {
    ORVO_TRY(check_reads_back(path, bytes, access, reads_back));
    ORVO_TRY(create_store_dirs(folder_of(path)));
    // A file that exists but does not read loaded as an empty store; keep what it holds
    // rather than overwrite it with that empty start.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        auto current = read_file(path);
        bool unreadable = current.ok() ? reads_back(current.value()).has_value()
                                       : current.error().kind != ioerr::Kind::NotFound;
        // A private file holds secrets: leave no copy of them in freed memory.
        if (access == Access::Private && current.ok() && !current.value().empty())
            sodium_memzero(current.value().data(), current.value().size());
        if (unreadable) ORVO_TRY(set_aside(path, access));
    }
    WriteOptions opts;
    opts.access = access;
    return atomic_write(path, bytes, opts);
}

}  // namespace atomic
