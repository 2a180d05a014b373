// The local transport against real Unix-domain sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "support/wire_test_support.hpp"
#include "wire/codec.hpp"
#include "wire/local_socket.hpp"
#include "wire/msg.hpp"
#include "wire/transport.hpp"

namespace {

namespace fs = std::filesystem;
using codec::Clock;
using frame::Envelope;
using frame::IoKind;
using frame::Json;
using frame::Role;
using local_socket::LocalStream;
using wire_test::scaled;

class WireSocket : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wire-sock-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& leaf) const { return dir_ + "/" + leaf; }
    codec::Deadline soon() const { return Clock::now() + scaled(5000); }

    std::string dir_;
};

// Makes a socket file with no listener behind it, as a listener that died leaves it.
void make_stale_socket(const std::string& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
}

TEST_F(WireSocket, ConnectBeforeBindFailsAtOnceAndHelloThenFlows) {
    const std::string name = path("b.sock");
    auto early = transport::connect(name);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().kind, IoKind::NotFound) << early.error().message;

    auto listener = transport::bind(name);
    ASSERT_TRUE(listener.ok()) << listener.error().message;
    auto brain = transport::connect(name);
    ASSERT_TRUE(brain.ok()) << brain.error().message;
    auto conn = listener->accept(soon());
    ASSERT_TRUE(conn.ok()) << conn.error().message;

    ASSERT_TRUE(transport::send_hello(*brain, Role::Brain).ok());
    // The first request may follow the hello at once.
    ASSERT_TRUE(codec::write_frame(*brain, msg::to_envelope(msg::KillReq{3})).ok());

    auto halves = std::move(*conn).split();
    auto& rx = halves.first;
    auto& tx = halves.second;
    auto hello = transport::recv_hello(rx, Role::Brain, soon());
    ASSERT_TRUE(hello.ok()) << hello.error().message;
    auto req = codec::read_frame(rx, soon());
    ASSERT_TRUE(req.ok()) << req.error().message;
    EXPECT_EQ(req->kind, "kill");

    // Nothing is written back for the hello.
    auto quiet = codec::read_frame_for(*brain, std::chrono::milliseconds(100));
    ASSERT_FALSE(quiet.ok());
    EXPECT_EQ(quiet.error().kind, IoKind::TimedOut);

    // The sending half answers; dropping both halves ends the brain's stream.
    ASSERT_TRUE(codec::write_frame(tx, msg::applied_envelope(3, 1, true)).ok());
    EXPECT_EQ(codec::read_frame(*brain, soon())->kind, "applied");
    { auto gone_rx = std::move(rx); auto gone_tx = std::move(tx); }
    auto end = codec::read_frame(*brain, soon());
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().kind, IoKind::UnexpectedEof);
}

TEST_F(WireSocket, BindReplacesStaleSocketAndRefusesLiveName) {
    const std::string name = path("s.sock");
    make_stale_socket(name);
    auto first = transport::bind(name);
    ASSERT_TRUE(first.ok()) << first.error().message;

    auto second = transport::bind(name);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, IoKind::AddrInUse);
    EXPECT_EQ(second.error().message, "address in use: " + name);
    // The refused bind left the live listener working.
    auto c = transport::connect(name);
    ASSERT_TRUE(c.ok()) << c.error().message;
    EXPECT_TRUE(first->accept(soon()).ok());
}

// Probing, replacing and binding a stale name are several steps; binds racing through them
// must still leave exactly one listener, and that one reachable under the name.
TEST_F(WireSocket, ConcurrentBindsOfAStaleNameLeaveOneReachableListener) {
    const std::string name = path("race.sock");
    constexpr int kThreads = 8;
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        make_stale_socket(name);
        std::vector<std::optional<Result<local_socket::LocalListener, frame::IoError>>> results(kThreads);
        {
            std::latch go(kThreads);
            std::vector<std::thread> binders;
            for (int i = 0; i < kThreads; ++i)
                binders.emplace_back([&, i] {
                    go.arrive_and_wait();
                    results[i].emplace(transport::bind(name));
                });
            for (auto& t : binders) t.join();
        }
        local_socket::LocalListener* winner = nullptr;
        int won = 0;
        for (auto& r : results) {
            if (r->ok()) {
                ++won;
                winner = &r->value();
            } else {
                EXPECT_EQ(r->error().kind, IoKind::AddrInUse) << r->error().message;
            }
        }
        ASSERT_EQ(won, 1) << "binds that succeeded";
        EXPECT_FALSE(fs::exists(name + ".lock")) << "the lock file outlived the binds";

        // The losers' probes are queued before the brain; the brain's hello reaches the winner.
        auto brain = transport::connect(name);
        ASSERT_TRUE(brain.ok()) << brain.error().message;
        ASSERT_TRUE(transport::send_hello(*brain, Role::Brain).ok());
        bool heard = false;
        for (int i = 0; i < kThreads && !heard; ++i) {
            auto conn = winner->accept(soon());
            ASSERT_TRUE(conn.ok()) << conn.error().message;
            heard = transport::recv_hello(*conn, Role::Brain, soon()).ok();
        }
        EXPECT_TRUE(heard) << "the winner is not the listener under the name";
    }
}

