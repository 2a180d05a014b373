#include "wire/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/text.hpp"

namespace local_socket {

using Clock = codec::Clock;

namespace detail {

// One connected descriptor, shared by a stream or by its two halves.
struct Conn {
    explicit Conn(int f) : fd(f) {}
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
    std::atomic<int64_t> read_timeout_ms{-1};
    std::atomic<int64_t> write_timeout_ms{-1};
    std::atomic<bool> desync{false};
};

}  // namespace detail

namespace {

constexpr size_t kSunPathMax = sizeof(sockaddr_un::sun_path) - 1;  // room for the NUL

detail::Conn& checked(const std::shared_ptr<detail::Conn>& c) {
    if (!c) fatal("local socket used after it was moved or split");
    return *c;
}

int remaining_ms(Deadline dl) {
    auto left = dl - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;  // round up
    return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Waits until `fd` is ready for `events` (or has an error or hang-up to report), or the
// deadline passes.
Status<IoError> wait_fd(int fd, short events, std::optional<Deadline> dl, std::string_view what) {
    for (;;) {
        pollfd p{fd, events, 0};
        int t = dl ? remaining_ms(*dl) : -1;
        int r = ::poll(&p, 1, t);
        if (r > 0) return Unit{};
        if (r == 0) {
            if (dl && Clock::now() < *dl) continue;
            return err(IoError::make(IoKind::TimedOut, fmt::format("{} timed out", what)));
        }
        if (errno == EINTR) continue;
        return err(IoError::from_errno(errno));
    }
}

std::optional<Deadline> effective(std::optional<Deadline> dl, const std::atomic<int64_t>& timeout_ms) {
    if (dl) return dl;
    int64_t t = timeout_ms.load(std::memory_order_relaxed);
    if (t < 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(t);
}

Result<size_t, IoError> conn_read(detail::Conn& c, std::span<uint8_t> buf, std::optional<Deadline> dl) {
    dl = effective(dl, c.read_timeout_ms);
    for (;;) {
        if (dl) ORVO_TRY(wait_fd(c.fd, POLLIN, dl, "read"));
        ssize_t n = ::recv(c.fd, buf.data(), buf.size(), dl ? MSG_DONTWAIT : 0);
        if (n >= 0) return static_cast<size_t>(n);
        int e = errno;
        if (e == EINTR) continue;
        if (dl && (e == EAGAIN || e == EWOULDBLOCK)) continue;
        // A Unix-domain peer that closes with unread data resets the connection; for the
        // reader that is simply the end of the stream.
        if (e == ECONNRESET) return size_t{0};
        return err(IoError::from_errno(e));
    }
}

// One send of `pieces` gathered, at most kMaxPieces of them. With a deadline the send is
// tried first and waited for only when the socket has no room: a socket that takes the bytes
// costs one system call.
constexpr size_t kMaxPieces = 64;

Result<size_t, IoError> conn_write_pieces(detail::Conn& c, std::span<const std::string_view> pieces,
                                          std::optional<Deadline> dl) {
    if (c.desync.load()) return err(codec::desync_error());
    dl = effective(dl, c.write_timeout_ms);
    iovec iov[kMaxPieces];
    size_t count = 0;
    for (auto p : pieces) {
        if (count == kMaxPieces) break;
        if (p.empty()) continue;
        iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
    }
    if (count == 0) return size_t{0};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = count;
    for (;;) {
        ssize_t n = ::sendmsg(c.fd, &m, MSG_NOSIGNAL | (dl ? MSG_DONTWAIT : 0));
        if (n >= 0) return static_cast<size_t>(n);
        int e = errno;
        if (e == EINTR) continue;
        if (dl && (e == EAGAIN || e == EWOULDBLOCK)) {
            ORVO_TRY(wait_fd(c.fd, POLLOUT, dl, "write"));
            continue;
        }
        return err(IoError::from_errno(e));
    }
}

Result<size_t, IoError> conn_write(detail::Conn& c, std::span<const uint8_t> buf, std::optional<Deadline> dl) {
    const std::string_view one(reinterpret_cast<const char*>(buf.data()), buf.size());
    return conn_write_pieces(c, std::span<const std::string_view>(&one, 1), dl);
}

void set_timeout(std::atomic<int64_t>& slot, std::optional<std::chrono::milliseconds> t) {
    slot.store(t ? std::max<int64_t>(0, t->count()) : -1);
}

std::optional<uint32_t> peer_uid_of(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return static_cast<uint32_t>(cred.uid);
}

bool uses_runtime_folder(std::string_view name) { return name.find('/') == std::string_view::npos; }

// The folder must be a real folder of this user that group and others cannot enter, or
// another user could plant or take over the sockets in it.
Status<IoError> check_private_folder(const std::string& folder, bool create) {
    if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return err(IoError::from_errno(errno, fmt::format("cannot create runtime folder {}", folder)));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        int e = errno;
        if (!create && e == ENOENT) return Unit{};  // nothing there: the connect reports it
        return err(IoError::from_errno(e, fmt::format("runtime folder {}", folder)));
    }
    std::string why;
    if (!S_ISDIR(st.st_mode)) {
        why = "not a folder";
    } else if (st.st_uid != ::geteuid()) {
        why = fmt::format("owned by uid {}", st.st_uid);
    } else if ((st.st_mode & 077) != 0) {
        why = fmt::format("mode {:04o} gives access to group or others", st.st_mode & 07777);
    }
    if (!why.empty())
        return err(IoError::make(IoKind::PermissionDenied,
                                 fmt::format("runtime folder {} is not a private folder of this user: {}", folder, why)));
    return Unit{};
}

sockaddr_un address_of(const std::string& path, socklen_t& len) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return a;
}

// One connect attempt on a fresh socket; the connected descriptor or errno.
Result<int, int> connect_once(const std::string& path, bool nonblocking) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return err(errno);
    socklen_t len;
    sockaddr_un a = address_of(path, len);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) return fd;
    int e = errno;
    if (e == EINTR || (nonblocking && (e == EINPROGRESS || e == EAGAIN))) {
        if (nonblocking) return fd;  // the caller only asks whether someone answers
        // An interrupted connect goes on in the background: wait for its outcome.
        pollfd p{fd, POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        int so = 0;
        socklen_t sl = sizeof so;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &sl) == 0 && so == 0) return fd;
        e = so != 0 ? so : errno;
    }
    ::close(fd);
    return err(e);
}

