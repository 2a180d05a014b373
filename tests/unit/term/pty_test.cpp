#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "term/posix_child.hpp"
#include "term/pty.hpp"
#include "term/reader.hpp"
#include "term/winprog.hpp"
#include "term_support.hpp"

namespace {

using termtest::Collector;

pty::ChildCommand sh(const std::string& script) {
    auto r = winprog::resolve_program("sh");
    pty::ChildCommand c;
    c.program = r.program;
    c.args = {"-c", script};
    return c;
}

// A running session whose output is collected.
struct Hosted {
    std::shared_ptr<pty::PtySession> session;
    Collector out;
    reader::ReaderHandle reader;

    explicit Hosted(const pty::ChildCommand& cmd, pty::TerminalSize size = pty::pty_size(24, 80)) {
        auto s = pty::PtySession::spawn(cmd, size);
        if (!s.ok()) {
            ADD_FAILURE() << "spawn failed: " << s.error().to_string();
            return;
        }
        session = *s;
        auto r = reader::start_pty_reader(session, out.sink());
        if (!r.ok()) ADD_FAILURE() << r.error().to_string();
        else reader = *r;
    }
    ~Hosted() {
        if (session) session->kill();
    }
};

// The wait of another thread, bounded: a wait that never returns fails the test instead of
// hanging it (the thread is left behind holding its own reference).
std::optional<Result<uint32_t, pty::PtyError>> bounded_wait(std::shared_ptr<pty::PtySession> s) {
    auto done = std::make_shared<std::promise<Result<uint32_t, pty::PtyError>>>();
    auto fut = done->get_future();
    std::thread([s, done] { done->set_value(s->wait()); }).detach();
    if (fut.wait_for(termtest::deadline()) != std::future_status::ready) return std::nullopt;
    return fut.get();
}

TEST(PtySession, TypedLineReachesTheProgramAndIsEchoed) {
    Hosted h(sh("read line; echo \"got:$line\""));
    ASSERT_TRUE(h.session);
    ASSERT_TRUE(h.session->write_input("").ok()) << "an empty write succeeds";
    ASSERT_TRUE(h.session->write_input("hello world\r").ok());
    EXPECT_TRUE(h.out.wait_for("got:hello world\r\n")) << h.out.shown();
    EXPECT_TRUE(h.out.data().find("hello world\r\n") < h.out.data().find("got:"))
        << "the terminal echoes the line before the program answers: " << h.out.shown();
    auto code = bounded_wait(h.session);
    ASSERT_TRUE(code) << "wait must return once the program ends";
    ASSERT_TRUE(code->ok());
    EXPECT_EQ(**code, 0u);
    EXPECT_TRUE(termtest::finished(h.reader)) << "end of output must reach the reader";
    EXPECT_EQ(h.session->pid(), h.session->pid());
    EXPECT_TRUE(h.session->pid().has_value());
}

TEST(PtySession, ChildSeesSizeAndResize) {
    Hosted h(sh("stty size; read x; stty size"), pty::pty_size(24, 80));
    ASSERT_TRUE(h.session);
    ASSERT_TRUE(h.out.wait_for("24 80\r\n")) << h.out.shown();
    ASSERT_TRUE(h.session->resize(pty::pty_size(50, 132)).ok());
    ASSERT_TRUE(h.session->write_input("\r").ok());
    EXPECT_TRUE(h.out.wait_for("50 132\r\n")) << h.out.shown();

    auto zero = h.session->resize(pty::pty_size(0, 80));
    ASSERT_FALSE(zero.ok()) << "a zero size must be refused";
    EXPECT_EQ(zero.error().kind, pty::PtyError::Kind::Io);
}

TEST(PtySession, KillEndsTheGroupWhileAnotherThreadWaits) {
    // The background program ignores SIGHUP: the hang-up the kernel sends when the
    // terminal's leader dies would otherwise end it, and the test could not tell a group
    // kill from a kill of the leader alone.
    Hosted h(sh("trap '' HUP; sleep 300 & echo \"BG=$!.\"; wait"));
    ASSERT_TRUE(h.session);
    ASSERT_TRUE(h.out.wait_for(".\r\n")) << h.out.shown();
    std::string out = h.out.data();
    pid_t bg = std::stoi(out.substr(out.find("BG=") + 3));
    struct Reap {  // a failed test leaves no sleeper behind (and kills nothing else)
        pid_t pid;
        ~Reap() {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "sleep") ::kill(pid, SIGKILL);
        }
    } reap{bg};