TEST_F(WireSocket, OtherFilesAreNeverRemoved) {
    const std::string name = path("plain");
    { std::ofstream(name) << "keep"; }
    auto l = transport::bind(name);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().kind, IoKind::AddrInUse) << l.error().message;
    std::ifstream in(name);
    std::string body;
    in >> body;
    EXPECT_EQ(body, "keep");

    // A link planted where a bind takes its lock file is not followed, and not removed.
    const std::string linked = path("l.sock");
    ASSERT_EQ(::symlink(name.c_str(), (linked + ".lock").c_str()), 0);
    auto through_link = transport::bind(linked);
    ASSERT_FALSE(through_link.ok());
    EXPECT_NE(through_link.error().message.find("lock file " + linked + ".lock"), std::string::npos)
        << through_link.error().message;
    EXPECT_TRUE(fs::is_symlink(linked + ".lock"));
    EXPECT_EQ(fs::file_size(name), 4u);
}

TEST_F(WireSocket, DroppedListenerRemovesOnlyItsOwnFile) {
    const std::string name = path("d.sock");
    {
        auto l = transport::bind(name);
        ASSERT_TRUE(l.ok());
        EXPECT_TRUE(fs::exists(name));
    }
    EXPECT_FALSE(fs::exists(name));

    // A listener whose file was replaced by another's leaves the newer one alone.
    auto old_listener = transport::bind(name);
    ASSERT_TRUE(old_listener.ok());
    ASSERT_EQ(::unlink(name.c_str()), 0);
    auto newer = transport::bind(name);
    ASSERT_TRUE(newer.ok()) << newer.error().message;
    { auto drop = std::move(*old_listener); }
    EXPECT_TRUE(fs::exists(name));
    EXPECT_TRUE(transport::connect(name).ok());
}

TEST_F(WireSocket, RuntimeFolderIsPrivate) {
    env::MapSource src(std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", dir_}});
    const std::string folder = dir_ + "/orvo-core";
    EXPECT_EQ(local_socket::runtime_folder(src), folder);
    EXPECT_EQ(*local_socket::socket_path("n.sock", src), folder + "/n.sock");

    {
        auto l = local_socket::listen("n.sock", src);
        ASSERT_TRUE(l.ok()) << l.error().message;
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_TRUE(local_socket::connect("n.sock", src).ok());
    }

    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    auto open_folder = local_socket::listen("n.sock", src);
    ASSERT_FALSE(open_folder.ok());
    EXPECT_EQ(open_folder.error().kind, IoKind::PermissionDenied);
    EXPECT_NE(open_folder.error().message.find("mode 0755"), std::string::npos) << open_folder.error().message;
    auto open_connect = local_socket::connect("n.sock", src);
    ASSERT_FALSE(open_connect.ok());
    EXPECT_EQ(open_connect.error().kind, IoKind::PermissionDenied);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);

    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        auto foreign = local_socket::listen("n.sock", src);
        ASSERT_FALSE(foreign.ok());
        EXPECT_NE(foreign.error().message.find("owned by uid 65534"), std::string::npos) << foreign.error().message;
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    }

    fs::remove_all(folder);
    { std::ofstream(folder) << "x"; }
    auto not_folder = local_socket::listen("n.sock", src);
    ASSERT_FALSE(not_folder.ok());
    EXPECT_NE(not_folder.error().message.find("not a folder"), std::string::npos) << not_folder.error().message;

    env::MapSource relative(std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", "run/user"}});
    EXPECT_EQ(local_socket::runtime_folder(relative), "/tmp/orvo-core-" + std::to_string(::geteuid()));
}

