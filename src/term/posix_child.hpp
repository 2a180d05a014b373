// The POSIX seam for starting child programs: owned descriptors, the command to run, the
// child's process handle (wait, non-blocking exit check, group kill, an end signal for
// waiters), and one start-and-exec path with two ways of wiring the child's standard streams:
// onto a pseudo-terminal's child side (a hosted session) or onto pipes (a helper program
// such as a translation program). Both follow the same rules: the program is looked up on
// the PATH of the child's own environment, bad input is refused before anything starts,
// the child keeps no descriptor of ours beyond its standard streams, starts with default
// signal dispositions and an empty mask, and a failure at or before exec comes back to the
// caller with its errno instead of becoming a child that exits at once. A start costs the
// same however large this process is: the child borrows our memory until its exec (vfork)
// instead of copying it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "common/fd.hpp"
#include "common/ioerr.hpp"
#include "common/result.hpp"

namespace posix_child {

using ioerr::IoError;

// "No such file or directory (os error 2)".
std::string errno_message(int code);

using Fd = fd::Owned;

// A close-on-exec duplicate of `fd`. Error: the system's (EBADF, EMFILE).
Result<Fd, IoError> dup_cloexec(int fd);

// Both ends of a close-on-exec pipe.
struct Pipe {
    Fd read;
    Fd write;
};
// Error: the system's (EMFILE, ENFILE).
Result<Pipe, IoError> make_pipe();

// The environment a child starts from: a snapshot of the process environment with `overlay`
// laid over it (a later pair replaces an earlier variable of the same name).
std::map<std::string, std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overlay = {});

// What to start: `program` is looked up on the PATH of `env` when it holds no '/'.
struct ExecSpec {
    std::string program;
    std::vector<std::string> args;  // after argv[0], which is `program`
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;  // the child's whole environment
};

// A started child. Wait and kill share one small lock around the reaped flag, so a kill never
// signals a process id that was already reaped (and maybe reused). The child leads its own
// process group, so a kill reaches what it started.
class Process {
public:
    Process(pid_t pid, Fd ended) : pid_(pid), ended_(std::move(ended)) {}
    pid_t pid() const { return pid_; }

    // Blocks until the child ends, then reaps it: the exit status, or 128 + N for a child
    // ended by signal N. A second call returns the same code. Signals the end (`ended_fd`).
    // Error: the system's waitpid error.
    Result<uint32_t, IoError> wait();
    // Blocks until the child ends, without reaping it: the code wait will return. Signals
    // the end. Its process id, and so its group's, stays ours until `wait`. Error: as wait.
    Result<uint32_t, IoError> wait_ended();
    // SIGHUP to the child's process group, unless already reaped (the group's id might
    // name another group by then); the result of the signal is discarded.
    void hang_up();
    // Whether the child has ended, without blocking and without reaping it (its process id,
    // and so its group id, stays ours until `wait`). True once reaped. Error: as wait.
    Result<bool, IoError> has_exited();
    bool reaped() const;
    // SIGKILL to the child's process group, unless already reaped; the result of the signal
    // is discarded. Signals the end: nothing written to the child after a kill can matter.
    void kill();

    // Readable (and left so) once the child was killed, seen to end or reaped: lets a thread that waits
    // for the child to read its input give up when the child is gone.
    int ended_fd() const { return ended_.get(); }

private:
    void signal_end();

    const pid_t pid_;
    const Fd ended_;          // an eventfd, written once
    mutable std::mutex state_;  // innermost lock: held only for the reap or the signal
    bool reaped_ = false;
    uint32_t code_ = 0;
};

// The child's standard streams on a pseudo-terminal's child side: the child leads a new
// session with it as its controlling terminal and as descriptors 0, 1 and 2.
struct TerminalStreams {
    Fd slave;
};

// The child's standard input and output on pipe ends (the caller keeps the other ends);
// standard error is shared with us. The child leads a new process group.
struct PipeStreams {
    Fd stdin_read;
    Fd stdout_write;
};

// Starts and execs `spec` with its standard streams wired as `streams` says. The descriptors
// in `streams` are closed in the parent right after the start (a copy left open would keep
// end of output from ever arriving). Returns once exec succeeded. Errors: bad input (a NUL
// byte in the program, an argument, the folder or an environment entry; an environment name
// that is empty or holds '=') is refused as InvalidInput before anything starts; a program
// not found on PATH, or found but not executable, gives ENOENT or EACCES; a failure in the
// child before or at exec gives that errno, with the stage in the message unless it was
// the exec itself ("No such file or directory (os error 2)"); the child is then reaped.
Result<std::shared_ptr<Process>, IoError> spawn(TerminalStreams streams, const ExecSpec& spec);
Result<std::shared_ptr<Process>, IoError> spawn(PipeStreams streams, const ExecSpec& spec);

// Raises this process's soft limit on open descriptors to its hard limit (a broker holds
// several descriptors per session and would run out at a few hundred sessions with the
// common default of 1,024). Children started afterwards get the soft limit back as it was
// before the first raise, since programs may rely on the usual limit (select-based ones
// break above 1,024). A failure leaves the limit as it was. Any thread may call it.
void raise_descriptor_limit();

}  // namespace posix_child
