// I/O errors as values: a kind a caller can branch on and a readable message, the form
// every file, pipe and socket failure takes ("No such file or directory (os error 2)").
//
// One type serves every layer: the store, the terminal, the effect journal and the frame
// codec, the local sockets and the handshake all report `IoError`, so no layer translates
// another's errors and an error keeps its kind and its number wherever it travels.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace frame {
// The handshake's refusal, carried as the inner error of the I/O error that ends a hello.
// Only the handshake creates and reads it; everyone else just copies the pointer.
struct FrameError;
}  // namespace frame

namespace ioerr {

// The class of an I/O failure. `kind_name` gives its text ("not-found", "invalid-data", ...).
enum class Kind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    BrokenPipe,
    AddrInUse,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    UnexpectedEof,
    Other,
};

// "not-found", "permission-denied", "connection-refused", "connection-reset", "broken-pipe",
// "addr-in-use", "already-exists", "would-block", "invalid-input", "invalid-data",
// "timed-out", "write-zero", "interrupted", "unexpected-eof", "other".
std::string_view kind_name(Kind k);

// The class an operating-system error number belongs to (ENOENT: NotFound, ...).
Kind kind_of_errno(int e);

// An I/O failure. `message` is its display text, for example "frame too large: 16777217
// bytes", "failed to fill whole buffer", or for an operating-system failure the system's text
// with its number: "Connection refused (os error 111)".
struct IoError {
    Kind kind = Kind::Other;
    std::string message;
    int os_code = 0;  // errno when the operating system reported it, else 0
    // The handshake refusal this error carries (a refused hello only).
    std::shared_ptr<const frame::FrameError> inner;

    // An error of the given kind with a message of the caller's.
    static IoError make(Kind kind, std::string message);
    // From errno `e`: kind from the number, message "<strerror> (os error <e>)".
    static IoError from_errno(int e);
    // As from_errno, with a context put in front: "<context>: <strerror> (os error <e>)".
    static IoError from_errno(int e, std::string_view context);

    const std::string& to_string() const { return message; }
    // "Custom { kind: InvalidData, error: \"...\" }" or "Os { code: 2, kind: NotFound, message: \"...\" }"
    std::string debug() const;
};

// The error of a failed system call: the kind that `errno_value` maps to and the message
// "{strerror} (os error {errno})".
inline IoError from_errno(int errno_value) { return IoError::from_errno(errno_value); }

// The error of the last failed system call (reads `errno`).
IoError last_os_error();

// An error of the given kind with a message of the caller's.
inline IoError make(Kind kind, std::string message) { return IoError::make(kind, std::move(message)); }

}  // namespace ioerr