TEST_F(WireSocket, NamesAFilePathCannotHoldAreRefused) {
    struct Case {
        const char* why;
        std::string name;
        const char* part;
    };
    const Case cases[] = {
        {"too long", "/tmp/" + std::string(103, 'x'), "longer than the limit of 107 bytes"},
        {"NUL byte", std::string("a\0b", 3), "NUL"},
        {"empty", "", "empty"},
        {"parent folder", "..", "not a file name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto l = transport::bind(c.name);
        ASSERT_FALSE(l.ok());
        EXPECT_EQ(l.error().kind, IoKind::InvalidInput);
        EXPECT_NE(l.error().message.find(c.part), std::string::npos) << l.error().message;
        auto s = transport::connect(c.name);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().kind, IoKind::InvalidInput);
    }
    // Exactly at the limit is fine.
    const std::string at_limit = dir_ + "/" + std::string(107 - dir_.size() - 1, 'y');
    ASSERT_EQ(at_limit.size(), 107u);
    EXPECT_TRUE(transport::bind(at_limit).ok());
}

TEST_F(WireSocket, PeerOfAnotherUserIsClosedBeforeTheHello) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    const std::string name = path("p.sock");
    auto listener = transport::bind(name);
    ASSERT_TRUE(listener.ok());
    ASSERT_EQ(::chmod(name.c_str(), 0777), 0);

    const int wait_ms = static_cast<int>(scaled(5000).count());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, name.c_str(), name.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(11);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) != 1) ::_exit(12);
        char b;
        ssize_t n = ::recv(fd, &b, 1, 0);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 13);
    }

    // The foreign peer is never handed out.
    auto foreign = listener->accept(Clock::now() + std::chrono::milliseconds(500));
    EXPECT_FALSE(foreign.ok());
    if (!foreign.ok()) {
        EXPECT_EQ(foreign.error().kind, IoKind::TimedOut);
    }

    int status = 0;
    pid_t done = 0;
    for (auto until = Clock::now() + scaled(10000); Clock::now() < until;) {
        done = ::waitpid(child, &status, WNOHANG);
        if (done != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "peer process did not finish";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "peer was not closed at once (10 setuid, 11 connect, 12 no close, 13 data)";

    // A peer of this user still gets through.
    auto mine = transport::connect(name);
    ASSERT_TRUE(mine.ok());
    auto accepted = listener->accept(soon());
    ASSERT_TRUE(accepted.ok()) << accepted.error().message;
    EXPECT_EQ(accepted->peer_uid(), 0u);
}

TEST_F(WireSocket, PeerClosingWithUnreadDataIsEndOfStream) {
    auto pair = local_socket::stream_pair();
    ASSERT_TRUE(pair.ok());
    auto& a = pair->first;
    auto& b = pair->second;
    ASSERT_TRUE(codec::write_frame(a, Envelope("x", nullptr)).ok());
    { auto gone = std::move(b); }  // closes with our frame unread: the kernel resets
    auto r = codec::read_frame(a, soon());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof) << r.error().message;
    auto w = codec::write_frame(a, Envelope("x", nullptr));
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.error().kind == IoKind::BrokenPipe || w.error().kind == IoKind::ConnectionReset) << w.error().message;
}

TEST_F(WireSocket, ReadAndWriteTimeouts) {
    auto pair = local_socket::stream_pair();
    ASSERT_TRUE(pair.ok());
    auto& a = pair->first;
    auto& b = pair->second;

    auto idle = codec::read_frame_for(a, std::chrono::milliseconds(50));
    ASSERT_FALSE(idle.ok());
    EXPECT_EQ(idle.error().kind, IoKind::TimedOut);
    a.set_read_timeout(std::chrono::milliseconds(50));
    EXPECT_EQ(codec::read_frame(a).error().kind, IoKind::TimedOut);

    // A peer that stops reading: the bounded write gives up and the stream is not used again.
    auto halves = std::move(b).split();
    auto& tx = halves.second;
    tx.set_write_timeout(std::chrono::milliseconds(100));
    Envelope big("output", Json(std::string(4 << 20, 'a')));
    auto st = codec::write_frame(tx, big);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoKind::TimedOut);
    EXPECT_TRUE(tx.desynchronised());
    auto later = codec::write_frame_for(tx, Envelope("x", nullptr), std::chrono::milliseconds(100));
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().message, codec::desync_error().message);
}

