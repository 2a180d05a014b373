// The session limit under spawns that run side by side: it is never passed, and the places of
// spawns that fail and of sessions that end are given back. The connection limit: idle
// brains give way to new ones, brains that hold something, or are still sending, never do.
// The budget of requests still being read: long frames wait for room, and every one is
// answered in turn.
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
        std::lock_guard l(table.mu);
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
        std::lock_guard l(table.mu);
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

// Every byte of a request counts as hearing from its brain: one in the middle of a long frame,
// and one whose hello comes slowly, is never taken for a silent one.
TEST(BrokerLimits, ABrainStillSendingIsNeverSilent) {
    auto skew = std::make_shared<std::atomic<int64_t>>(0);    // ms the broker's clock is ahead
    auto looked = std::make_shared<std::atomic<uint64_t>>(0);  // how often the broker read its clock
    broker::BrokerOptions opt;
    opt.max_connections = 1;
    opt.hello_timeout = bound(2500ms);
    const int64_t step = 2 * opt.hello_timeout.count();
    opt.now = [skew, looked] {
        looked->fetch_add(1);
        return broker::Clock::now() + std::chrono::milliseconds(skew->load());
    };
    Running r(opt);

    // A hello whose bytes come further apart in all than the hello time-out, never as far
    // apart as that one after the other.
    {
        Brain slow(r.name, /*hello=*/false);
        const std::string hello = *codec::encode_frame(
            Envelope("hello", jsonrec::to_json(frame::Hello::make(frame::Role::Brain))));
        const size_t piece = hello.size() / 4 + 1;
        for (size_t at = 0; at < hello.size(); at += piece) {
            if (at > 0) std::this_thread::sleep_for(opt.hello_timeout / 2);
            ASSERT_TRUE(codec::write_all(slow.stream(), std::span<const uint8_t>(
                reinterpret_cast<const uint8_t*>(hello.data()) + at, std::min(piece, hello.size() - at))).ok())
                << "the broker closed a connection whose hello was still arriving";
        }
        slow.send("sessions");
        EXPECT_TRUE(slow.wait_kind("sessions-reply")) << "a hello that kept coming was cut";
    }
    ASSERT_TRUE(eventually([&] { return r.broker->connection_count().load() == 0; }));

    // A request that arrives over longer than a brain may be silent.
    Brain sender(r.name);
    const std::string frame = *codec::encode_frame(Envelope("sessions", Json(std::string(4000, 'x'))));
    auto put = [&](size_t from, size_t to) {
        const uint64_t before = looked->load();
        ASSERT_TRUE(codec::write_all(sender.stream(), std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(frame.data()) + from, to - from)).ok());
        // The broker reads its clock when bytes arrive: then they are in.
        ASSERT_TRUE(eventually([&] { return looked->load() > before; })) << "the broker did not read the bytes";
    };
    put(0, 1000);
    for (size_t at = 1000; at < 3000; at += 1000) {
        skew->fetch_add(step);
        put(at, at + 1000);
        EXPECT_FALSE(served(r.name)) << "a brain in the middle of a frame gave way as a silent one";
    }
    put(3000, frame.size());
    EXPECT_TRUE(sender.wait_kind("sessions-reply")) << "the request sent slowly was not answered";
}

// Many brains each in the middle of a frame of the largest size: the broker holds no more of
// them at once than its budget, the others wait in their sockets, and each request is
// answered once it is whole.
TEST(BrokerLimits, UnfinishedFramesStayWithinTheBudgetAndAreAllAnswered) {
    constexpr int kBrains = 40;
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
