// The session limit under spawns that run side by side: it is never passed, and the places of
// spawns that fail and of sessions that end are given back. The connection limit: idle
// brains give way to new ones, brains that hold something, or are still sending, never do.
// The budget of requests still being read: long frames wait for room, and every one is
// answered in turn.
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/broker_brain.hpp"

namespace {

using namespace brokertest;

constexpr size_t kLimit = 4;
constexpr int kSpawners = 64;

struct Answers {
    std::vector<uint64_t> spawned;
    std::vector<std::string> errors;
};

// Every brain sends its spawn before any answer is read, so the broker's connection threads
// handle them all at once.
Answers spawn_all(std::vector<std::unique_ptr<Brain>>& brains, const msg::SpawnReq& req) {
    for (auto& b : brains) b->send_rec(req);
    Answers a;
    for (auto& b : brains) {
        auto e = b->wait_for([](const Envelope& e) { return e.kind == "spawned" || e.kind == "error"; }, 30000ms);
        if (!e) continue;
        if (e->kind == "spawned") a.spawned.push_back(e->payload["session_id"].get<uint64_t>());
        else a.errors.push_back(message_of(*e));
    }
    return a;
}

TEST(BrokerLimits, ConcurrentSpawnersNeverPassTheSessionLimit) {
    broker::BrokerOptions opt;
    opt.max_sessions = kLimit;
    Running r(opt);
    std::vector<std::unique_ptr<Brain>> brains;
    for (int i = 0; i < kSpawners; ++i) brains.push_back(std::make_unique<Brain>(r.name));
    const std::string limit_text = fmt::format("spawn failed: session limit of {} reached", kLimit);

    // Spawns that fail hold a place only while they run (so some of them may meet the limit),
    // and give it back: afterwards the whole limit is free.
    msg::SpawnReq bad;
    bad.program = "/nonexistent/orvo-broker-unit-prog";
    bad.rows = 24;
    bad.cols = 80;
    auto failed = spawn_all(brains, bad);
    EXPECT_TRUE(failed.spawned.empty());
    EXPECT_EQ(failed.errors.size(), static_cast<size_t>(kSpawners));
    EXPECT_EQ(r.broker->session_count(), 0u);

    auto ok = spawn_all(brains, sh("exec cat"));
    EXPECT_EQ(ok.spawned.size(), kLimit) << "sessions spawned side by side against a limit of " << kLimit;
    EXPECT_EQ(r.broker->session_count(), ok.spawned.size());
    for (const auto& m : ok.errors) EXPECT_EQ(m, limit_text);

    // A session that ends gives its place back.
    ASSERT_FALSE(ok.spawned.empty());
    brains[0]->send_rec(msg::KillReq{ok.spawned[0]});
    // Its place is back once its terminal is let go too, not only once it is no longer listed.
    ASSERT_TRUE(eventually([&] {
        auto& table = r.broker->sessions();
        ranked::Lock l(table.mu);
        return table.rows.size() == ok.spawned.size() - 1 && table.lingering == 0;
    }));
    brains[0]->send_rec(sh("exec cat"));
    auto again = brains[0]->wait_for([](const Envelope& e) { return e.kind == "spawned" || e.kind == "error"; });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, "spawned") << message_of(*again);
}

// A brain at the connection bound that greets and asks something, and whether it was served
// (false: closed before any answer).
bool served(const std::string& name) {
    Brain c(name, /*hello=*/false);
    (void)transport::send_hello(c.stream(), frame::Role::Brain);
    (void)codec::write_frame(c.stream(), Envelope("sessions", nullptr));
    bool closed = false;
    auto e = c.next(5000ms, &closed);
    EXPECT_TRUE(e || closed) << "neither served nor closed";
    return e && e->kind == "sessions-reply";
}

// ---- brains that hold a place, room or a thread without using it ----

// Writes raw bytes to a brain's socket; false once the broker has closed it.
bool put_raw(Brain& b, std::string_view bytes) {
    return codec::write_all(b.stream(),
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                            codec::Clock::now() + bound(10000ms))
        .ok();
}

// The first `have` bytes of a frame whose body is `len` bytes: a "sessions" request (or, with
// `hello`, a hello) padded with one long string, as a brain begins to send it.
std::string frame_start(uint32_t len, size_t have, bool hello = false) {
    std::string f(4, '\0');
    for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((len >> (24 - 8 * i)) & 0xff);
    f += hello ? R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain","pad":")"
               : R"({"protocol_version":1,"kind":"sessions","payload":")";
    f.resize(std::max(have, f.size()), 'x');
    f.resize(have);
    return f;
}