TEST_F(WireSocket, LargestFrameCrossesARealSocket) {
    auto pair = local_socket::stream_pair();
    ASSERT_TRUE(pair.ok());
    auto& a = pair->first;
    auto& b = pair->second;
    const size_t overhead = Envelope("x", Json("")).to_text().size();
    Envelope max("x", Json(std::string(codec::MAX_FRAME_LEN - overhead, 'z')));
    Status<frame::IoError> sent = Unit{};
    std::thread writer([&] { sent = codec::write_frame(a, max, Clock::now() + scaled(60000)); });
    auto got = codec::read_frame(b, Clock::now() + scaled(60000));
    writer.join();
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->payload.get_ref<const std::string&>().size(), max.payload.get_ref<const std::string&>().size());
}

TEST_F(WireSocket, ManyWritersKeepFramesWhole) {
    auto pair = local_socket::stream_pair();
    ASSERT_TRUE(pair.ok());
    auto& a = pair->first;
    auto& b = pair->second;
    auto halves = std::move(a).split();
    auto& rx = halves.first;
    auto& tx = halves.second;
    std::mutex writer_lock;
    constexpr int kThreads = 4, kFrames = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kFrames; ++i) {
                std::lock_guard<std::mutex> g(writer_lock);
                auto st = codec::write_frame(tx, msg::output_envelope(t, i, std::string(1000 + i, 'q')),
                                             Clock::now() + scaled(10000));
                if (!st.ok()) return;
            }
        });
    std::vector<uint64_t> next(kThreads, 0);
    int frames = 0;
    for (; frames < kThreads * kFrames; ++frames) {
        auto env = codec::read_frame(b, Clock::now() + scaled(10000));
        if (!env.ok()) {
            ADD_FAILURE() << env.error().message;
            break;
        }
        auto ev = msg::read<msg::OutputEvent>(env->payload);
        if (!ev.ok()) {
            ADD_FAILURE() << ev.error();
            break;
        }
        EXPECT_EQ(ev->seq, next[ev->session_id]++);
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(frames, kThreads * kFrames);
    (void)rx;
}

TEST_F(WireSocket, EveryDescriptorIsCloseOnExec) {
    const std::string name = path("x.sock");
    auto listener = transport::bind(name);
    ASSERT_TRUE(listener.ok());
    auto brain = transport::connect(name);
    ASSERT_TRUE(brain.ok());
    auto conn = listener->accept(soon());
    ASSERT_TRUE(conn.ok());
    auto pair = local_socket::stream_pair();
    ASSERT_TRUE(pair.ok());
    int sockets = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(entry.path(), ec);
        if (ec || target.string().rfind("socket:", 0) != 0) continue;
        int fd = std::stoi(entry.path().filename().string());
        ++sockets;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " leaks into children";
    }
    EXPECT_GE(sockets, 5);
}

// A stream as a frame reader's budget sees it while it waits for room: records how many
// bytes the reader held by then.
class WatchedStream : public codec::Reader {
public:
    WatchedStream(LocalStream& s, const codec::FrameReader& frames) : s_(s), frames_(frames) {}
    Result<size_t, frame::IoError> read_some(std::span<uint8_t> buf, std::optional<codec::Deadline> dl) override {
        return s_.read_some(buf, dl);
    }
    bool wait_gone(int wake, size_t want, std::optional<codec::Deadline> until) override {
        waits.fetch_add(1);
        most_held = std::max(most_held, frames_.buffered());
        return s_.wait_gone(wake, want, until);
    }
    std::atomic<size_t> waits{0};  // read while the reader runs
    size_t most_held = 0;

private:
    LocalStream& s_;
    const codec::FrameReader& frames_;
};

void put(LocalStream& s, std::string_view bytes) {
    ASSERT_TRUE(codec::write_all(s, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                                 Clock::now() + scaled(30000))
                    .ok());
}

