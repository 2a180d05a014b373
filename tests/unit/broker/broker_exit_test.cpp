// The end of a session under load: "exit" comes after all the output queued for each
// subscriber, a subscriber that reads nothing delays no other subscriber's "exit", and a
// session whose program has ended is no longer listed nor given input. A terminal that a
// program left behind still holds is let go after the drain bound, and counts against the
// session limit until then.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/broker_brain.hpp"

namespace {

using namespace brokertest;

constexpr size_t kFloodBytes = 2'000'000;
constexpr std::string_view kFloodEnd = "FLOOD-END";

// Waits for "go", writes kFloodBytes x's and a marker line, and ends.
msg::SpawnReq flood() {
    return sh(fmt::format("read go; head -c {} /dev/zero | tr '\\000' x; echo; echo {}", kFloodBytes, kFloodEnd));
}

// Subscribers that fall behind keep their place for the length of the test: neither the
// controller grace, nor the viewer queue, nor the write time-out lets go of them.
broker::BrokerOptions patient() {
    broker::BrokerOptions opt;
    opt.controller_grace = std::chrono::hours(1);
    opt.write_timeout = std::chrono::hours(1);
    opt.viewer_queue = 16384;
    return opt;
}

// The program with this process id has ended: gone, or a zombie not reaped yet.
// Plain calls: a process that ends while its file is read fails the read, which a stream
// would throw for.
bool ended(int pid) {
    if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
    const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ESRCH;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return true;  // gone while it was read
    const std::string_view all(buf, static_cast<size_t>(n));
    const auto close = all.rfind(')');  // the state follows the name in parentheses
    return close != std::string_view::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

// Entries of a folder of /proc/self ("fd", "task"): descriptors or threads of this process.
size_t count_in(const char* folder) {
    DIR* d = ::opendir((std::string("/proc/self/") + folder).c_str());
    if (!d) return 0;
    size_t n = 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return std::string_view(folder) == "fd" && n > 0 ? n - 1 : n;  // not the listing's own descriptor
}

struct FloodSession {
    uint64_t id = 0;
    int pid = 0;
};

// `owner` spawns the flood (and so controls it), `viewer` subscribes, and once both are in
// place the flood is let go; returns when the program has ended. Nobody reads meanwhile.
FloodSession run_flood(Brain& owner, Brain& viewer) {
    owner.send_rec(flood());
    auto e = owner.wait_for([](const Envelope& e) { return e.kind == "spawned" || e.kind == "error"; });
    if (!e || e->kind != "spawned") {
        ADD_FAILURE() << "no \"spawned\"";
        return {};
    }
    FloodSession s{e->payload["session_id"].get<uint64_t>(), e->payload["pid"].get<int>()};
    viewer.send_rec(msg::SubscribeReq{s.id, 0, attach::AttachIntent::Viewer, std::nullopt});
    if (!viewer.wait_kind("subscribed")) return {};
    owner.input(s.id, "go\n");
    if (!eventually([&] { return ended(s.pid); }, 20000ms)) {
        ADD_FAILURE() << "the flooding program did not end";
        return {};
    }
    return s;
}

// What a brain that reads until "exit" saw of one session.
struct UntilExit {
    std::string output;
    bool exited = false;
};

UntilExit read_until_exit(Brain& b, uint64_t id, std::chrono::milliseconds within) {
    UntilExit got;
    auto deadline = std::chrono::steady_clock::now() + bound(within);
    while (std::chrono::steady_clock::now() < deadline) {
        // `next` stretches its wait by the scale again; what is left is already stretched.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto e = b.next(std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(left.count()) / timeout_scale()) + 1));
        if (!e) break;
        if (e->payload.is_object() && e->payload.value("session_id", uint64_t{0}) != id) continue;
        if (e->kind == "exit") {
            got.exited = true;
            break;
        }
        if (e->kind == "output")
            got.output += encoding::base64_decode(e->payload["data_b64"].get<std::string>()).value_or("");
    }
    return got;
}

size_t count_x(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), 'x')); }