constexpr uint32_t kLongest = codec::MAX_FRAME_LEN;

// A brain that holds its place: it sends `start` (after its hello, unless `hello` is false),
// then one byte every `every` (never, when zero), until it is stopped or the broker closes it.
class Holder {
public:
    Holder(const std::string& name, bool hello, std::string start, std::chrono::milliseconds every)
        : brain_(std::make_unique<Brain>(name, hello)) {
        if (!put_raw(*brain_, start)) {
            closed_ = true;
            return;
        }
        if (every.count() == 0) return;
        thread_ = std::thread([this, every] {
            while (!stop_.load()) {
                for (auto slept = 0ms; slept < every && !stop_.load(); slept += 10ms) std::this_thread::sleep_for(10ms);
                if (stop_.load()) return;
                if (!put_raw(*brain_, "x")) {
                    closed_ = true;
                    return;
                }
            }
        });
    }
    ~Holder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Whether the broker has closed the connection (its writes fail, or its reads end).
    bool closed() {
        if (closed_.load()) return true;
        bool ended = false;
        (void)brain_->next(0ms, &ended);
        return ended;
    }

private:
    std::unique_ptr<Brain> brain_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
};

// A fresh brain's 1 MiB input to a session of its own is answered "applied" within `within`
// (the message says why not).
std::string input_applied(const std::string& name, std::chrono::milliseconds within) {
    Brain b(name);
    const uint64_t id = b.spawn(sh("exec cat >/dev/null"));
    if (id == 0) return "no session";
    std::string bytes;
    while (bytes.size() < (1u << 20)) bytes += "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopq\n";
    bytes.resize(1u << 20);
    const std::string frame = *codec::encode_frame(msg::to_envelope(
        msg::InputReq{id, encoding::base64_encode(bytes), uint64_t{7}, true}));
    std::string why;
    std::thread sender([&] {
        if (!codec::write_all(b.stream(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()),
                              codec::Clock::now() + bound(within))
                 .ok())
            why = "the input was never read whole";
    });
    // The terminal echoes the input as output, which may come first.
    auto e = b.wait_for([](const Envelope& e) { return e.kind != "output"; }, within);
    sender.join();
    if (!why.empty()) return why;
    if (!e) return "not answered";
    if (e->kind != "applied") return "answered " + e->kind + ": " + e->payload.dump();
    return "";
}

TEST(BrokerLimits, IdleBrainsGiveWayAtTheConnectionBound) {
    auto skew = std::make_shared<std::atomic<int64_t>>(0);  // ms the broker's clock is ahead
    broker::BrokerOptions opt;
    opt.max_connections = 3;
    opt.hello_timeout = bound(1000ms);  // the brains that do say hello must get it in
    // Twice the hello time-out: a step of the clock that leaves every brain silent that long.
    const int64_t step = 2 * opt.hello_timeout.count();
    opt.now = [skew] { return broker::Clock::now() + std::chrono::milliseconds(skew->load()); };
    Running r(opt);
    auto ask = [](Brain& b) {
        b.send("sessions");
        return b.wait_kind("sessions-reply").has_value();
    };

    Brain spawner(r.name);  // silent longest, but its session runs
    const uint64_t id = spawner.spawn(sh("exec cat"));
    ASSERT_NE(id, 0u);
    Brain idle_old(r.name);
    ASSERT_TRUE(ask(idle_old));
    Brain idle_new(r.name);
    ASSERT_TRUE(ask(idle_new));

    // Nobody has been silent for the hello time-out yet: a new brain is shut out.
    EXPECT_FALSE(served(r.name)) << "a connection past the bound was served";

    // A brain is marked heard once its request ends, just after the reply: the clock steps
    // only once every request has, or a late mark would stand after the step.
    ASSERT_TRUE(eventually([&] { return r.broker->busy_connections() == 0; })) << "a request never ended";
    skew->fetch_add(step);
    ASSERT_TRUE(ask(idle_new));
    // The longest silent brain that holds nothing gives way; the others stay.
    EXPECT_TRUE(served(r.name)) << "an idle brain kept a new one out";
    bool closed = false;
    EXPECT_FALSE(idle_old.next(5000ms, &closed));
    EXPECT_TRUE(closed) << "the idle brain that gave way is still open";
    EXPECT_TRUE(ask(spawner)) << "a brain whose session runs was closed";
    EXPECT_TRUE(ask(idle_new));

    // Once every connection holds something, none gives way, however long it is silent.
    ASSERT_TRUE(eventually([&] { return r.broker->connection_count().load() == 2; }));
    Brain viewer(r.name);
    viewer.send_rec(msg::SubscribeReq{id, 0, attach::AttachIntent::Viewer, std::nullopt});
    ASSERT_TRUE(viewer.wait_kind("subscribed"));
    ASSERT_NE(idle_new.spawn(sh("exec cat")), 0u);
    skew->fetch_add(step);
    EXPECT_FALSE(served(r.name)) << "a brain that holds a subscription or a session gave way";
    EXPECT_TRUE(ask(spawner));
    EXPECT_TRUE(ask(viewer));
    EXPECT_TRUE(ask(idle_new));
}

