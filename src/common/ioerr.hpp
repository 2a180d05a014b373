// I/O errors as values: a kind a caller can branch on and a readable message, the form
// every file, pipe and socket failure takes ("No such file or directory (os error 2)").
#pragma once

#include <string>
#include <string_view>

namespace ioerr {

enum class Kind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    AddrInUse,
    ConnectionRefused,
    BrokenPipe,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    UnexpectedEof,
    Interrupted,
    Other,
};

struct IoError {
    Kind kind = Kind::Other;
    std::string message;

    const std::string& to_string() const { return message; }
};

// The error of a failed system call: the kind that `errno_value` maps to and the message
// "{strerror} (os error {errno})".
IoError from_errno(int errno_value);

// The error of the last failed system call (reads `errno`).
IoError last_os_error();

// An error of the given kind with a message of the caller's.
inline IoError make(Kind kind, std::string message) { return IoError{kind, std::move(message)}; }

}  // namespace ioerr