// Held while one listen probes, replaces and binds a socket name. Those steps are not one
// atomic act: without it, two listens of one stale name could both see it refused, and the
// second would unlink the first one's fresh socket and bind its own, leaving the first
// listener unreachable. The lock file sits beside the socket as "NAME.lock" and goes when the
// lock is released; whoever removes it holds it, and a taker that finds the name no longer
// naming the file it locked tries again, so removing it never lets two holders in.
class NameLock {
public:
    static Result<NameLock, IoError> take(const std::string& socket_path) {
        std::string path = socket_path + ".lock";
        auto failed = [&](int e) { return IoError::from_errno(e, fmt::format("lock file {}", path)); };
        for (;;) {
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) return err(failed(errno));
            struct stat held {};
            if (::fstat(fd, &held) != 0) {
                int e = errno;
                ::close(fd);
                return err(failed(e));
            }
            // Someone else's file could be held by them for ever.
            if (!S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
                ::close(fd);
                return err(IoError::make(IoKind::PermissionDenied,
                                         fmt::format("lock file {} is not a file of this user", path)));
            }
            int r;
            while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
            }
            if (r != 0) {
                int e = errno;
                ::close(fd);
                return err(failed(e));
            }
            struct stat named {};
            if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
                return NameLock(fd, std::move(path));
            // The previous holder removed the file while this one waited for it: start over.
            ::close(fd);
        }
    }
    NameLock(NameLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
    NameLock(const NameLock&) = delete;
    NameLock& operator=(const NameLock&) = delete;
    NameLock& operator=(NameLock&&) = delete;
    ~NameLock() {
        if (fd_ < 0) return;
        ::unlink(path_.c_str());  // while still held: a waiter on this file finds it gone and starts over
        ::close(fd_);
    }

private:
    NameLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

}  // namespace

// ---- streams ----

LocalStream::~LocalStream() = default;
RecvHalf::~RecvHalf() = default;
SendHalf::~SendHalf() = default;

