#include "term/posix_pty.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/text.hpp"

namespace posix_pty {

namespace {

std::string call_failed(const char* call, int code) {
    return fmt::format("{} failed: {}", call, errno_message(code));
}

// The stage of the child's start-up that failed, sent back with errno.
enum Stage : int { kStageSetsid = 1, kStageCtty, kStageDup, kStageClose, kStageChdir, kStageExec };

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
// that the child only calls execve. Returns errno on failure.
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

Result<std::string, std::string> absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::string buf(PATH_MAX, '\0');
    if (!::getcwd(buf.data(), buf.size())) return err(call_failed("getcwd", errno));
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

std::string stage_message(const ChildReport& r, const ExecSpec& spec) {
    std::string why = errno_message(r.code);
    switch (r.stage) {
        case kStageExec: return why;
        case kStageChdir:
            return fmt::format("cannot enter the working folder {}: {}",
                               text::debug_quote(spec.cwd.value_or("")), why);
        case kStageSetsid: return "setsid failed: " + why;
        case kStageCtty: return "cannot make the pty the controlling terminal: " + why;
        case kStageDup: return "cannot attach the pty to the standard streams: " + why;
        default: return "cannot close inherited descriptors: " + why;
    }
}

// Only async-signal-safe calls from here to execve or _exit: the parent may have other
// threads, whose locks are frozen in whatever state the fork found them.
[[noreturn]] void child_main(int slave, int report, const char* path, char* const* argv,
                             char* const* envp, const char* cwd, int max_fd) {
    auto fail = [&](int stage) {
        ChildReport r{stage, errno};
        ssize_t ignored = ::write(report, &r, sizeof r);
        (void)ignored;
        ::_exit(127);
    };

    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);

    if (::setsid() < 0) fail(kStageSetsid);

    // Keep both descriptors above the standard ones so the dup2 calls cannot clobber them.
    if (report <= 2) {
        int moved = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) fail(kStageDup);
        report = moved;
    }
    if (slave <= 2) {
        int moved = ::fcntl(slave, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) fail(kStageDup);
        slave = moved;
    }
    if (::ioctl(slave, TIOCSCTTY, 0) < 0) fail(kStageCtty);
    for (int fd = 0; fd <= 2; ++fd)
        if (::dup2(slave, fd) < 0) fail(kStageDup);

    // Everything else goes, except the report pipe, which close-on-exec shuts at exec.
    auto close_span = [&](unsigned lo, unsigned hi) {
        if (lo > hi) return;
        if (::close_range(lo, hi, 0) == 0) return;
        unsigned top = hi < static_cast<unsigned>(max_fd) ? hi : static_cast<unsigned>(max_fd);
        for (unsigned fd = lo; fd <= top; ++fd) ::close(static_cast<int>(fd));
    };
    close_span(3, static_cast<unsigned>(report) - 1);
    close_span(static_cast<unsigned>(report) + 1, ~0U);

    if (cwd && ::chdir(cwd) < 0) fail(kStageChdir);

    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    fail(kStageExec);
    ::_exit(127);
}

}  // namespace

std::string errno_message(int code) { return ioerr::from_errno(code).message; }

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<Fd, IoError> dup_cloexec(int fd) {
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return err(ioerr::from_errno(errno));
    return Fd(d);
}

Result<size_t, IoError> read_some(int fd, char* buf, size_t len) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    int e = errno;
    // Linux reports a master whose slave side is closed as EIO: that is the end of output.
    if (e == EIO) return size_t{0};
    return err(ioerr::from_errno(e));
}

Status<IoError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(ioerr::from_errno(errno));
        }
        if (n == 0) return err(ioerr::make(ioerr::Kind::Other, "failed to write whole buffer"));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Unit{};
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

Result<uint32_t, IoError> Process::wait() {
    {
        std::lock_guard lock(state_);
        if (reaped_) return code_;
    }
    // Wait without reaping, so the process id stays ours until the reap below, which
    // happens under the same lock that kill() checks.
    while (true) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno == EINTR) continue;
        int e = errno;
        std::lock_guard lock(state_);
        if (reaped_) return code_;
        return err(ioerr::from_errno(e));
    }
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
    return code_;
}

void Process::kill() {
    std::lock_guard lock(state_);
    if (reaped_) return;
    // The child leads its own group; its descendants in the terminal end with it.
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

Result<std::shared_ptr<Process>, std::string> spawn(Fd slave, const ExecSpec& spec) {
    ORVO_TRY(check_command(spec));

    auto found = find_program(spec.program, spec.env);
    if (!found.ok()) return err(errno_message(found.error()));
    std::string path = *found;
    // The child changes folder before exec, so a relative path must be fixed here.
    if (path[0] != '/') {
        auto abs = absolute(path);
        if (!abs.ok()) return err(abs.error());
        path = *abs;
    }

    // Everything the child needs is built before the fork: it may not allocate.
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

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return err(call_failed("pipe2", errno));
    Fd report_read(pipe_fds[0]);
    Fd report_write(pipe_fds[1]);

    // No handler may run in the child before its dispositions are reset.
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0)
        child_main(slave.get(), report_write.get(), path.c_str(), argv.data(), envp.data(), cwd,
                   max_fd);
    int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    slave.reset();
    report_write.reset();
    if (pid < 0) return err(call_failed("fork", fork_errno));

    auto process = std::make_shared<Process>(pid);
    ChildReport report{};
    size_t got = 0;
    while (got < sizeof report) {
        ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&report) + got,
                           sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == 0) return process;  // the pipe closed at exec: the program runs

    (void)process->wait();  // the child ends at once after a failed start; reap it
    if (got < sizeof report) return err(std::string("the child ended before it could start the program"));
    return err(stage_message(report, spec));
}

}  // namespace posix_pty
