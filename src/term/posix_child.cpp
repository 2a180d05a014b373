#include "term/posix_child.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/text.hpp"

namespace posix_child {

namespace {

// The soft descriptor limit children are given back, or -1 while it was never raised.
std::atomic<long long> g_child_nofile{-1};

std::string call_failed(const char* call, int code) {
    return fmt::format("{} failed: {}", call, errno_message(code));
}

// The stage of the child's start-up that failed, sent back with errno.
enum Stage : int {
    kStageSetsid = 1,
    kStageCtty,
    kStageDup,
    kStageClose,
    kStageChdir,
    kStageExec,
    kStageGroup,
};

struct ChildReport {
    int stage;
    int code;
};

bool is_exec_file(const std::string& path, bool& exists_not_exec) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (::access(path.c_str(), X_OK) == 0) return true;
    exists_not_exec = true;
    return false;
}

// A bare name is looked up on the child's PATH, as execvp would, but here in the parent so
// that the child only calls execve. No PATH means nothing is found: a built-in list would
// start a program the child's own environment cannot name. Returns errno on failure.
Result<std::string, int> find_program(const std::string& program,
                                      const std::map<std::string, std::string>& env) {
    if (program.empty()) return err(ENOENT);
    if (program.find('/') != std::string::npos) return program;
    auto it = env.find("PATH");
    if (it == env.end()) return err(ENOENT);
    bool denied = false;
    std::string_view rest = it->second;
    while (true) {
        size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        std::string candidate = dir.empty() ? program : dir + "/" + program;
        if (is_exec_file(candidate, denied)) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return err(denied ? EACCES : ENOENT);
}

Result<std::string, IoError> absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::string buf(PATH_MAX, '\0');
    if (!::getcwd(buf.data(), buf.size())) {
        int e = errno;
        return err(ioerr::make(ioerr::from_errno(e).kind, call_failed("getcwd", e)));
    }
    buf.resize(std::strlen(buf.c_str()));
    if (path.rfind("./", 0) == 0) return buf + "/" + path.substr(2);
    return buf + "/" + path;
}

Status<std::string> check_command(const ExecSpec& spec) {
    if (text::has_nul(spec.program))
        return err(fmt::format("the program {} contains a NUL byte", text::debug_quote(spec.program)));
    for (size_t i = 0; i < spec.args.size(); ++i)
        if (text::has_nul(spec.args[i]))
            return err(fmt::format("argument {} {} contains a NUL byte", i + 1,
                                   text::debug_quote(spec.args[i])));
    if (spec.cwd && text::has_nul(*spec.cwd))
        return err(fmt::format("the working folder {} contains a NUL byte",
                               text::debug_quote(*spec.cwd)));
    for (const auto& [name, value] : spec.env) {
        if (name.empty() || name.find('=') != std::string::npos)
            return err(fmt::format("environment variable name {} is empty or contains '='",
                                   text::debug_quote(name)));
        if (text::has_nul(name) || text::has_nul(value))
            return err(fmt::format("environment variable {} contains a NUL byte",
                                   text::debug_quote(name)));
    }
    return Unit{};
}

IoError stage_error(const ChildReport& r, const ExecSpec& spec) {
    IoError e = ioerr::from_errno(r.code);
    const std::string why = e.message;
    switch (r.stage) {
        case kStageExec: return e;
        case kStageChdir:
            e.message = fmt::format("cannot enter the working folder {}: {}",
                                    text::debug_quote(spec.cwd.value_or("")), why);
            break;
        case kStageSetsid: e.message = "setsid failed: " + why; break;
        case kStageGroup: e.message = "cannot give the child a process group of its own: " + why; break;
        case kStageCtty: e.message = "cannot make the pty the controlling terminal: " + why; break;
        case kStageDup: e.message = "cannot attach the child's standard streams: " + why; break;
        default: e.message = "cannot close inherited descriptors: " + why; break;
    }
    return e;
}

// How the child's standard streams are wired: on a terminal, `fds[0]` is the slave and goes
// onto 0, 1 and 2; on pipes, `fds[0]` goes onto 0 and `fds[1]` onto 1, and 2 is shared.
struct ChildWiring {
    bool terminal = false;
    Fd fds[2];
};

// What the child sees of the wiring: plain descriptor numbers it may move.
struct ChildFds {
    bool terminal;
    int fds[2];
};

// Everything the child needs, made ready before it starts: it may not allocate, take a lock
// or write to any of this (it shares our memory until its exec).
struct ChildArgs {
    ChildFds wiring;
    int report;  // the write end of the report pipe
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* cwd;  // null: stay in our folder
    int max_fd;
    long long nofile;  // the soft descriptor limit to give the child, or -1 to leave it
};

// The child, from its start to execve or _exit. It runs in our memory, on this thread's stack
// below the caller's frame, while this thread waits, and our other threads run on: only
// async-signal-safe calls, no allocation, no write to anything but its own locals. It
// reports a failure through the close-on-exec pipe, which also serves where the start
// turns into a real fork (as a sanitizer may make it).
[[noreturn]] __attribute__((noinline)) void child_main(const ChildArgs& args) {
    ChildFds wiring = args.wiring;
    int report = args.report;
    auto fail = [&](int stage) {
        ChildReport r{stage, errno};
        ssize_t ignored = ::write(report, &r, sizeof r);
        (void)ignored;
        ::_exit(127);
    };

    // The dispositions are the child's own (it does not share our handler table), so this
    // leaves ours alone.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);

    // The child leads its own group (a session too, on a terminal), so one kill of the group
    // also ends what it starts.
    if (wiring.terminal) {
        if (::setsid() < 0) fail(kStageSetsid);
    } else if (::setpgid(0, 0) < 0) {
        fail(kStageGroup);
    }

    // Keep every descriptor we still need above the standard ones, so the dup2 calls below
    // cannot clobber one of them (the parent may run with 0, 1 or 2 closed).
    auto lift = [&](int& fd) {
        if (fd < 0 || fd > 2) return;
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) fail(kStageDup);
        fd = moved;
    };
    lift(report);
    lift(wiring.fds[0]);
    lift(wiring.fds[1]);