// Two brains read nothing while a program floods its output and ends, so nearly all of it
// still waits in their queues when the exit is known. Reading afterwards, each receives the
// whole output and then "exit", and nothing after it.
TEST(BrokerExit, ExitComesAfterEveryChunkQueuedForTheSubscriber) {
    Running r(patient());
    Brain ctl(r.name);
    Brain viewer(r.name);
    FloodSession s = run_flood(ctl, viewer);
    ASSERT_NE(s.id, 0u);
    // Time for whatever the broker does at the exit to happen while nobody reads.
    std::this_thread::sleep_for(200ms);

    struct Row {
        const char* who;
        Brain& brain;
    } rows[] = {{"controller", ctl}, {"viewer", viewer}};
    for (auto& row : rows) {
        SCOPED_TRACE(row.who);
        auto got = read_until_exit(row.brain, s.id, 30000ms);
        ASSERT_TRUE(got.exited) << "no \"exit\"";
        EXPECT_EQ(count_x(got.output), kFloodBytes) << "output was still to come when \"exit\" arrived";
        EXPECT_NE(got.output.find(kFloodEnd), std::string::npos) << "the last line came after \"exit\"";
        bool closed = false;
        auto after = row.brain.next(300ms, &closed);
        EXPECT_FALSE(after) << "a frame after \"exit\": " << after->kind;
    }
}

// The controller reads nothing at all; the viewer reads. The viewer's "exit" does not wait
// for the controller, and from the moment the program has ended the session is neither
// listed nor takes input.
TEST(BrokerExit, AStuckSubscriberDelaysNoOneAndAnEndedSessionTakesNoInput) {
    Running r(patient());
    Brain stuck(r.name);
    Brain viewer(r.name);
    Brain other(r.name);
    FloodSession s = run_flood(stuck, viewer);
    ASSERT_NE(s.id, 0u);

    auto listed = [&] {
        other.send("sessions");
        auto e = other.wait_kind("sessions-reply");
        return !e || !e->payload["sessions"].empty();
    };
    EXPECT_TRUE(eventually([&] { return !listed(); }, 5000ms)) << "a session whose program ended is still listed";

    struct Row {
        const char* what;
        std::optional<uint64_t> op_id;
    } rows[] = {{"with an op_id", 9}, {"without an op_id", std::nullopt}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        other.input(s.id, "too late\n", row.op_id, true);
        auto answer = other.wait_for([](const Envelope& e) { return e.kind == "applied" || e.kind == "error"; });
        if (!answer) continue;  // reported by wait_for
        EXPECT_EQ(answer->kind, "error") << "input to an ended program was answered " << answer->payload.dump();
        EXPECT_EQ(message_of(*answer), fmt::format("no such session {}", s.id));
    }
    EXPECT_FALSE(r.broker->effects()->is_applied(s.id, 9));

    auto got = read_until_exit(viewer, s.id, 15000ms);
    ASSERT_TRUE(got.exited) << "the viewer's \"exit\" waits for a brain that reads nothing";
    EXPECT_EQ(count_x(got.output), kFloodBytes);
    EXPECT_NE(got.output.find(kFloodEnd), std::string::npos);
}

