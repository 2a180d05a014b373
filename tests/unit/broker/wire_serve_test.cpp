// The broker's side of the wire under pressure: accepting while descriptors run out, and a
// reply too large for one frame.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <latch>
#include <thread>

#include "support/broker_brain.hpp"
#include "support/wire_test_support.hpp"
#include "wire/local_socket.hpp"

namespace {

using namespace brokertest;

rlimit descriptor_limit() {
    rlimit l{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &l), 0);
    return l;
}

// Puts the descriptor limit back as it was when the test began.
struct LimitGuard {
    rlimit saved = descriptor_limit();
    ~LimitGuard() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

int highest_open_descriptor() {
    int top = 2;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        top = std::max(top, std::stoi(entry.path().filename().string()));
    return top;
}

// While it lives, the process can open no further descriptor: the soft limit is lowered to a
// little above what is open, and the rest is filled. `end` gives everything back.
class Drought {
public:
    Drought() {
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest_open_descriptor()) + 16);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (;;) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                EXPECT_EQ(errno, EMFILE);
                break;
            }
            fillers_.push_back(fd);
        }
    }
    Drought(const Drought&) = delete;
    Drought& operator=(const Drought&) = delete;
    ~Drought() { end(); }
    void end() {
        for (int fd : fillers_) ::close(fd);
        fillers_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_ = descriptor_limit();
    std::vector<int> fillers_;
};

// An unconnected socket made before the drought, connected to `name` during it: a peer the
// broker must accept when it has no descriptor left for it.
class LatePeer {
public:
    LatePeer() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) { EXPECT_GE(fd_, 0); }
    LatePeer(const LatePeer&) = delete;
    LatePeer& operator=(const LatePeer&) = delete;
    ~LatePeer() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void connect(const std::string& name) {
        auto path = local_socket::socket_path(name);
        ASSERT_TRUE(path.ok()) << path.error().message;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path->data(), path->size());
        ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    }

private:
    int fd_;
};

// Each session holds several descriptors. Running out of them while sessions are open, then
// getting some back, must leave the broker accepting: serving never ends on a shortage.
TEST(WireServe, AcceptingOutlivesRunningOutOfDescriptors) {
    LimitGuard guard;
    // Binding raises the soft limit to the hard one.
    rlimit low = guard.saved;
    low.rlim_cur = std::min<rlim_t>(low.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    Running served;
    ASSERT_TRUE(served.broker);
    EXPECT_EQ(descriptor_limit().rlim_cur, descriptor_limit().rlim_max);
    // A brain served first: the broker's threads are all running before the drought (the
    // sanitizers need descriptors of their own to check a thread's start).
    Brain before(served.name);
    before.send("sessions");
    ASSERT_TRUE(before.wait_kind("sessions-reply"));

    // The serve loop: a peer arrives while no descriptor is left; the loop is given time to
    // meet the shortage before descriptors come back.
    {
        LatePeer peer;
        Drought drought;
        peer.connect(served.name);
        std::this_thread::sleep_for(300ms);
        drought.end();
    }
    Brain after(served.name);
    after.send("sessions");
    EXPECT_TRUE(after.wait_kind("sessions-reply")) << "the serve loop ended on the shortage";

    // accept_one meets the shortage on its first attempt and waits it out.
    Scratch scratch;
    const std::string name = unique_name();
    auto one = broker::Broker::bind_with_effects(name, scratch.journal());
    ASSERT_TRUE(one.ok()) << one.error().message;
    {
        // The thread that ends the drought is running before it starts.
        std::unique_ptr<Drought> drought;
        std::latch running(1), dry(1);
        std::thread giver([&] {
            running.count_down();
            dry.wait();
            std::this_thread::sleep_for(300ms);
            drought->end();
        });
        running.wait();
        LatePeer peer;
        drought = std::make_unique<Drought>();
        peer.connect(name);
        dry.count_down();
        auto handler = broker::Broker::accept_one(*one);
        giver.join();
        ASSERT_TRUE(handler.ok()) << "accept_one gave up: " << handler.error().message;
        // The peer leaves without a hello; its handler ends with it.
        peer.close();
        handler->join();
    }
}

// A reply that cannot be framed, such as a session list grown past the frame limit by long
// controller names, reaches the brain as an error that fits instead of vanishing.
TEST(WireServe, AReplyAboveTheFrameLimitIsAnsweredWithAnError) {
    auto* sink = new wire_test::MemWriter();
    broker::ConnWriter writer(std::unique_ptr<codec::Writer>(sink), 5000ms);
    msg::SessionsReply big;
    for (uint64_t id = 1; id <= 5; ++id)
        big.sessions.push_back(msg::SessionInfo{id, "ep", 0, std::string(4 << 20, 'b')});
    const size_t body = msg::to_envelope(big).to_text().size();
    ASSERT_GT(body, codec::MAX_FRAME_LEN);

    auto sent = writer.send(msg::to_envelope(big));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind, frame::IoKind::InvalidData);
    EXPECT_EQ(sent.error().message, fmt::format("frame too large: {} bytes", body));

    // The connection goes on.
    broker::send_envelope(writer, msg::to_envelope(msg::BrainRestarted{false}));
    wire_test::MemReader in(sink->out);
    auto told = codec::read_frame(in);
    ASSERT_TRUE(told.ok()) << told.error().message;
    EXPECT_EQ(told->kind, "error");
    EXPECT_EQ(told->payload.dump(), fmt::format(R"({{"message":"frame too large: {} bytes"}})", body));
    auto last = codec::read_frame(in);
    ASSERT_TRUE(last.ok()) << last.error().message;
    EXPECT_EQ(last->kind, "brain-restarted");
    EXPECT_EQ(in.pos(), sink->out.size());
    EXPECT_FALSE(writer.failed());
}

}  // namespace
