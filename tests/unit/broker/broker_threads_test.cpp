// A broker that is refused threads (a task limit reached): the request that needed one fails
// with the reason and leaves nothing behind, and the broker goes on serving.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/threads.hpp"
#include "support/broker_brain.hpp"

namespace {

using namespace brokertest;

const std::string kNoThread = "Resource temporarily unavailable (os error 11)";

// Processes whose parent is this one, zombies included.
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (auto* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        // Read with plain calls: a process that ends meanwhile fails the read, which a stream
        // would throw for.
        std::string stat;
        int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        if (n <= 0) continue;
        stat.assign(buf, static_cast<size_t>(n));
        // pid (comm) state ppid ...; comm may hold blanks and parentheses.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid()) out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
}

struct SpawnCase {
    const char* thread;
    // Whether the session was still unseen: the reader starts once it is listed.
    bool id_given_back;
};
void PrintTo(const SpawnCase& c, std::ostream* os) { *os << c.thread; }

class SpawnWithoutThread : public ::testing::TestWithParam<SpawnCase> {};

// Each thread a session needs: the spawn fails naming it, its child is killed and reaped, no
// row is left, its id is given back while nobody could have seen it, and the spawner hears
// nothing else of it.
TEST_P(SpawnWithoutThread, FailsAndLeavesNothingBehind) {
    const std::string thread = GetParam().thread;
    Running r;
    Brain b(r.name);
    threads::fail_next_starts(thread, 1);
    b.send_rec(sh("exec cat"));
    std::vector<Envelope> before;
    auto e = b.wait_kind("error", 10000ms, &before);
    threads::fail_next_starts(thread, 0);
    ASSERT_TRUE(e);
    EXPECT_EQ(message_of(*e), fmt::format("spawn failed: cannot start the {} thread: {}", thread, kNoThread));
    for (const auto& f : before) ADD_FAILURE() << "frame before the refusal: " << f.kind;
    EXPECT_EQ(r.broker->session_count(), 0u);
    EXPECT_TRUE(children().empty()) << "a child of the failed spawn is left, running or unreaped";

    b.send("sessions");
    auto listed = b.wait_kind("sessions-reply", 10000ms, &before);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->payload["sessions"].empty());
    for (const auto& f : before) ADD_FAILURE() << "frame of the failed session: " << f.kind;

    // The broker goes on, and the next session has the id the failed one did not keep.
    EXPECT_EQ(b.spawn(sh("exec cat")), GetParam().id_given_back ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Threads, SpawnWithoutThread,
                         ::testing::Values(SpawnCase{"exit watcher", true}, SpawnCase{"input writer", true},
                                           SpawnCase{"controller forwarder", true},
                                           SpawnCase{"output reader", false}),
                         [](const auto& info) {
                             std::string n = info.param.thread;
                             for (auto& c : n)
                                 if (c == ' ') c = '_';
                             return n;
                         });

// A subscription whose forwarder cannot start is refused and changes nothing: the controller
// stays, hears of no displacement and goes on receiving output.
TEST(BrokerThreads, ASubscriptionWithoutItsForwarderChangesNothing) {
    Running r;
    Brain a(r.name);
    const uint64_t id = a.spawn(sh("exec cat"));
    ASSERT_NE(id, 0u);
    a.send_rec(msg::SubscribeReq{id, 0, attach::AttachIntent::Control, std::string("a")});
    ASSERT_TRUE(a.wait_kind("subscribed"));

    struct Row {
        const char* thread;
        attach::AttachIntent intent;
    };
    Brain b(r.name);
    for (const Row& row : {Row{"viewer forwarder", attach::AttachIntent::Viewer},
                           Row{"controller forwarder", attach::AttachIntent::Take}}) {
        SCOPED_TRACE(row.thread);
        threads::fail_next_starts(row.thread, 1);
        b.send_rec(msg::SubscribeReq{id, 0, row.intent, std::string("b")});
        std::vector<Envelope> skipped;
        auto e = b.wait_kind("error", 10000ms, &skipped);
        threads::fail_next_starts(row.thread, 0);
        ASSERT_TRUE(e);
        EXPECT_EQ(message_of(*e), fmt::format("subscribe failed: cannot start the {} thread: {}", row.thread, kNoThread));
        for (const auto& f : skipped) ADD_FAILURE() << "frame to the refused subscriber: " << f.kind;
        {
            auto& table = r.broker->sessions();
            ranked::Lock tl(table.mu);
            auto out = table.subscribed_output(id);
            ASSERT_TRUE(out);
            ranked::Lock ol(out->mu);
            EXPECT_EQ(out->viewer_count(), 0u);
            EXPECT_EQ(out->controller_by(), std::optional<std::string>("a"));
        }
        // The controller still gets its output, and nothing else.
        const std::string marker = fmt::format("still-{}", row.thread[0]);
        a.input(id, marker + "\n");
        std::string got;
        while (got.find(marker) == std::string::npos) {
            auto f = a.next(10000ms);
            ASSERT_TRUE(f) << "the controller's output stopped; so far: " << got;
            if (f->kind == "output")
                got += encoding::base64_decode(f->payload.value("data_b64", std::string())).value_or("");
            else
                ADD_FAILURE() << "frame to the controller: " << f->kind;
        }
    }
    a.send_rec(msg::KillReq{id});
    ASSERT_TRUE(a.wait_kind("exit"));
}

// A connection whose thread cannot start is closed before anything is read, and accepting
// goes on with the next one.
TEST(BrokerThreads, AConnectionWithoutItsThreadIsClosedAndServingGoesOn) {
    Running r;
    threads::fail_next_starts("connection", 1);
    // Sends nothing: the broker may close it before a hello could be written.
    Brain refused(r.name, /*hello=*/false);
    bool closed = false;
    EXPECT_FALSE(refused.next(5000ms, &closed));
    EXPECT_TRUE(closed) << "the connection without a thread was left open";
    Brain next(r.name);
    next.send("sessions");
    EXPECT_TRUE(next.wait_kind("sessions-reply"));
}

}  // namespace