// A brain whose session has ended while its output is still on the way to it holds nothing
// in the session table any more, but it is owed that output and the "exit" after it: however
// long it has been silent, it does not give way, and it gets every byte and its "exit".
TEST(BrokerLimits, ABrainOwedOutputAndExitNeverGivesWay) {
    auto skew = std::make_shared<std::atomic<int64_t>>(0);
    broker::BrokerOptions opt;
    opt.max_connections = 1;
    opt.hello_timeout = bound(1000ms);
    // The brain reads nothing for a while: its writes must not time out meanwhile.
    opt.write_timeout = 120000ms;
    opt.now = [skew] { return broker::Clock::now() + std::chrono::milliseconds(skew->load()); };
    Running r(opt);

    constexpr size_t kBytes = 3'000'000;  // far beyond what the socket itself buffers
    Brain owed(r.name);
    const uint64_t id = owed.spawn(sh(fmt::format("head -c {} /dev/zero | tr '\\0' x; exit 3", kBytes)));
    ASSERT_NE(id, 0u);
    // The program has ended and its output is read to the end and queued for the brain: the
    // session is gone from the table, and the "exit" is queued behind the output.
    ASSERT_TRUE(eventually([&] {
        auto& table = r.broker->sessions();
        ranked::Lock l(table.mu);
        return table.rows.empty() && table.ending.empty();
    }));

    skew->fetch_add(2 * opt.hello_timeout.count());
    EXPECT_FALSE(served(r.name)) << "a brain owed output and its exit gave way at the connection bound";

    std::vector<Envelope> frames;
    auto exit = owed.wait_kind("exit", 60000ms, &frames);
    ASSERT_TRUE(exit) << "no exit after " << frames.size() << " frames";
    EXPECT_EQ(exit->payload["code"], 3);
    size_t got = 0;
    for (const auto& e : frames)
        if (e.kind == "output") got += encoding::base64_decode(e.payload["data_b64"].get<std::string>())->size();
    EXPECT_EQ(got, kBytes);
}

