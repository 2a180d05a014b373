#include "store/atomic.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.hpp"
#include "store/perch.hpp"

namespace atomic {

namespace {

// Closes a descriptor on every path out of a scope; closing also drops its flock.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

IoError last_error() { return ioerr::last_os_error(); }

Status<IoError> lock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return err(last_error());
    }
    return Unit{};
}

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

Status<IoError> sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return err(last_error());
    }
    return Unit{};
}

// Opens the temporary file for writing and takes its lock, making sure the locked file is
// the one the path names: a writer that waited while another renamed the file away (the
// locked file is then the target) starts over on a fresh one. Never follows a symbolic
// link at the temporary path; such a link is removed (the link only, never what it
// points to), since the path is ours.
Result<int, IoError> open_locked_temp(const Path& tmp, Access access) {
    const mode_t mode = access == Access::Private ? 0600 : 0666;
    // Each start-over means another writer finished; the bound only guards against a
    // file system that never settles.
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
            return err(ioerr::from_errno(e));
        }
        Fd fd(raw);
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return err(last_error());
        if (!S_ISREG(st.st_mode))
            return err(ioerr::make(ioerr::Kind::InvalidInput,
                                       "temporary path is not a regular file: " + tmp.string()));
        ORVO_TRY(lock_exclusive(fd.get()));
        struct stat now;
        if (::lstat(tmp.c_str(), &now) != 0) {
            if (errno == ENOENT) continue;
            return err(last_error());
        }
        if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
        return fd.release();
    }
    return err(ioerr::make(ioerr::Kind::Other,
                               "temporary file kept changing under the writer: " + tmp.string()));
}

}  // namespace

Status<RenameError> system_rename(const Path& from, const Path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return err(RenameError::from_errno(errno));
    return Unit{};
}

void system_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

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
    auto opened = open_locked_temp(tmp, opts.access);
    if (!opened.ok()) return err(std::move(opened).error());
    Fd fd(opened.value());
    if (opts.access == Access::Private && ::fchmod(fd.get(), 0600) != 0) return err(last_error());
    if (::ftruncate(fd.get(), 0) != 0) return err(last_error());
    ORVO_TRY(write_all(fd.get(), bytes));
    // On disk before the rename, or a crash could leave the new name on an empty file.
    ORVO_TRY(sync_fd(fd.get()));
    auto renamed = rename_with_retry(10, tmp, target, opts.rename, opts.sleep);
    if (!renamed.ok()) {
        ::unlink(tmp.c_str());
        return err(std::move(renamed).error());
    }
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
    Fd fd(raw);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return err(last_error());
    if (S_ISDIR(st.st_mode)) return err(ioerr::from_errno(EISDIR));
    if (!S_ISREG(st.st_mode))
        return err(ioerr::make(ioerr::Kind::InvalidInput, "not a regular file: " + path.string()));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(last_error());
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

Status<IoError> create_dirs(const Path& dir) {
    if (dir.empty()) return Unit{};
    Path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        int e = errno;
        if (e != EEXIST) return err(ioerr::from_errno(e));
        struct stat st;
        if (::stat(prefix.c_str(), &st) != 0) return err(last_error());
        if (!S_ISDIR(st.st_mode)) return err(ioerr::from_errno(ENOTDIR));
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

Status<IoError> save_identity_file(const Path& path, std::string_view bytes, Access access,
                                   const std::function<bool(std::string_view)>& readable) {
    if (path.has_parent_path()) ORVO_TRY(create_dirs(path.parent_path()));
    // A file that exists but does not read loaded as an empty store; keep what it holds
    // rather than overwrite it with that empty start.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        auto current = read_file(path);
        bool unreadable = current.ok() ? !readable(current.value()) : current.error().kind != ioerr::Kind::NotFound;
        // A private file holds secrets: leave no copy of them in freed memory.
        if (access == Access::Private && current.ok() && !current.value().empty())
            sodium_memzero(current.value().data(), current.value().size());
        if (unreadable) ORVO_TRY(set_aside(path, access));
    }
    return atomic_write(path, bytes, WriteOptions{access, {}, {}});
}

}  // namespace atomic