namespace detail {

Result<size_t, IoError> ReadSide::read_some(std::span<uint8_t> buf, std::optional<Deadline> deadline) {
    return conn_read(conn(), buf, deadline);
}
bool ReadSide::wait_gone(int wake, size_t want, std::optional<Deadline> until) {
    const int fd = conn().fd;
    bool watch_socket = true;
    for (;;) {
        pollfd p[2] = {{wake, POLLIN, 0}, {fd, POLLRDHUP, 0}};
        const int t = until ? remaining_ms(*until) : -1;
        const int r = ::poll(p, watch_socket ? 2 : 1, t);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) {
            if (until && Clock::now() < *until) continue;
            return false;
        }
        if (watch_socket && p[1].revents != 0) {
            if ((p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
            // The peer sends no more: it is gone unless the rest of the frame is in already.
            int unread = 0;
            if (::ioctl(fd, FIONREAD, &unread) != 0 || unread < 0 || static_cast<size_t>(unread) < want) return true;
            watch_socket = false;
        }
        if (p[0].revents != 0) return false;
    }
}

codec::Reader::Ready ReadSide::wait_ready(int wake, std::optional<Deadline> until) {
    const int fd = conn().fd;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int r = ::poll(p, 2, until ? remaining_ms(*until) : -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return Ready::Readable;  // the read reports it
        }
        if (r == 0) {
            if (until && Clock::now() < *until) continue;
            return Ready::TimedOut;
        }
        if (p[0].revents != 0) return Ready::Readable;
        return Ready::Woken;
    }
}

void ReadSide::set_read_timeout(std::optional<std::chrono::milliseconds> t) { set_timeout(conn().read_timeout_ms, t); }

Result<size_t, IoError> WriteSide::write_some(std::span<const uint8_t> buf, std::optional<Deadline> deadline) {
    return conn_write(conn(), buf, deadline);
}
Result<size_t, IoError> WriteSide::write_some_vectored(std::span<const std::string_view> pieces,
                                                       std::optional<Deadline> deadline) {
    return conn_write_pieces(conn(), pieces, deadline);
}
void WriteSide::mark_desynchronised() { conn().desync.store(true); }
bool WriteSide::desynchronised() const { return conn().desync.load(); }
void WriteSide::set_write_timeout(std::optional<std::chrono::milliseconds> t) {
    set_timeout(conn().write_timeout_ms, t);
}

}  // namespace detail

detail::Conn& LocalStream::conn() const { return checked(c_); }
detail::Conn& RecvHalf::conn() const { return checked(c_); }
detail::Conn& SendHalf::conn() const { return checked(c_); }

std::optional<uint32_t> LocalStream::peer_uid() const { return peer_uid_of(checked(c_).fd); }

std::pair<RecvHalf, SendHalf> LocalStream::split() && {
    checked(c_);
    auto c = std::move(c_);
    return {RecvHalf(c), SendHalf(c)};
}

void SendHalf::shutdown() {
    if (c_ && c_->fd >= 0) ::shutdown(c_->fd, SHUT_RDWR);
}

void LocalStream::shutdown_send() { ::shutdown(checked(c_).fd, SHUT_WR); }

void Hangup::operator()() const {
    if (auto c = c_.lock(); c && c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
}

// ---- listener ----

LocalListener::LocalListener(LocalListener&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_) {
    o.fd_ = -1;
}

LocalListener& LocalListener::operator=(LocalListener&& o) noexcept {
    if (this != &o) {
        close_and_unlink();
        fd_ = o.fd_;
        path_ = std::move(o.path_);
        dev_ = o.dev_;
        ino_ = o.ino_;
        o.fd_ = -1;
    }
    return *this;
}

LocalListener::~LocalListener() { close_and_unlink(); }

void LocalListener::close_and_unlink() {
    if (fd_ < 0) return;
    struct stat st {};
    // Only our own socket file goes: a later listener may have replaced it under the name.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && static_cast<uint64_t>(st.st_dev) == dev_ &&
        static_cast<uint64_t>(st.st_ino) == ino_)
        ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

Result<LocalStream, IoError> LocalListener::accept(std::optional<Deadline> deadline) {
    if (fd_ < 0) fatal("accept on a moved-from listener");
    const uid_t me = ::geteuid();
    for (;;) {
        ORVO_TRY(wait_fd(fd_, POLLIN, deadline, "accept"));
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            int e = errno;
            // Another caller may have taken the connection (the listener does not block).
            if (e == EINTR || e == ECONNABORTED || e == EAGAIN || e == EWOULDBLOCK) continue;
            return err(IoError::from_errno(e, "accept"));
        }
        auto uid = peer_uid_of(c);
        if (!uid || (*uid != me && *uid != 0)) {
            // Another user's process reached the socket: close it before it can say anything.
            ::close(c);
            continue;
        }
        return LocalStream(std::make_shared<detail::Conn>(c));
    }
}