// A program left behind by the child that keeps the terminal open (it ignores the hang-up)
// holds up "exit" only for the drain bound, not for as long as it runs; a viewer that
// unsubscribes meanwhile is detached and not told.
TEST(BrokerExit, AProgramLeftHoldingTheTerminalDelaysExitOnlyForTheDrainBound) {
    broker::BrokerOptions opt;
    opt.exit_drain = bound(1500ms);
    Running r(opt);
    Brain b(r.name);
    Brain viewer(r.name);
    b.send_rec(sh("read go; trap '' HUP; sleep 60 & echo LEFT-BEHIND"));
    auto spawned = b.wait_for([](const Envelope& e) { return e.kind == "spawned" || e.kind == "error"; });
    ASSERT_TRUE(spawned);
    ASSERT_EQ(spawned->kind, "spawned") << spawned->payload.dump();
    const uint64_t id = spawned->payload["session_id"].get<uint64_t>();
    const int group = spawned->payload["pid"].get<int>();
    viewer.send_rec(msg::SubscribeReq{id, 0, attach::AttachIntent::Viewer, std::nullopt});
    ASSERT_TRUE(viewer.wait_kind("subscribed"));
    b.input(id, "go\n");
    ASSERT_TRUE(eventually([&] { return ended(group); }));
    viewer.send_rec(msg::UnsubscribeReq{id});

    auto got = read_until_exit(b, id, 20000ms);
    EXPECT_TRUE(got.exited) << "\"exit\" waits for the program left behind";
    EXPECT_NE(got.output.find("LEFT-BEHIND"), std::string::npos);
    auto seen = read_until_exit(viewer, id, 300ms);  // its exit would have come with the other
    EXPECT_FALSE(seen.exited) << "a viewer that unsubscribed was told of the exit";
    ::kill(-group, SIGKILL);  // the child led its own process group
}

// Once the drain bound has passed, a session whose program has ended lets its terminal go
// although a program it left behind still holds it: the group is hung up, and the reader
// thread and every descriptor of the terminal are gone. Until then it holds its place
// under the session limit.
TEST(BrokerExit, ATerminalHeldAfterTheExitIsLetGoAndCountsUntilThen) {
    Scratch scratch;
    const auto hups = scratch.dir / "hups";
    broker::BrokerOptions opt;
    opt.exit_drain = bound(1500ms);
    opt.max_sessions = 1;
    Running r(opt);
    Brain b(r.name);
    b.send("sessions");
    ASSERT_TRUE(b.wait_kind("sessions-reply"));
    const size_t fds = count_in("fd"), threads = count_in("task");

    // Left behind on the terminal: it counts the hang-ups it is sent (the first when the
    // program, leading the terminal's session, ends).
    const auto ready = scratch.dir / "ready";
    b.send_rec(sh(fmt::format("(trap 'echo hup >> {0}' HUP; : > {1}; while :; do sleep 0.05; done) & "
                              "while [ ! -e {1} ]; do sleep 0.01; done; exit 0",
                              hups.string(), ready.string())));
    auto spawned = b.wait_for([](const Envelope& e) { return e.kind == "spawned" || e.kind == "error"; });
    ASSERT_TRUE(spawned);
    ASSERT_EQ(spawned->kind, "spawned") << spawned->payload.dump();
    const uint64_t id = spawned->payload["session_id"].get<uint64_t>();
    const int spawned_pid = spawned->payload["pid"].get<int>();
    ASSERT_TRUE(eventually([&] { return ended(spawned_pid); }));
    ASSERT_TRUE(eventually([&] { return r.broker->session_count() == 0; }));
    b.send_rec(sh("exec cat"));
    auto refused = b.wait_for([](const Envelope& e) { return e.kind == "spawned" || e.kind == "error"; });
    ASSERT_TRUE(refused);
    EXPECT_EQ(message_of(*refused), "spawn failed: session limit of 1 reached")
        << "a session whose terminal is still held was not counted: " << refused->payload.dump();

    EXPECT_TRUE(read_until_exit(b, id, 20000ms).exited);
    const bool let_go = eventually([&] { return count_in("fd") <= fds && count_in("task") <= threads; });
    EXPECT_TRUE(let_go) << "descriptors " << count_in("fd") << " (before the spawn " << fds << "), threads "
                        << count_in("task") << " (before " << threads << ")";
    EXPECT_TRUE(eventually([&] {
        std::ifstream f(hups);
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return std::count(all.begin(), all.end(), '\n') >= 2;
    })) << "the group left behind was not hung up when the terminal was let go";
    ::kill(-spawned_pid, SIGKILL);  // the child led its own process group

    // The place is free again.
    const uint64_t again = b.spawn(sh("exec cat"));
    EXPECT_NE(again, 0u);
    b.send_rec(msg::KillReq{again});
    EXPECT_TRUE(read_until_exit(b, again, 10000ms).exited);
}

}  // namespace