    auto done = std::make_shared<std::promise<Result<uint32_t, pty::PtyError>>>();
    auto fut = done->get_future();
    auto s = h.session;
    std::thread([s, done] { done->set_value(s->wait()); }).detach();
    // The waiter holds the child lock while blocked; the kill must not need it.
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    h.session->kill();
    ASSERT_EQ(fut.wait_for(termtest::deadline()), std::future_status::ready)
        << "kill must end the child while another thread waits";
    auto code = fut.get();
    ASSERT_TRUE(code.ok()) << code.error().to_string();
    EXPECT_EQ(*code, 128u + SIGKILL);

    // The background program in the same terminal ends too (gone, or a zombie nobody reaps).
    auto gone = [&] {
        std::ifstream stat("/proc/" + std::to_string(bg) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        auto close = line.rfind(')');
        return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
    };
    auto until = std::chrono::steady_clock::now() + termtest::deadline();
    while (!gone() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone()) << "kill must reach the child's whole process group";

    h.session->kill();  // already reaped: nothing is signalled, still fine
    auto again = h.session->wait();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 128u + SIGKILL) << "a later wait reports the same exit";
}

// A child that stops reading (raw mode, so the terminal holds no line for it) leaves a large
// input write waiting for room that never comes. Ending the child must fail that write, not
// leave the writing thread blocked for good, also when a program that left the child's
// session still holds the terminal open (so the terminal itself never hangs up).
TEST(PtySession, BlockedWriteFailsWhenTheChildIsKilled) {
    struct Row {
        const char* name;
        const char* script;
    } rows[] = {
        {"the child alone", "stty raw -echo; echo READY.; exec sleep 300"},
        {"a program in another session keeps the terminal",
         "stty raw -echo; setsid sleep 300 & echo \"READY$!.\"; exec sleep 300"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Hosted h(sh(row.script));
        ASSERT_TRUE(h.session);
        ASSERT_TRUE(h.out.wait_for(".")) << h.out.shown();
        std::string ready = h.out.data();
        pid_t stray = std::atoi(ready.c_str() + ready.find("READY") + 5);
        struct Reap {  // the program outside the child's group is not ended by its kill
            pid_t pid;
            ~Reap() {
                if (pid > 0) ::kill(pid, SIGKILL);
            }
        } reap{stray};

        auto done = std::make_shared<std::promise<Status<pty::PtyError>>>();
        auto fut = done->get_future();
        auto s = h.session;
        std::thread([s, done] { done->set_value(s->write_input(std::string(4 << 20, 'x'))); }).detach();
        ASSERT_EQ(fut.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
            << "a child that reads nothing cannot take 4 MiB";

        h.session->kill();
        auto code = bounded_wait(h.session);
        ASSERT_TRUE(code) << "the child must end on kill";
        ASSERT_EQ(fut.wait_for(termtest::deadline()), std::future_status::ready)
            << "a write blocked on a child that has ended must return";
        auto r = fut.get();
        ASSERT_FALSE(r.ok()) << "the bytes never reached the child: the write must fail";
        EXPECT_EQ(r.error().kind, pty::PtyError::Kind::Io);

        auto later = h.session->write_input(std::string(1 << 20, 'y'));
        EXPECT_FALSE(later.ok()) << "a write after the end fails at once instead of blocking";
    }
}

TEST(PtySession, ExitCodes) {
    struct Row {
        const char* script;
        uint32_t code;
    } rows[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + SIGTERM},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.script);
        auto s = pty::PtySession::spawn(sh(r.script), pty::pty_size(24, 80));
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        auto code = bounded_wait(*s);
        ASSERT_TRUE(code) << "wait must return";
        ASSERT_TRUE(code->ok()) << code->error().to_string();
        EXPECT_EQ(**code, r.code);
        (*s)->kill();  // after the exit: still success, nothing else happens
    }
}