// Frames read against a shared budget: a short frame never waits for room; a long one is read
// beyond what its reader holds only once room for the whole of it is free, every byte kept
// meanwhile; its room is held until the next frame is asked for, and then stays with the
// buffer the frame grew while long frames keep coming: it is let go once the stream is idle,
// or at the next frame when another reader waits for room.
TEST_F(WireSocket, LongFramesWaitForRoomInABudgetAndLoseNoByte) {
    codec::FrameBudget budget(0);  // raised to one frame of the largest size
    ASSERT_EQ(budget.limit(), codec::FrameBudget::kLeast);
    auto pair = local_socket::stream_pair();
    ASSERT_TRUE(pair.ok());
    LocalStream& brain = pair->first;
    const std::string small = *codec::encode_frame(Envelope("small", 1));
    const std::string big_text(1 << 20, 'b');
    const std::string big = *codec::encode_frame(Envelope("big", Json(big_text)));
    std::latch more(1);
    std::thread sender([&] {
        for (const auto* f : {&small, &big, &small}) put(brain, *f);
        more.wait();
        for (const auto* f : {&big, &big}) put(brain, *f);
    });

    ASSERT_EQ(budget.acquire(budget.limit()), codec::FrameBudget::Outcome::Taken);  // another reader holds all the room
    codec::FrameReader frames(16 * 1024);
    frames.use_budget(budget);
    WatchedStream broker(pair->second, frames);
    auto first = frames.read(broker, soon());
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->kind, "small") << "a short frame waited for room";

    std::optional<Result<Envelope, frame::IoError>> got;
    std::thread reader([&] { got = frames.read(broker, soon()); });
    // In line and waiting through its stream, which watches for the peer going meanwhile:
    // room let go before the reader got that far would be taken without a wait.
    const auto deadline = Clock::now() + scaled(5000);
    while ((budget.waiting() == 0 || broker.waits.load() == 0) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(budget.waiting(), 1u) << "the long frame did not wait for room";
    EXPECT_GE(broker.waits.load(), 1u) << "the long frame's wait did not watch its stream";
    budget.release(budget.limit());
    reader.join();
    ASSERT_TRUE(got && got->ok()) << (got ? got->error().message : "no result");
    EXPECT_EQ((*got)->kind, "big");
    EXPECT_EQ((*got)->payload, Json(big_text)) << "bytes were lost while the frame waited";
    EXPECT_LE(broker.most_held, codec::FrameBudget::kUnbudgetedFrame) << "the reader read ahead of its room";
    EXPECT_EQ(budget.in_use(), big.size()) << "the room of the frame handed out is not held while it is handled";

    // The next frame is short, and the long one's buffer and room stay for the frames after it.
    auto third = frames.read(broker, soon());
    ASSERT_TRUE(third.ok()) << third.error().message;
    EXPECT_EQ(third->kind, "small");
    EXPECT_GE(frames.storage().size(), big.size()) << "the buffer the long frame grew was let go at once";
    EXPECT_EQ(budget.in_use(), big.size()) << "a kept buffer holds no room";

    // Nothing comes for a while: the buffer and its room are let go.
    std::thread idle([&] { got = frames.read(broker, soon()); });
    const auto idle_deadline = Clock::now() + scaled(5000);
    while (budget.in_use() != 0 && Clock::now() < idle_deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(budget.in_use(), 0u) << "an idle stream kept the room of its buffer";
    more.count_down();
    idle.join();
    ASSERT_TRUE(got && got->ok()) << (got ? got->error().message : "no result");
    EXPECT_EQ((*got)->payload, Json(big_text));
    EXPECT_EQ(budget.in_use(), big.size());

    // Another reader waits for room: the next frame lets the kept buffer go first, and then
    // waits its turn.
    std::optional<codec::FrameBudget::Outcome> other;
    std::thread waiter([&] {
        other = budget.acquire(budget.limit(), {}, soon());
        if (other == codec::FrameBudget::Outcome::Taken) budget.release(budget.limit());
    });
    const auto wait_deadline = Clock::now() + scaled(5000);
    while (budget.waiting() == 0 && Clock::now() < wait_deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(budget.waiting(), 1u);
    auto fifth = frames.read(broker, soon());
    waiter.join();
    EXPECT_EQ(other, codec::FrameBudget::Outcome::Taken) << "a kept buffer held room another reader waited for";
    ASSERT_TRUE(fifth.ok()) << fifth.error().message;
    EXPECT_EQ(fifth->payload, Json(big_text));
    sender.join();
}

// A reader waiting for room whose peer hangs up stops waiting at once, holding nothing and
// leaving the line; one whose peer only stopped sending but left the whole frame waits on.
TEST_F(WireSocket, AReaderWaitingForRoomNoticesItsPeerHangUp) {
    codec::FrameBudget budget(0);
    // Long enough to need room, short enough for the socket to hold all of it.
    const std::string big = *codec::encode_frame(Envelope("big", Json(std::string(100 * 1024, 'b'))));
    ASSERT_EQ(budget.acquire(budget.limit()), codec::FrameBudget::Outcome::Taken);
    for (bool whole : {false, true}) {  // the second lets the held room go
        SCOPED_TRACE(whole ? "the whole frame sent, then the sending side shut" : "part of the frame, then closed");
        auto pair = local_socket::stream_pair();
        ASSERT_TRUE(pair.ok());
        std::optional<LocalStream> brain(std::move(pair->first));
        codec::FrameReader frames(16 * 1024);
        frames.use_budget(budget);
        std::optional<Result<Envelope, frame::IoError>> got;
        std::thread reader([&] { got = frames.read(pair->second, Clock::now() + scaled(60000)); });
        std::thread sender([&] {
            if (whole) {
                put(*brain, big);
                brain->shutdown_send();
            } else {
                put(*brain, std::string_view(big).substr(0, 1000));
            }
        });
        const auto deadline = Clock::now() + scaled(5000);
        while (budget.waiting() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(budget.waiting(), 1u);
        if (whole) {
            sender.join();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(budget.waiting(), 1u) << "a reader whose whole frame is in its socket stopped waiting";
            budget.release(budget.limit());
            reader.join();
            ASSERT_TRUE(got && got->ok()) << (got ? got->error().message : "no result");
            continue;
        }
        sender.join();
        brain.reset();  // the peer closes
        reader.join();
        ASSERT_TRUE(got.has_value());
        ASSERT_FALSE(got->ok()) << "a frame was read from a peer that hung up part-way";
        EXPECT_EQ(got->error().kind, IoKind::UnexpectedEof);
        EXPECT_EQ(got->error().message,
                  fmt::format("gave up waiting for room to read a frame of {} bytes: the peer hung up", big.size()));
        EXPECT_EQ(budget.waiting(), 0u) << "the reader that gave up is still in line";
        EXPECT_EQ(budget.in_use(), budget.limit());
    }
}

// A waiter whose room is free goes ahead of a longer one that does not fit yet, but frames
// passing a waiter add up to its own size at most: then it is next.
TEST(WireBudget, ShorterFramesPassALongWaiterOnlyUpToItsSize) {
    codec::FrameBudget budget(0);
    constexpr size_t kMiB = 1 << 20;
    const size_t limit = budget.limit();
    ASSERT_EQ(budget.acquire(limit - kMiB), codec::FrameBudget::Outcome::Taken);  // 1 MiB left free
    std::optional<codec::FrameBudget::Outcome> longest;
    std::thread waiter([&] { longest = budget.acquire(limit, {}, Clock::now() + scaled(30000)); });
    struct Join {
        std::thread& t;
        codec::FrameBudget& b;
        ~Join() {
            if (t.joinable()) {  // a failed check: let the waiter in and out
                b.release(b.in_use());
                t.join();
            }
        }
    } join{waiter, budget};
    const auto deadline = Clock::now() + scaled(5000);
    while (budget.waiting() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(budget.waiting(), 1u);
    // It may be passed by frames of its own size in all: 16 of 1 MiB (it is 4 bytes longer).
    const auto quick = [] { return Clock::now() + std::chrono::milliseconds(50); };
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(budget.acquire(kMiB, {}, quick()), codec::FrameBudget::Outcome::Taken)
            << "a frame whose room was free waited behind a longer one (pass " << i << ")";
        budget.release(kMiB);
    }
    EXPECT_EQ(budget.acquire(kMiB, {}, quick()), codec::FrameBudget::Outcome::TimedOut)
        << "shorter frames passed a long waiter by more than its own size";
    EXPECT_EQ(budget.acquire(4, {}, quick()), codec::FrameBudget::Outcome::Taken) << "the last 4 bytes of allowance";
    budget.release(4);
    EXPECT_EQ(budget.waiting(), 1u);
    budget.release(limit - kMiB);
    waiter.join();
    EXPECT_EQ(longest, codec::FrameBudget::Outcome::Taken);
    EXPECT_EQ(budget.in_use(), limit);
    budget.release(limit);
    EXPECT_LE(budget.peak(), limit);
}

}  // namespace