// A hello must be whole within its time-out of the connection's start, however its bytes keep
// coming. A request sent at the pace is never cut and never gives way at the bound, however
// long it takes.
TEST(BrokerLimits, AHelloHasADeadlineButAFrameAtThePaceIsNeverCut) {
    auto skew = std::make_shared<std::atomic<int64_t>>(0);  // ms the broker's clock is ahead
    broker::BrokerOptions opt;
    opt.max_connections = 1;
    opt.hello_timeout = bound(600ms);
    opt.frame_grace = bound(1000ms);  // longer than the hello takes: it is cut by its deadline
    opt.frame_least_rate = 16 * 1024;
    const int64_t step = 2 * opt.hello_timeout.count();
    opt.now = [skew] { return broker::Clock::now() + std::chrono::milliseconds(skew->load()); };
    Running r(opt);

    // A hello whose bytes come one piece every half of the time-out: cut before it is whole.
    {
        Brain slow(r.name, /*hello=*/false);
        const std::string hello = *codec::encode_frame(
            Envelope("hello", jsonrec::to_json(frame::Hello::make(frame::Role::Brain))));
        const size_t piece = hello.size() / 4 + 1;
        bool cut = false;
        for (size_t at = 0; at < hello.size() && !cut; at += piece) {
            if (at > 0) std::this_thread::sleep_for(opt.hello_timeout / 2);
            cut = !put_raw(slow, std::string_view(hello).substr(at, piece));
        }
        if (!cut) {
            slow.send("sessions");
            bool closed = false;
            EXPECT_FALSE(slow.next(10000ms, &closed)) << "a hello that was not whole by its deadline was taken";
            EXPECT_TRUE(closed);
        }
    }
    ASSERT_TRUE(eventually([&] { return r.broker->connection_count().load() == 0; }));

    // A request of 128 KiB at 64 KiB per second, four times the least rate, taking twice the
    // grace: the broker's clock steps while it arrives, so the brain has completed no request
    // for long, but it is reading at the pace and never gives way.
    Brain sender(r.name);
    const std::string head = R"({"protocol_version":1,"kind":"sessions","payload":")";
    const std::string frame = codec::frame_of_body(head + std::string(128 * 1024, 'x') + "\"}");
    constexpr size_t kPiece = 8 * 1024;
    ASSERT_TRUE(put_raw(sender, std::string_view(frame).substr(0, kPiece)));
    ASSERT_TRUE(eventually([&] { return r.broker->paced_connections() == 1; })) << "the frame never got under way";
    for (size_t at = kPiece; at < frame.size(); at += kPiece) {
        std::this_thread::sleep_for(125ms);
        ASSERT_TRUE(put_raw(sender, std::string_view(frame).substr(at, kPiece))) << "cut at byte " << at;
        // (not at the last piece: with its request done the brain is idle, and may give way)
        if (at % (4 * kPiece) == 0 && at + kPiece < frame.size()) {
            skew->fetch_add(step);
            EXPECT_FALSE(served(r.name)) << "a brain sending at the pace gave way at byte " << at;
        }
    }
    EXPECT_TRUE(sender.wait_kind("sessions-reply")) << "the request sent at the pace was not answered";
}

// Many brains each in the middle of a frame of the largest size: the broker holds no more of
// them at once than its budget, the others wait in their sockets, and each request is
// answered once it is whole. Four times as many brains as the budget reads at once: enough to
// keep brains waiting all along, while the last of them waits in line behind only three
// rounds of reads (each sender's write is bounded as a whole, its time in line included).
TEST(BrokerLimits, UnfinishedFramesStayWithinTheBudgetAndAreAllAnswered) {
    constexpr int kBrains = 8;
    broker::BrokerOptions opt;
    opt.frame_budget = 2 * codec::FrameBudget::kLeast;
    Running r(opt);
    auto& budget = r.broker->frame_budget();

    // A "sessions" request padded to the largest body: the payload is not looked at.
    const std::string head = R"({"protocol_version":1,"kind":"sessions","payload":")";
    const std::string tail = R"("})";
    const std::string frame =
        codec::frame_of_body(head + std::string(codec::MAX_FRAME_LEN - head.size() - tail.size(), 'x') + tail);
    ASSERT_EQ(frame.size(), codec::FrameBudget::kLeast);

    std::vector<std::unique_ptr<Brain>> brains;
    for (int i = 0; i < kBrains; ++i) brains.push_back(std::make_unique<Brain>(r.name));
    std::atomic<int> answered{0};
    std::vector<std::string> failures(kBrains);
    std::vector<std::thread> senders;
    for (int i = 0; i < kBrains; ++i) {
        senders.emplace_back([&, i] {
            Brain& b = *brains[i];
            // Part of the frame, a pause, then the rest: every brain is part-way at once.
            const size_t part = frame.size() / 3;
            auto put = [&](size_t from, size_t to) {
                return codec::write_all(b.stream(),
                                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame.data()) + from, to - from),
                                        codec::Clock::now() + bound(120000ms));
            };
            auto st = put(0, part);
            if (st.ok()) {
                std::this_thread::sleep_for(50ms);
                st = put(part, frame.size());
            }
            if (!st.ok()) {
                failures[i] = "write: " + st.error().message;
                return;
            }
            auto e = b.next(60000ms);
            if (e && e->kind == "sessions-reply") answered.fetch_add(1);
            else failures[i] = e ? "answered " + e->kind : "not answered";
        });
    }
    // While the first frames are read, the other brains wait for room with theirs part-way.
    EXPECT_TRUE(eventually([&] { return budget.waiting() > 0; }, 30000ms)) << "no brain ever waited for room";
    for (auto& t : senders) t.join();
    EXPECT_EQ(answered.load(), kBrains);
    for (int i = 0; i < kBrains; ++i) EXPECT_EQ(failures[i], "") << "brain " << i;
    EXPECT_LE(budget.peak(), budget.limit()) << "the frames read at once passed the budget";
    EXPECT_GE(budget.peak(), frame.size());
    EXPECT_TRUE(eventually([&] { return budget.in_use() == 0; })) << budget.in_use() << " bytes still held";
}