TEST(PtySession, SpawnFailuresAreReportedWithTheirCause) {
    const std::string missing_dir = "/nonexistent-orvo-folder";
    struct Row {
        const char* name;
        pty::ChildCommand cmd;
        pty::TerminalSize size;
        pty::PtyError::Kind kind;
        std::string text;  // the whole display text
    };
    auto with = [](pty::ChildCommand c, auto f) {
        f(c);
        return c;
    };
    const auto ok = pty::pty_size(24, 80);
    const Row rows[] = {
        {"missing bare program", {"orvo-no-such-program", {}, {}, {}}, ok,
         pty::PtyError::Kind::Spawn,
         "failed to spawn a child under the pty: No such file or directory (os error 2)"},
        {"missing path", {"/nonexistent-orvo/prog", {}, {}, {}}, ok, pty::PtyError::Kind::Spawn,
         "failed to spawn a child under the pty: No such file or directory (os error 2)"},
        {"not a program", {"/dev/null", {}, {}, {}}, ok, pty::PtyError::Kind::Spawn,
         "failed to spawn a child under the pty: Permission denied (os error 13)"},
        {"missing working folder", with(sh("exit 0"), [&](auto& c) { c.cwd = missing_dir; }), ok,
         pty::PtyError::Kind::Spawn,
         "failed to spawn a child under the pty: cannot enter the working folder "
         "\"/nonexistent-orvo-folder\": No such file or directory (os error 2)"},
        {"NUL in an argument", with(sh("exit 0"), [](auto& c) { c.args.push_back(std::string("a\0b", 3)); }),
         ok, pty::PtyError::Kind::Spawn,
         "failed to spawn a child under the pty: argument 3 \"a\\0b\" contains a NUL byte"},
        {"NUL in the program", {std::string("sh\0x", 4), {}, {}, {}}, ok, pty::PtyError::Kind::Spawn,
         "failed to spawn a child under the pty: the program \"sh\\0x\" contains a NUL byte"},
        {"NUL in the folder", with(sh("exit 0"), [](auto& c) { c.cwd = std::string("/\0tmp", 5); }),
         ok, pty::PtyError::Kind::Spawn,
         "failed to spawn a child under the pty: the working folder \"/\\0tmp\" contains a NUL byte"},
        {"NUL in a value", with(sh("exit 0"), [](auto& c) { c.env.push_back({"ORVO_X", std::string("a\0", 2)}); }),
         ok, pty::PtyError::Kind::Spawn,
         "failed to spawn a child under the pty: environment variable \"ORVO_X\" contains a NUL byte"},
        {"'=' in a name", with(sh("exit 0"), [](auto& c) { c.env.push_back({"A=B", "1"}); }), ok,
         pty::PtyError::Kind::Spawn,
         "failed to spawn a child under the pty: environment variable name \"A=B\" is empty or "
         "contains '='"},
        {"empty name", with(sh("exit 0"), [](auto& c) { c.env.push_back({"", "1"}); }), ok,
         pty::PtyError::Kind::Spawn,
         "failed to spawn a child under the pty: environment variable name \"\" is empty or "
         "contains '='"},
        {"zero rows", sh("exit 0"), pty::pty_size(0, 80), pty::PtyError::Kind::Open,
         "failed to open a pty: invalid terminal size 0x80: rows and columns must be above 0"},
        {"zero columns", sh("exit 0"), pty::pty_size(24, 0), pty::PtyError::Kind::Open,
         "failed to open a pty: invalid terminal size 24x0: rows and columns must be above 0"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto s = pty::PtySession::spawn(r.cmd, r.size);
        ASSERT_FALSE(s.ok()) << "spawn must fail";
        EXPECT_EQ(s.error().kind, r.kind);
        EXPECT_EQ(s.error().to_string(), r.text);
    }
}

TEST(PtySession, ReaderIsTakenOnce) {
    auto s = pty::PtySession::spawn(sh("exit 0"), pty::pty_size(24, 80));
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_TRUE((*s)->take_reader().ok());
    auto second = (*s)->take_reader();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, pty::PtyError::Kind::ReaderTaken);
    EXPECT_EQ(second.error().to_string(), "the surface reader was already taken");
    bool called = false;
    auto started = reader::start_pty_reader(*s, [&](std::string_view) { called = true; });
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().to_string(), "the surface reader was already taken");
    EXPECT_FALSE(called);
    ASSERT_TRUE(bounded_wait(*s));
}