// ---- names ----

std::string runtime_folder(const env::Source& src) {
    auto xdg = src.get_raw("XDG_RUNTIME_DIR");
    if (xdg && !xdg->empty() && (*xdg)[0] == '/') return *xdg + "/orvo-core";
    return fmt::format("/tmp/orvo-core-{}", ::geteuid());
}

Result<std::string, IoError> socket_path(std::string_view name, const env::Source& src) {
    // A C interface would cut the name at the NUL and bind some other path.
    if (text::has_nul(name))
        return err(IoError::make(IoKind::InvalidInput,
                                 fmt::format("socket name contains a NUL byte: {}", text::debug_quote(name))));
    if (name.empty()) return err(IoError::make(IoKind::InvalidInput, "socket name is empty"));
    std::string path;
    if (!uses_runtime_folder(name)) {
        path = std::string(name);
    } else {
        if (name == "." || name == "..")
            return err(IoError::make(IoKind::InvalidInput,
                                     fmt::format("socket name {} is not a file name", text::debug_quote(name))));
        path = runtime_folder(src) + "/" + std::string(name);
    }
    if (path.size() > kSunPathMax)
        return err(IoError::make(IoKind::InvalidInput,
                                 fmt::format("socket path is {} bytes, longer than the limit of {} bytes: {}",
                                             path.size(), kSunPathMax, path)));
    return path;
}

Result<LocalListener, IoError> listen(std::string_view name, const env::Source& src) {
    auto path_r = socket_path(name, src);
    if (!path_r.ok()) return err(std::move(path_r).error());
    std::string path = std::move(path_r).value();
    if (uses_runtime_folder(name)) ORVO_TRY(check_private_folder(runtime_folder(src), true));
    auto lock = NameLock::take(path);
    if (!lock.ok()) return err(std::move(lock).error());

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        auto probe = connect_once(path, true);
        if (probe.ok()) {
            ::close(*probe);
            return err(IoError::make(IoKind::AddrInUse, fmt::format("address in use: {}", path)));
        }
        // Nobody answers: a listener that died without cleaning up. Replace its file.
        if (probe.error() == ECONNREFUSED) ::unlink(path.c_str());
    }
    // Any other file under the name stays; bind then fails with "address in use".

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return err(IoError::from_errno(errno, "socket"));
    socklen_t len;
    sockaddr_un a = address_of(path, len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        int e = errno;
        ::close(fd);
        return err(IoError::from_errno(e, fmt::format("bind {}", path)));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return err(IoError::from_errno(e, fmt::format("listen {}", path)));
    }
    if (::lstat(path.c_str(), &st) != 0) {
        int e = errno;
        ::close(fd);
        return err(IoError::from_errno(e, fmt::format("stat {}", path)));
    }
    return LocalListener(fd, std::move(path), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

Result<LocalStream, IoError> connect(std::string_view name, const env::Source& src) {
    auto path_r = socket_path(name, src);
    if (!path_r.ok()) return err(std::move(path_r).error());
    const std::string& path = path_r.value();
    if (uses_runtime_folder(name)) ORVO_TRY(check_private_folder(runtime_folder(src), false));
    auto fd = connect_once(path, false);
    if (!fd.ok()) return err(IoError::from_errno(fd.error(), fmt::format("connect {}", path)));
    return LocalStream(std::make_shared<detail::Conn>(*fd));
}

Result<std::pair<LocalStream, LocalStream>, IoError> stream_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return err(IoError::from_errno(errno, "socketpair"));
    return std::pair<LocalStream, LocalStream>(LocalStream(std::make_shared<detail::Conn>(fds[0])),
                                               LocalStream(std::make_shared<detail::Conn>(fds[1])));
}

}  // namespace local_socket