    if (wiring.terminal) {
        if (::ioctl(wiring.fds[0], TIOCSCTTY, 0) < 0) fail(kStageCtty);
        for (int fd = 0; fd <= 2; ++fd)
            if (::dup2(wiring.fds[0], fd) < 0) fail(kStageDup);
    } else {
        if (::dup2(wiring.fds[0], 0) < 0) fail(kStageDup);
        if (::dup2(wiring.fds[1], 1) < 0) fail(kStageDup);
    }

    // Everything else goes, except the report pipe, which close-on-exec shuts at exec. Where
    // close_range is missing (older kernels), each descriptor is closed in turn. The child
    // has a descriptor table of its own: this closes nothing of ours.
    auto close_span = [&](unsigned lo, unsigned hi) {
        if (lo > hi) return;
        if (::close_range(lo, hi, 0) == 0) return;
        unsigned top = hi < static_cast<unsigned>(args.max_fd) ? hi : static_cast<unsigned>(args.max_fd);
        for (unsigned fd = lo; fd <= top; ++fd) ::close(static_cast<int>(fd));
    };
    close_span(3, static_cast<unsigned>(report) - 1);
    close_span(static_cast<unsigned>(report) + 1, ~0U);

    if (args.cwd && ::chdir(args.cwd) < 0) fail(kStageChdir);

    if (args.nofile >= 0) {
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
            lim.rlim_cur = static_cast<rlim_t>(args.nofile);
            (void)::setrlimit(RLIMIT_NOFILE, &lim);  // at worst the child keeps the raised one
        }
    }

    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args.path, args.argv, args.envp);
    fail(kStageExec);
    ::_exit(127);
}

// Starts the child with vfork: the child borrows our memory, and this thread waits until the
// child has called execve or ended, so nothing of the parent is copied and the cost stays the
// same however many threads, mappings and pages the broker holds (a fork copies the page
// tables of every mapping, and every page either side writes afterwards faults). The child
// must never return into this frame; it calls child_main at once, which never returns.
__attribute__((noinline)) pid_t start_child(const ChildArgs& args) {
    pid_t pid = ::vfork();
    if (pid == 0) child_main(args);
    return pid;
}