// What the child starts with: the broker's environment with the request's entries over it,
// its folder, nothing inherited beyond the terminal, default signals.
TEST(PtySession, ChildStartsClean) {
    termtest::TempDir dir;
    env::set("ORVO_TERM_TEST_BASE", "base");
    env::set("ORVO_TERM_TEST_OVER", "old");
    // A descriptor without close-on-exec, as a careless library might leave one.
    int leak = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 3);
    pty::ChildCommand cmd = sh(
        "echo \"env=$ORVO_TERM_TEST_BASE,$ORVO_TERM_TEST_OVER,$ORVO_TERM_TEST_NEW\"; "
        "echo \"pwd=$(pwd -P)\"; "
        "if [ -e /proc/self/fd/" + std::to_string(leak) + " ]; then echo fd=leaked; else echo fd=closed; fi; "
        "grep -E '^Sig(Blk|Ign)' /proc/self/status; echo END");
    cmd.cwd = dir.path();
    cmd.env = {{"ORVO_TERM_TEST_OVER", "first"}, {"ORVO_TERM_TEST_NEW", "new"},
               {"ORVO_TERM_TEST_OVER", "new"}};
    Hosted h(cmd);
    ::close(leak);
    env::unset("ORVO_TERM_TEST_BASE");
    env::unset("ORVO_TERM_TEST_OVER");
    ASSERT_TRUE(h.session);
    ASSERT_TRUE(h.out.wait_for("END\r\n")) << h.out.shown();
    std::string out = h.out.data();
    EXPECT_NE(out.find("env=base,new,new\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("pwd=" + std::filesystem::canonical(dir.path()).string() + "\r\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("fd=closed"), std::string::npos) << "descriptors above 2 must be closed";
    EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
    EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos)
        << "the broker's ignored SIGPIPE must not reach the child: " << out;
}

// The child starts in this process's memory until its exec: it must leave this process's
// signal handlers, ignored signals and mask as they were, whatever it resets for itself.
TEST(PtySession, StartingAChildLeavesOurSignalsAlone) {
    struct Saved {
        int sig;
        struct sigaction action;
    };
    static std::atomic<int> usr2_seen{0};
    struct sigaction handler {};
    handler.sa_handler = [](int) { usr2_seen.fetch_add(1); };
    ::sigemptyset(&handler.sa_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    std::vector<Saved> saved;
    for (int sig : {SIGUSR2, SIGPIPE}) {
        Saved s{sig, {}};
        ASSERT_EQ(::sigaction(sig, nullptr, &s.action), 0);
        saved.push_back(s);
    }
    ASSERT_EQ(::sigaction(SIGUSR2, &handler, nullptr), 0);
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, nullptr), 0);
    sigset_t blocked, mask_before;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask_before), 0);

    Hosted h(sh("grep -E '^Sig(Blk|Ign)' /proc/self/status; echo END"));
    sigset_t mask_after;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
    struct sigaction usr2_after {}, pipe_after {};
    ::sigaction(SIGUSR2, nullptr, &usr2_after);
    ::sigaction(SIGPIPE, nullptr, &pipe_after);
    const bool usr1_blocked = ::sigismember(&mask_after, SIGUSR1) == 1;
    const int seen_before = usr2_seen.load();
    // Raised only while our handler is in place: the default action would end the test run.
    const bool usr2_delivered = usr2_after.sa_handler == handler.sa_handler && ::raise(SIGUSR2) == 0 &&
                                usr2_seen.load() == seen_before + 1;

    ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    for (const Saved& s : saved) ::sigaction(s.sig, &s.action, nullptr);

    ASSERT_TRUE(h.session);
    ASSERT_TRUE(h.out.wait_for("END\r\n")) << h.out.shown();
    EXPECT_NE(h.out.data().find("SigIgn:\t0000000000000000"), std::string::npos)
        << "the child starts with default dispositions: " << h.out.shown();
    EXPECT_NE(h.out.data().find("SigBlk:\t0000000000000000"), std::string::npos)
        << "the child starts with an empty mask: " << h.out.shown();
    EXPECT_EQ(usr2_after.sa_handler, handler.sa_handler) << "our SIGUSR2 handler must stay installed";
    EXPECT_EQ(pipe_after.sa_handler, SIG_IGN) << "our ignored SIGPIPE must stay ignored";
    EXPECT_TRUE(usr1_blocked) << "our thread's signal mask must be as it was";
    EXPECT_TRUE(usr2_delivered) << "a signal to us must still reach our handler";
    ASSERT_TRUE(bounded_wait(h.session));
}

