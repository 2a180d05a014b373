#include "term/posix_pty.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

namespace posix_pty {

namespace {

std::string call_failed(const char* call, int code) {
    return fmt::format("{} failed: {}", call, errno_message(code));
}

// One read: its count, 0 at the end of output, none when nothing is ready (EAGAIN), or the
// error (EINTR among them). Linux reports a master whose slave side is closed as EIO: that is
// the end of output.
Result<std::optional<size_t>, IoError> read_once(int fd, char* buf, size_t len) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    int e = errno;
    if (e == EIO) return std::optional<size_t>(0);
    if (e == EAGAIN) return std::optional<size_t>();
    return err(ioerr::from_errno(e));
}

IoError ended_error() {
    return ioerr::make(ioerr::Kind::BrokenPipe, "the program in the terminal has ended");
}

}  // namespace

Status<IoError> set_nonblocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return err(ioerr::last_os_error());
    return Unit{};
}

Result<size_t, IoError> read_some(int fd, char* buf, size_t len) {
    while (true) {
        auto n = read_once(fd, buf, len);
        if (!n.ok()) return err(std::move(n).error());
        if (*n) return **n;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return err(ioerr::last_os_error());
        if (p.revents & POLLNVAL) return err(ioerr::from_errno(EBADF));
        // Output, a hang-up or an error: the next read says which.
    }
}

Result<size_t, IoError> read_some_until_let_go(int fd, char* buf, size_t len, int ended_fd,
                                               const std::atomic<bool>& let_go, bool wait_first) {
    constexpr int kRecheckMs = 50;
    // The child's end, once a wait has seen it (the descriptor stays readable from then on).
    bool ended = false;
    bool look = !wait_first;
    while (true) {
        if (let_go.load(std::memory_order_acquire)) return size_t{0};
        if (look) {
            auto n = read_once(fd, buf, len);
            if (!n.ok()) return err(std::move(n).error());
            if (*n) return **n;
        }
        look = true;
        // Until the child's end the wait is for output or that end; after it, for output in
        // steps, so that `let_go` is looked at.
        pollfd p[2] = {{fd, POLLIN, 0}, {ended_fd, POLLIN, 0}};
        int r = ended ? ::poll(p, 1, kRecheckMs) : ::poll(p, 2, -1);
        if (r < 0 && errno != EINTR) return err(ioerr::last_os_error());
        if (p[0].revents & POLLNVAL) return err(ioerr::from_errno(EBADF));
        if (!ended && r > 0 && (p[1].revents & POLLIN)) ended = true;
        // Output, a hang-up, an error or the child's end: the next turn says which.
    }
}

Result<std::optional<size_t>, IoError> read_now(int fd, char* buf, size_t len) {
    for (;;) {
        auto n = read_once(fd, buf, len);
        if (n.ok() || n.error().kind != ioerr::Kind::Interrupted) return n;
    }
}

Status<IoError> write_all(int fd, std::string_view bytes, int ended_fd) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return err(ioerr::from_errno(errno));
        if (n == 0) return err(ioerr::make(ioerr::Kind::Other, "failed to write whole buffer"));
        // No room: the child is not reading. Wait for room, or for the child's end, after
        // which no room will ever come.
        pollfd p[2] = {{fd, POLLOUT, 0}, {ended_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return err(ioerr::last_os_error());
        }
        if (p[1].revents & POLLIN) return err(ended_error());
        if (p[0].revents & POLLNVAL) return err(ioerr::from_errno(EBADF));
        if ((p[0].revents & (POLLHUP | POLLERR)) && !(p[0].revents & POLLOUT)) return err(ended_error());
    }
    return Unit{};
}

Result<size_t, IoError> write_now(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n < 0) return err(ioerr::from_errno(errno));
        break;
    }
    return done;
}

Result<PtyPair, std::string> open_pair(uint16_t rows, uint16_t cols, uint16_t pixel_width,
                                       uint16_t pixel_height) {
    if (rows == 0 || cols == 0)
        return err(fmt::format("invalid terminal size {}x{}: rows and columns must be above 0",
                               rows, cols));
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid()) return err(call_failed("posix_openpt", errno));
    if (::grantpt(master.get()) != 0) return err(call_failed("grantpt", errno));
    if (::unlockpt(master.get()) != 0) return err(call_failed("unlockpt", errno));
    char name[128];
    if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0)
        return err(call_failed("ptsname_r", rc > 0 ? rc : errno));
    if (auto s = set_size(master.get(), rows, cols, pixel_width, pixel_height); !s.ok())
        return err("TIOCSWINSZ failed: " + s.error().message);
    Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.valid()) return err(call_failed("opening the pty's child side", errno));
    return PtyPair{std::move(master), std::move(slave)};
}

Status<IoError> set_size(int master, uint16_t rows, uint16_t cols, uint16_t pixel_width,
                         uint16_t pixel_height) {
    struct winsize ws {};
    ws.ws_row = rows;
    ws.ws_col = cols;
    ws.ws_xpixel = pixel_width;
    ws.ws_ypixel = pixel_height;
    if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return err(ioerr::from_errno(errno));
    return Unit{};
}

}  // namespace posix_pty