enum class Hold { Silent, Trickle, BeforeHello, HeadOfLine };

struct HoldCase {
    const char* name;
    Hold hold;
};

class BrokerBudgetHolders : public ::testing::TestWithParam<HoldCase> {};

// Four brains hold room in the frame budget without sending their frames, or sending them far
// too slowly: their connections are closed once they fall below the pace (or, before the
// hello, at its deadline), their room goes back, and a fifth brain's 1 MiB input is applied.
// Three that hold room and a fourth that waits for a frame of the largest size do not hold
// back a shorter frame whose room is free.
TEST_P(BrokerBudgetHolders, AFifthBrainsLongInputIsApplied) {
    const Hold hold = GetParam().hold;
    broker::BrokerOptions opt;
    if (hold == Hold::HeadOfLine) {
        opt.frame_grace = bound(120000ms);  // nobody is cut: the frame must pass the waiter
    } else {
        opt.frame_budget = 4 * codec::FrameBudget::kLeast;  // the holders take all of it
        opt.frame_grace = bound(1000ms);
        opt.hello_timeout = bound(1500ms);
    }
    Running r(opt);
    auto& budget = r.broker->frame_budget();

    testing::internal::CaptureStderr();
    std::vector<std::unique_ptr<Holder>> holders;
    for (int i = 0; i < 4; ++i) {
        if (hold == Hold::BeforeHello)
            holders.push_back(std::make_unique<Holder>(r.name, false, frame_start(kLongest, 100, true), 200ms));
        else
            holders.push_back(std::make_unique<Holder>(r.name, true, frame_start(kLongest, 280),
                                                       hold == Hold::Trickle ? 200ms : 0ms));
    }
    // Every holder holds its room, or waits for it, before the fifth brain comes.
    ASSERT_TRUE(eventually([&] {
        return budget.in_use() + budget.waiting() * codec::FrameBudget::kLeast >= 4 * codec::FrameBudget::kLeast;
    })) << "the holders never held the budget";

    const std::string why = input_applied(r.name, 60000ms);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(why, "") << "the fifth brain's input";
    if (hold == Hold::HeadOfLine) {
        EXPECT_EQ(budget.waiting(), 1u) << "the waiter for a frame of the largest size was not passed but served";
        return;
    }
    for (auto& h : holders) EXPECT_TRUE(eventually([&] { return h->closed(); })) << "a holder was left open";
    EXPECT_TRUE(eventually([&] { return budget.in_use() == 0; })) << budget.in_use() << " bytes of room still held";
    // Before the hello the pace or the hello's deadline, whichever comes first.
    EXPECT_NE(log.find(hold == Hold::BeforeHello ? "SLOW_BRAIN: connection closed: "
                                                 : "SLOW_BRAIN: connection closed: frame arriving too slowly"),
              std::string::npos)
        << "the log does not say why: " << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokerBudgetHolders,
                         ::testing::Values(HoldCase{"Silent", Hold::Silent}, HoldCase{"Trickle", Hold::Trickle},
                                           HoldCase{"BeforeHello", Hold::BeforeHello},
                                           HoldCase{"HeadOfLine", Hold::HeadOfLine}),
                         [](const auto& info) { return std::string(info.param.name); });

