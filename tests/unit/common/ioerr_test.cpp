/*
 * Checks how system error numbers and hand-made errors become one error type with a kind, a number
 * and text. The first test sends a table of errno values through both ways of building an error,
 * then reads errno itself. The second builds errors from a kind and a message, and one from a
 * number with a prefix, and compares the plain and the debug rendering in full.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "common/ioerr.hpp"

namespace {

using ioerr::IoError;
using ioerr::Kind;

// Every layer reports the system's failures through this one type, so the kind a caller
// branches on and the number it checks (a shortage of descriptors, a reset peer) must come
// out of one table, whichever layer made the error.
TEST(IoErr, FromErrnoGivesKindNumberAndMessage) {
    struct Row {
        int e;
        Kind kind;
        std::string_view name;
    } rows[] = {
        {ENOENT, Kind::NotFound, "not-found"},
        {EACCES, Kind::PermissionDenied, "permission-denied"},
        {EPERM, Kind::PermissionDenied, "permission-denied"},
        {ECONNREFUSED, Kind::ConnectionRefused, "connection-refused"},
        {ECONNRESET, Kind::ConnectionReset, "connection-reset"},
        {EPIPE, Kind::BrokenPipe, "broken-pipe"},
        {EADDRINUSE, Kind::AddrInUse, "addr-in-use"},
        {EEXIST, Kind::AlreadyExists, "already-exists"},
        {EAGAIN, Kind::WouldBlock, "would-block"},
        {EINVAL, Kind::InvalidInput, "invalid-input"},
        {ENAMETOOLONG, Kind::InvalidInput, "invalid-input"},
        {ETIMEDOUT, Kind::TimedOut, "timed-out"},
        {EINTR, Kind::Interrupted, "interrupted"},
        {EMFILE, Kind::Other, "other"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.e);
        // The static member and the free function must give the same answer. EACCES and EPERM
        // share a kind, so the number is what still tells them apart.
        for (const IoError& e : {IoError::from_errno(r.e), ioerr::from_errno(r.e)}) {
            EXPECT_EQ(e.kind, r.kind);
            EXPECT_EQ(ioerr::kind_name(e.kind), r.name);
            EXPECT_EQ(e.os_code, r.e);
            EXPECT_EQ(e.to_string(), std::string(strerror(r.e)) + " (os error " + std::to_string(r.e) + ")");
        }
    }
    // Set directly before the call, since a library call in between may overwrite errno.
    errno = ENOENT;
    EXPECT_EQ(ioerr::last_os_error().os_code, ENOENT);
}

TEST(IoErr, MadeErrorsCarryNoNumberAndRenderTheirForm) {
    IoError made = ioerr::make(Kind::InvalidData, "frame \"x\"");
    EXPECT_EQ(made.os_code, 0);
    EXPECT_EQ(made.to_string(), "frame \"x\"");
    // Quotes in the message are escaped in the debug form, while the plain form above leaves them
    // bare.
    EXPECT_EQ(made.debug(), "Custom { kind: InvalidData, error: \"frame \\\"x\\\"\" }");
    EXPECT_EQ(IoError::make(Kind::WriteZero, "m").debug(), "Custom { kind: WriteZero, error: \"m\" }");

    // The prefix becomes part of the message in both forms; the debug form still shows the number
    // on its own as code 2.
    IoError os = IoError::from_errno(ENOENT, "open");
    EXPECT_EQ(os.to_string(), "open: No such file or directory (os error 2)");
    EXPECT_EQ(os.debug(), "Os { code: 2, kind: NotFound, message: \"open: No such file or directory (os error 2)\" }");
}

}  // namespace
