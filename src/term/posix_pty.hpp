// The POSIX seam under the pseudo-terminal session: reading a master, opening a
// master/slave pair and sizing it. Starting the child on the slave side, and its wait and
// kill handles, are the child-process module's (posix_child). Nothing above these files
// issues a system call of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ioerr.hpp"
#include "common/result.hpp"
#include "term/posix_child.hpp"

namespace posix_pty {

using ioerr::IoError;

using posix_child::dup_cloexec;
using posix_child::errno_message;
using posix_child::Fd;

// The master is non-blocking (its readers and writers share one open file description), so
// every wait for it is a poll: a reader waits for output, a writer for room or for the
// child's end, and a reply that must not wait simply writes what fits.

// Makes the open file description of `fd` (shared by every duplicate of it) non-blocking.
// Error: the system's fcntl error.
Status<IoError> set_nonblocking(int fd);
// One read of at most `len` bytes, waiting (poll) until output is there. EINTR is reported
// as Interrupted. EIO on a pty master (the slave side is gone) is end of output: 0 bytes.
// Errors: Interrupted; the system's read or poll error otherwise.
Result<size_t, IoError> read_some(int fd, char* buf, size_t len);
// As read_some, and also the end of output once `ended_fd` is readable (the child has ended)
// and `let_go` is set: from the child's end on, the wait looks at `let_go` every 50 ms, so a
// terminal that something the child left behind still holds is read for no longer than its
// owner wants. With `wait_first` (the caller has just found nothing ready) it waits before
// its first read. Errors: as read_some.
Result<size_t, IoError> read_some_until_let_go(int fd, char* buf, size_t len, int ended_fd,
                                               const std::atomic<bool>& let_go, bool wait_first = false);
// As read_some on a non-blocking descriptor, without waiting: none when nothing is ready.
// Errors: as read_some.
Result<std::optional<size_t>, IoError> read_now(int fd, char* buf, size_t len);
// Writes every byte, waiting (poll) while the terminal has no room. Fails with BrokenPipe
// once `ended_fd` is readable (the child was killed or reaped) or the terminal hangs up
// while bytes are still waiting, so a child that stopped reading cannot hold the caller
// after it is gone. Errors: also the system's write or poll error.
Status<IoError> write_all(int fd, std::string_view bytes, int ended_fd);
// Writes what fits now, never waiting: the number of bytes taken (0 when full). Error: the
// system's write error (BrokenPipe once the terminal hung up).
Result<size_t, IoError> write_now(int fd, std::string_view bytes);

// A master with its slave side, both close-on-exec, the master without a controlling
// terminal role for us (O_NOCTTY).
struct PtyPair {
    Fd master;
    Fd slave;
};

// posix_openpt/grantpt/unlockpt/ptsname_r, the slave opened, the size set. Zero rows or
// columns are refused. Errors are plain texts (they become the open failure's message).
Result<PtyPair, std::string> open_pair(uint16_t rows, uint16_t cols, uint16_t pixel_width,
                                       uint16_t pixel_height);
// TIOCSWINSZ on the master. Error: the system's ioctl error (EBADF once it is let go).
Status<IoError> set_size(int master, uint16_t rows, uint16_t cols, uint16_t pixel_width,
                         uint16_t pixel_height);

}  // namespace posix_pty