// Brains that wait for room and then hang up (while a holder keeps all of it) are let go at
// once: their threads end, their descriptors close, they leave the line, and new brains are
// served.
TEST(BrokerLimits, BrainsThatHangUpWhileWaitingForRoomAreLetGo) {
    broker::BrokerOptions opt;
    opt.frame_budget = codec::FrameBudget::kLeast;  // one frame of the largest size
    opt.frame_grace = bound(120000ms);              // the holder keeps its room for the whole test
    Running r(opt);
    auto& budget = r.broker->frame_budget();
    Holder holder(r.name, true, frame_start(kLongest, 280), 0ms);
    ASSERT_TRUE(eventually([&] { return budget.in_use() == budget.limit(); })) << "the holder never took the budget";

    auto fds = [] {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    const size_t fds_before = fds();
    constexpr int kLeavers = 50;
    for (int i = 0; i < kLeavers; ++i) {
        Brain b(r.name);
        ASSERT_TRUE(put_raw(b, frame_start(100 * 1024, 25)));
        b.close();
    }
    EXPECT_TRUE(eventually([&] { return r.broker->connection_count().load() == 1; }))
        << r.broker->connection_count().load() << " connection threads still run";
    EXPECT_EQ(budget.waiting(), 0u) << "brains that left are still in line for room";
    EXPECT_TRUE(eventually([&] { return fds() <= fds_before; })) << fds() << " descriptors, " << fds_before << " before";
    EXPECT_TRUE(served(r.name));
    EXPECT_FALSE(holder.closed()) << "the holder was closed, not the brains that left";
}

// Connections that hold their place at the connection bound without using it: slow hellos,
// frames far below the pace, and holders with brains waiting for room behind them. New brains
// are served while they run: the slow ones are closed, or give way.
enum class Slow { BeforeHello, InAFrame, HoldersAndWaiters };

struct SlowCase {
    const char* name;
    Slow slow;
};

class BrokerSlowConnections : public ::testing::TestWithParam<SlowCase> {};

TEST_P(BrokerSlowConnections, NewBrainsAreServedAtTheBound) {
    const Slow slow = GetParam().slow;
    constexpr int kSlow = 24;
    constexpr int kNew = 20;
    auto skew = std::make_shared<std::atomic<int64_t>>(0);
    broker::BrokerOptions opt;
    opt.max_connections = kSlow;
    opt.now = [skew] { return broker::Clock::now() + std::chrono::milliseconds(skew->load()); };
    if (slow == Slow::BeforeHello) {
        // Their deadline is far: at the bound they give way, having completed no request.
        opt.hello_timeout = bound(60000ms);
    } else {
        opt.hello_timeout = bound(2000ms);
        opt.frame_grace = bound(1000ms);
    }
    Running r(opt);
    testing::internal::CaptureStderr();  // the lines of the connections closed
    std::vector<std::unique_ptr<Holder>> held;
    for (int i = 0; i < kSlow; ++i) {
        if (slow == Slow::BeforeHello)
            held.push_back(std::make_unique<Holder>(r.name, false, frame_start(1000, 5, true), 200ms));
        else if (slow == Slow::InAFrame)
            held.push_back(std::make_unique<Holder>(r.name, true, frame_start(4000, 10), 200ms));
        else if (i < 4)
            held.push_back(std::make_unique<Holder>(r.name, true, frame_start(kLongest, 280), 200ms));
        else
            held.push_back(std::make_unique<Holder>(r.name, true, frame_start(100 * 1024, 25), 0ms));
    }
    ASSERT_TRUE(eventually([&] { return r.broker->connection_count().load() == size_t(kSlow); }));
    if (slow == Slow::BeforeHello) {
        // They have completed no request for longer than a hello may take: at the bound each
        // gives way to a new brain, though its own deadline is still far.
        skew->fetch_add(2 * opt.hello_timeout.count());
    } else {
        // Below the pace once their grace is over: each is closed (or gives way) while its
        // brain goes on sending.
        EXPECT_TRUE(eventually([&] { return r.broker->connection_count().load() == 0; }, 30000ms))
            << r.broker->connection_count().load() << " slow connections still open";
    }
    int served_new = 0;
    std::vector<std::unique_ptr<Brain>> kept;  // stay connected, so each takes a place
    for (int i = 0; i < kNew; ++i) {
        auto b = std::make_unique<Brain>(r.name);
        b->send("sessions");
        auto e = b->next(5000ms);
        if (e && e->kind == "sessions-reply") ++served_new;
        kept.push_back(std::move(b));
    }
    EXPECT_EQ(served_new, kNew) << "new brains served at the bound";
    (void)testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokerSlowConnections,
                         ::testing::Values(SlowCase{"BeforeHello", Slow::BeforeHello}, SlowCase{"InAFrame", Slow::InAFrame},
                                           SlowCase{"HoldersAndWaiters", Slow::HoldersAndWaiters}),
                         [](const auto& info) { return std::string(info.param.name); });

// A budget that cannot hold one frame of the largest size is refused at the bind.
TEST(BrokerLimits, ABudgetBelowOneLargestFrameIsRefused) {
    Scratch scratch;
    broker::BrokerOptions opt;
    opt.frame_budget = codec::FrameBudget::kLeast - 1;
    auto b = broker::Broker::bind_with_options(unique_name(), scratch.journal(), nullptr, opt);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message, "the frame budget must hold a frame of the largest size: 16777220 bytes");
}

}  // namespace
