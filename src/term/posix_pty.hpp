// The POSIX seam under the pseudo-terminal session: file descriptors, I/O errors as the
// rest of the terminal layer reports them, opening a master/slave pair, starting a child
// on the slave side and the child's wait and kill handles. Nothing above this file issues
// a system call of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "common/ioerr.hpp"
#include "common/result.hpp"

namespace posix_pty {

using ioerr::IoError;

// "No such file or directory (os error 2)".
std::string errno_message(int code);

// An owned file descriptor, closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

// A close-on-exec duplicate of `fd`.
Result<Fd, IoError> dup_cloexec(int fd);

// One read(2), EINTR reported as Interrupted. EIO on a pty master (the slave side is gone)
// is end of output: 0 bytes.
Result<size_t, IoError> read_some(int fd, char* buf, size_t len);
// Writes every byte, retrying short and interrupted writes.
Status<IoError> write_all(int fd, std::string_view bytes);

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
// TIOCSWINSZ on the master.
Status<IoError> set_size(int master, uint16_t rows, uint16_t cols, uint16_t pixel_width,
                         uint16_t pixel_height);

// What to start: `program` is looked up on the PATH of `env` when it holds no '/'.
struct ExecSpec {
    std::string program;
    std::vector<std::string> args;  // after argv[0], which is `program`
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;  // the child's whole environment
};

// The child's process: wait and kill share one small lock around the reaped flag, so a
// kill never signals a process id that was already reaped (and maybe reused).
class Process {
public:
    explicit Process(pid_t pid) : pid_(pid) {}
    pid_t pid() const { return pid_; }

    // Blocks until the child ends, then reaps it: the exit status, or 128 + N for a child
    // ended by signal N. A second call returns the same code.
    Result<uint32_t, IoError> wait();
    // SIGKILL to the child's process group (it leads its own), unless already reaped.
    // The result of the signal is discarded.
    void kill();

private:
    const pid_t pid_;
    std::mutex state_;  // innermost lock: held only for the reap or the signal
    bool reaped_ = false;
    uint32_t code_ = 0;
};

// Forks and execs `spec` on the slave side `slave`: the child leads a new session with the
// slave as its controlling terminal and standard streams, keeps no other descriptor, has
// default signal dispositions and an empty mask. The caller's slave descriptor is closed
// right after the fork (a copy left open would keep end of output from ever arriving).
// Returns once exec succeeded; a failure before or at exec is returned as a message (the
// child is reaped), for example "No such file or directory (os error 2)". Bad input (NUL
// bytes, bad environment names) is refused before anything starts.
Result<std::shared_ptr<Process>, std::string> spawn(Fd slave, const ExecSpec& spec);

}  // namespace posix_pty