// Spawns from many threads at once: each child runs its own command with its own terminal as
// its controlling terminal, although every child starts in this process's memory while the
// other threads run on.
TEST(PtySession, SpawnsFromManyThreadsAtOnceRunTheirOwnCommands) {
    constexpr int kThreads = 8, kEach = 6;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kEach; ++i) {
                const std::string mark = "MARK-" + std::to_string(t) + "-" + std::to_string(i);
                // /dev/tty opens only for a process with a controlling terminal.
                pty::ChildCommand cmd = sh(
                    "ctty=$( (: </dev/tty) 2>/dev/null && echo ctty); echo \"$0:$ORVO_TERM_MARK:$ctty:$(tty)\"; exit " +
                    std::to_string(i));
                cmd.args.push_back(mark);
                cmd.env = {{"ORVO_TERM_MARK", mark}};
                Hosted h(cmd);
                if (!h.session) {
                    failures[t] = mark + ": no session";
                    return;
                }
                if (!h.out.wait_for(mark + ":" + mark + ":ctty:/dev/pts/")) {
                    failures[t] = mark + ": wrong output: " + h.out.shown();
                    return;
                }
                auto code = bounded_wait(h.session);
                if (!code || !code->ok() || **code != static_cast<uint32_t>(i)) {
                    failures[t] = mark + ": wrong exit";
                    return;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// A spawn whose request sets PATH runs the program its own PATH names, even when the
// broker's PATH holds another program of that name.
TEST(PtySession, ProgramIsResolvedOnTheChildsPath) {
    termtest::TempDir dir;
    const std::string broker_bin = dir.dir("broker-bin"), child_bin = dir.dir("child-bin");
    dir.file("broker-bin/orvo-which", 0755, "#!/bin/sh\necho FROM-BROKER-PATH\n");
    dir.file("child-bin/orvo-which", 0755, "#!/bin/sh\necho FROM-CHILD-PATH\n");
    const std::optional<std::string> saved = env::get_raw("PATH");
    const std::string rest = saved ? ":" + *saved : "";
    env::set("PATH", broker_bin + rest);
    const std::vector<std::pair<std::string, std::string>> child_env = {{"PATH", "/nonexistent"},
                                                                        {"PATH", child_bin + rest}};
    auto resolved = winprog::resolve_program("orvo-which", child_env);
    Hosted h(pty::ChildCommand{resolved.program, resolved.args, {}, child_env});
    if (saved) env::set("PATH", *saved);
    else env::unset("PATH");

    EXPECT_EQ(resolved.program, child_bin + "/orvo-which") << "resolution must search the child's PATH";
    ASSERT_TRUE(h.session);
    EXPECT_TRUE(h.out.wait_for("FROM-CHILD-PATH")) << h.out.shown();
    ASSERT_TRUE(bounded_wait(h.session));
}

// A relative program path names a file from the broker's folder, not the child's.
TEST(PtySession, RelativeProgramIsFixedBeforeTheFolderChanges) {
    termtest::TempDir dir;
    dir.file("bin/hello", 0755, "#!/bin/sh\necho HELLO-FROM-SCRIPT\n");
    std::string old = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    pty::ChildCommand cmd{"bin/hello", {}, std::string("/"), {}};
    auto s = pty::PtySession::spawn(cmd, pty::pty_size(24, 80));
    ASSERT_EQ(::chdir(old.c_str()), 0);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    Collector out;
    auto r = reader::start_pty_reader(*s, out.sink());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(out.wait_for("HELLO-FROM-SCRIPT")) << out.shown();
    ASSERT_TRUE(bounded_wait(*s));
}

// The broker raises its own descriptor limit to serve many sessions; a hosted program gets
// the usual limit back, since programs built on select() break above 1,024 descriptors.
TEST(PtySession, ChildGetsTheDescriptorLimitFromBeforeTheRaise) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 512) GTEST_SKIP() << "hard limit too low";
    rlimit low = saved;
    low.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    posix_child::raise_descriptor_limit();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, now.rlim_max) << "the broker itself runs at the hard limit";

    Hosted h(sh("echo LIMIT=$(ulimit -n)"));
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(h.session);
    EXPECT_TRUE(h.out.wait_for("LIMIT=512")) << h.out.shown();
    ASSERT_TRUE(bounded_wait(h.session));
}

}  // namespace
