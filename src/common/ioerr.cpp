/*
 * Turns an errno value, or a caller's own kind and message, into an `IoError`, and spells kinds in
 * two ways. The errno paths meet in one builder that sets kind, number and text together; the form
 * with a context only rewrites the message of its result. `os_code` later decides which debug
 * shape is printed.
 */
#include "common/ioerr.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/text.hpp"

namespace ioerr {

namespace {

std::string_view kind_debug(Kind k) {
    switch (k) {
        case Kind::NotFound: return "NotFound";
        case Kind::PermissionDenied: return "PermissionDenied";
        case Kind::ConnectionRefused: return "ConnectionRefused";
        case Kind::ConnectionReset: return "ConnectionReset";
        case Kind::BrokenPipe: return "BrokenPipe";
        case Kind::AddrInUse: return "AddrInUse";
        case Kind::AlreadyExists: return "AlreadyExists";
        case Kind::WouldBlock: return "WouldBlock";
        case Kind::InvalidInput: return "InvalidInput";
        case Kind::InvalidData: return "InvalidData";
        case Kind::TimedOut: return "TimedOut";
        case Kind::WriteZero: return "WriteZero";
        case Kind::Interrupted: return "Interrupted";
        case Kind::UnexpectedEof: return "UnexpectedEof";
        case Kind::Other: return "Other";
    }
    // Reached only for a value outside the enumerators; having no default case lets the compiler
    // warn when a new kind is missing above.
    return "Other";
}

std::string strerror_text(int e) {
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not live in `buf`.
    const char* s = strerror_r(e, buf, sizeof buf);
    // Copied before `buf` goes out of scope, since the text may live there.
    return std::string(s);
}

}  // namespace

std::string_view kind_name(Kind k) {
    switch (k) {
        case Kind::NotFound: return "not-found";
        case Kind::PermissionDenied: return "permission-denied";
        case Kind::ConnectionRefused: return "connection-refused";
        case Kind::ConnectionReset: return "connection-reset";
        case Kind::BrokenPipe: return "broken-pipe";
        case Kind::AddrInUse: return "addr-in-use";
        case Kind::AlreadyExists: return "already-exists";
        case Kind::WouldBlock: return "would-block";
        case Kind::InvalidInput: return "invalid-input";
        case Kind::InvalidData: return "invalid-data";
        case Kind::TimedOut: return "timed-out";
        case Kind::WriteZero: return "write-zero";
        case Kind::Interrupted: return "interrupted";
        case Kind::UnexpectedEof: return "unexpected-eof";
        case Kind::Other: return "other";
    }
    return "other";
}

// Several numbers can share a kind, and an unlisted one becomes Other. InvalidData, WriteZero and
// UnexpectedEof never come from here: they reach an error only through a kind the caller gives.
Kind kind_of_errno(int e) {
    switch (e) {
        case ENOENT: return Kind::NotFound;
        case EACCES:
        case EPERM: return Kind::PermissionDenied;
        case ECONNREFUSED: return Kind::ConnectionRefused;
        case ECONNRESET: return Kind::ConnectionReset;
        case EPIPE: return Kind::BrokenPipe;
        case EADDRINUSE: return Kind::AddrInUse;
        case EEXIST: return Kind::AlreadyExists;
        case EAGAIN: return Kind::WouldBlock;
        case EINVAL:
        case ENAMETOOLONG: return Kind::InvalidInput;
        case ETIMEDOUT: return Kind::TimedOut;
        case EINTR: return Kind::Interrupted;
        default: return Kind::Other;
    }
}

IoError IoError::make(Kind kind, std::string message) {
    IoError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

// The number is kept beside the kind because the mapping loses detail: EACCES and EPERM both
// become PermissionDenied, and only `os_code` and the message still tell them apart.
IoError IoError::from_errno(int e) {
    IoError out;
    out.kind = kind_of_errno(e);
    out.os_code = e;
    out.message = fmt::format("{} (os error {})", strerror_text(e), e);
    return out;
}

IoError IoError::from_errno(int e, std::string_view context) {
    IoError out = from_errno(e);
    out.message = fmt::format("{}: {}", context, out.message);
    return out;
}

std::string IoError::debug() const {
    // `make` leaves `os_code` at 0, so its errors take the Custom form below.
    if (os_code != 0)
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os_code, kind_debug(kind),
                           text::debug_quote(message));
    return fmt::format("Custom {{ kind: {}, error: {} }}", kind_debug(kind), text::debug_quote(message));
}

// Call it straight after the failed call: a later library call may change `errno`, even when it
// succeeds.
IoError last_os_error() { return from_errno(errno); }

}  // namespace ioerr
