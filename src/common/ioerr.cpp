#include "common/ioerr.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ioerr {

namespace {
Kind kind_of(int e) {
    switch (e) {
        case ENOENT: return Kind::NotFound;
        case EACCES:
        case EPERM: return Kind::PermissionDenied;
        case EEXIST: return Kind::AlreadyExists;
        case EADDRINUSE: return Kind::AddrInUse;
        case ECONNREFUSED: return Kind::ConnectionRefused;
        case EPIPE: return Kind::BrokenPipe;
        case EAGAIN: return Kind::WouldBlock;
        case EINVAL: return Kind::InvalidInput;
        case ETIMEDOUT: return Kind::TimedOut;
        case EINTR: return Kind::Interrupted;
        default: return Kind::Other;
    }
}
}  // namespace

IoError from_errno(int errno_value) {
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not live in `buf`.
    const char* msg = strerror_r(errno_value, buf, sizeof buf);
    return IoError{kind_of(errno_value), fmt::format("{} (os error {})", msg, errno_value)};
}

IoError last_os_error() { return from_errno(errno); }

}  // namespace ioerr