Result<std::shared_ptr<Process>, IoError> spawn_wired(ChildWiring wiring, const ExecSpec& spec) {
    if (auto s = check_command(spec); !s.ok())
        return err(ioerr::make(ioerr::Kind::InvalidInput, s.error()));

    auto found = find_program(spec.program, spec.env);
    if (!found.ok()) return err(ioerr::from_errno(found.error()));
    std::string path = *found;
    // The child changes folder before exec, so a relative path must be fixed here.
    if (path[0] != '/') {
        auto abs = absolute(path);
        if (!abs.ok()) return err(abs.error());
        path = *abs;
    }

    // Everything the child needs is built before it starts: it may not allocate.
    std::vector<std::string> env_entries;
    env_entries.reserve(spec.env.size());
    for (const auto& [name, value] : spec.env) env_entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string argv0 = spec.program;
    std::vector<std::string> args = spec.args;
    std::vector<char*> argv;
    argv.push_back(argv0.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* cwd = spec.cwd ? spec.cwd->c_str() : nullptr;
    long open_max = ::sysconf(_SC_OPEN_MAX);
    int max_fd = open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) : 65536;

    Fd ended(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!ended.valid()) return err(ioerr::last_os_error());
    auto report_pipe = make_pipe();
    if (!report_pipe.ok()) return err(report_pipe.error());
    Fd report_read = std::move(report_pipe->read);
    Fd report_write = std::move(report_pipe->write);

    const ChildArgs child_args{{wiring.terminal, {wiring.fds[0].get(), wiring.fds[1].get()}},
                               report_write.get(),
                               path.c_str(),
                               argv.data(),
                               envp.data(),
                               cwd,
                               max_fd,
                               g_child_nofile.load(std::memory_order_relaxed)};
    // No handler may run in the child before its dispositions are reset: one of ours would
    // run there on our memory.
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = start_child(child_args);
    int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    report_write.reset();
    wiring.fds[0].reset();
    wiring.fds[1].reset();
    if (pid < 0) return err(ioerr::make(ioerr::from_errno(fork_errno).kind, call_failed("vfork", fork_errno)));

    auto process = std::make_shared<Process>(pid, std::move(ended));
    ChildReport report{};
    size_t got = 0;
    while (got < sizeof report) {
        ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == 0) return process;  // the pipe closed at exec: the program runs

    (void)process->wait();  // the child ends at once after a failed start; reap it
    if (got < sizeof report)
        return err(ioerr::make(ioerr::Kind::Other, "the child ended before it could start the program"));
    return err(stage_error(report, spec));
}

}  // namespace

std::string errno_message(int code) { return ioerr::from_errno(code).message; }

Result<Fd, IoError> dup_cloexec(int fd) {
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return err(ioerr::from_errno(errno));
    return Fd(d);
}

Result<Pipe, IoError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return err(ioerr::last_os_error());
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::map<std::string, std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overlay) {
    auto out = env::snapshot();
    for (const auto& [name, value] : overlay) out[name] = value;
    return out;
}

void Process::signal_end() {
    uint64_t one = 1;
    ssize_t ignored = ::write(ended_.get(), &one, sizeof one);
    (void)ignored;  // a counter already at its limit stays readable
}

Result<uint32_t, IoError> Process::wait_ended() {
    {
        std::lock_guard lock(state_);
        if (reaped_) return code_;
    }
    while (true) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) {
            signal_end();
            // The code the reap will read from the status, taken from what the wait saw.
            if (info.si_code == CLD_EXITED) return static_cast<uint32_t>(info.si_status & 0xff);
            if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
                return 128u + static_cast<uint32_t>(info.si_status);
            return 1u;
        }
        if (errno == EINTR) continue;
        int e = errno;
        std::lock_guard lock(state_);
        if (reaped_) return code_;
        return err(ioerr::from_errno(e));
    }
}

void Process::hang_up() {
    std::lock_guard lock(state_);
    if (reaped_) return;
    ::kill(-pid_, SIGHUP);
}

Result<uint32_t, IoError> Process::wait() {
    // Wait without reaping, so the process id stays ours until the reap below, which
    // happens under the same lock that kill() checks.
    auto ended = wait_ended();
    if (!ended.ok()) return ended;
    std::lock_guard lock(state_);
    if (reaped_) return code_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return err(ioerr::from_errno(errno));
    }
    reaped_ = true;
    if (WIFEXITED(status)) code_ = static_cast<uint32_t>(WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) code_ = 128u + static_cast<uint32_t>(WTERMSIG(status));
    else code_ = 1;
    signal_end();
    return code_;
}

Result<bool, IoError> Process::has_exited() {
    std::lock_guard lock(state_);
    if (reaped_) return true;
    while (true) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid_;
        if (errno != EINTR) return err(ioerr::from_errno(errno));
    }
}

bool Process::reaped() const {
    std::lock_guard lock(state_);
    return reaped_;
}

void Process::kill() {
    std::lock_guard lock(state_);
    if (reaped_) return;
    // The child leads its own group; its descendants end with it.
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    signal_end();
}

Result<std::shared_ptr<Process>, IoError> spawn(TerminalStreams streams, const ExecSpec& spec) {
    ChildWiring wiring;
    wiring.terminal = true;
    wiring.fds[0] = std::move(streams.slave);
    return spawn_wired(std::move(wiring), spec);
}

Result<std::shared_ptr<Process>, IoError> spawn(PipeStreams streams, const ExecSpec& spec) {
    ChildWiring wiring;
    wiring.fds[0] = std::move(streams.stdin_read);
    wiring.fds[1] = std::move(streams.stdout_write);
    return spawn_wired(std::move(wiring), spec);
}

void raise_descriptor_limit() {
    static std::mutex mu;
    std::lock_guard l(mu);
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    const long long before = static_cast<long long>(lim.rlim_cur);
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    long long unset = -1;
    g_child_nofile.compare_exchange_strong(unset, before, std::memory_order_relaxed);
}

}  // namespace posix_child
