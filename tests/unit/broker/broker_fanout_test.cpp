// Output over real sockets: numbering and replay from the ring, a viewer that stops reading,
// and a brain that stops reading altogether.
#include <gtest/gtest.h>

#include "support/broker_brain.hpp"

namespace {

using namespace brokertest;

std::vector<uint64_t> seqs_of(const std::vector<Envelope>& fs, uint64_t session) {
    std::vector<uint64_t> out;
    for (const auto& f : fs)
        if (f.kind == "output" && f.payload["session_id"] == session) out.push_back(f.payload["seq"].get<uint64_t>());
    return out;
}

// Lines written one by one, so each is likely a chunk of its own, then a marker.
msg::SpawnReq numbered_lines(int n) {
    return sh(fmt::format("i=0; while [ $i -lt {} ]; do echo line$i; i=$((i+1)); sleep 0.005; done; echo END-OF-LINES; "
                          "exec cat",
                          n));
}

TEST(BrokerFanout, SeqsCountFromZeroAndTheRingReplaysTheNewest) {
    broker::BrokerOptions opt;
    opt.ring_capacity = 16;
    Running r(opt);
    Brain ctl(r.name);
    std::vector<Envelope> frames;
    uint64_t id = ctl.spawn(numbered_lines(60), &frames);
    ASSERT_TRUE(ctl.wait_for(
        [&](const Envelope& e) {
            frames.push_back(e);
            return e.kind == "output" &&
                   encoding::base64_decode(e.payload["data_b64"].get<std::string>()).value_or("").find("END-OF-LINES") !=
                       std::string::npos;
        },
        20000ms));
    auto seqs = seqs_of(frames, id);
    ASSERT_GT(seqs.size(), 16u) << "the program's output came in too few chunks to pass the ring";
    for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i);
    const uint64_t next = seqs.size();

    struct Row {
        const char* who;
        attach::AttachIntent intent;
        uint64_t from;
        uint64_t first;
    } rows[] = {
        {"viewer from 0", attach::AttachIntent::Viewer, 0, next - 16},
        {"controller again from a seq", attach::AttachIntent::Control, next - 5, next - 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.who);
        Brain& b = ctl;
        b.send_rec(msg::SubscribeReq{id, row.from, row.intent, std::nullopt});
        std::vector<Envelope> got;
        b.wait_for(
            [&](const Envelope& e) {
                got.push_back(e);
                auto s = seqs_of(got, id);
                return !s.empty() && s.back() == next - 1;
            },
            10000ms);
        auto s = seqs_of(got, id);
        ASSERT_EQ(s.size(), next - row.first);
        EXPECT_EQ(s.front(), row.first);
    }
    ctl.send("sessions");
    auto list = ctl.wait_kind("sessions-reply");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->payload["sessions"][0]["resume_seq"], next);
    ctl.send_rec(msg::KillReq{id});
}

// A flood of output for a viewer that reads nothing: it is evicted, then receives what was
// queued for it and one "viewer_evicted"; its info record's viewer count goes back down.
TEST(BrokerFanout, AViewerThatStopsReadingIsEvicted) {
    broker::BrokerOptions opt;
    opt.viewer_queue = 8;
    Running r(opt);
    auto dir = make_info("ep-evict");
    uint64_t id;
    {
        Brain spawner(r.name);
        id = spawner.spawn(sh("read go; head -c 4000000 /dev/zero | tr '\\000' x; echo; echo FLOOD-DONE; exec cat",
                              "ep-evict"));
        ASSERT_NE(id, 0u);
        // The spawner leaves: only the viewer below remains.
    }
    Brain slow(r.name);
    slow.send_rec(msg::SubscribeReq{id, 0, attach::AttachIntent::Viewer, std::nullopt});
    ASSERT_TRUE(slow.wait_kind("subscribed"));
    ASSERT_TRUE(eventually([&] {
        auto rec = info::read_info(dir);
        return rec && rec->viewer_count == 1u;
    }));
    Brain poke(r.name);
    poke.input(id, "go\n");
    // Not reading while the flood passes; the record says when the viewer is gone.
    ASSERT_TRUE(eventually(
        [&] {
            auto rec = info::read_info(dir);
            return rec && !rec->viewer_count;
        },
        20000ms));
    std::vector<Envelope> got;
    auto evicted = slow.wait_kind("viewer_evicted", 20000ms, &got);
    ASSERT_TRUE(evicted);
    EXPECT_EQ(evicted->payload.dump(), fmt::format(R"({{"session_id":{}}})", id));
    auto s = seqs_of(got, id);
    ASSERT_FALSE(s.empty());
    for (size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], s[0] + i) << "a gap before the eviction";
    bool closed = false;
    EXPECT_FALSE(slow.next(300ms, &closed)) << "nothing reaches an evicted viewer";
    poke.send_rec(msg::KillReq{id});
}

// A brain that stops reading cannot stall anyone: its write times out, its connection is
// given up and its control is released, while other brains are served as before.
TEST(BrokerFanout, ABrainThatStopsReadingIsCutOffAfterTheWriteTimeout) {
    broker::BrokerOptions opt;
    opt.write_timeout = 300ms;
    opt.controller_grace = std::chrono::hours(1);  // only the write time-out can release it
    Running r(opt);
    Brain stuck(r.name);
    uint64_t id = stuck.spawn(sh("read go; head -c 8000000 /dev/zero | tr '\\000' y; exec cat"));
    stuck.send_rec(msg::SubscribeReq{id, 0, attach::AttachIntent::Control, std::string("stuck")});
    ASSERT_TRUE(stuck.wait_kind("subscribed"));

    Brain other(r.name);
    other.input(id, "go\n");
    auto controller_of = [&]() -> Json {
        other.send("sessions");
        auto e = other.wait_kind("sessions-reply");
        return e && !e->payload["sessions"].empty() ? e->payload["sessions"][0]["controller_by"] : Json("?");
    };
    EXPECT_TRUE(eventually([&] { return controller_of().is_null(); }, 20000ms))
        << "the stalled brain still controls the session";
    // Everyone else is still served.
    uint64_t id2 = other.spawn(sh("echo STILL-SERVED; exec cat"));
    EXPECT_NE(other.read_output_until(id2, "STILL-SERVED").find("STILL-SERVED"), std::string::npos);
    other.send_rec(msg::KillReq{id});
    other.send_rec(msg::KillReq{id2});
}

// A brain whose connection has ended for the broker (here by a malformed frame) sees the end
// at once, even while a viewer of the same session reads nothing and the exit waits behind
// its output. Were the exit written to each brain in turn, the thread doing it would hold
// the first brain's writer while blocked on the viewer, and the first brain would wait for
// the viewer's write time-out. The connection is also closed when its handler ends, so no
// other holder of the writer can keep it open.
TEST(BrokerFanout, AnEndedConnectionClosesAtOnceWhileAnExitWaitsForAStalledViewer) {
    broker::BrokerOptions opt;
    opt.viewer_queue = 100000;           // the stalled viewer is never evicted, only blocked
    opt.write_timeout = bound(120000ms);  // far beyond every wait of this test
    Running r(opt);
    Brain owner(r.name);
    uint64_t id = owner.spawn(sh("read go; head -c 4000000 /dev/zero | tr '\\000' v; exit 7"));
    ASSERT_NE(id, 0u);
    Brain stalled(r.name);
    stalled.send_rec(msg::SubscribeReq{id, 0, attach::AttachIntent::Viewer, std::nullopt});
    ASSERT_TRUE(stalled.wait_kind("subscribed"));
    // From here the viewer reads nothing: its socket fills and its forwarder blocks in a write.
    owner.input(id, "go\n");
    auto exit = owner.wait_kind("exit", 30000ms);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->payload["code"], 7);
    // The viewer's exit still waits behind its output. The owner ends its connection with a
    // frame that is not JSON.
    const char junk[] = "\x00\x00\x00\x05hello";
    ASSERT_TRUE(codec::write_all(owner.stream(), std::span(reinterpret_cast<const uint8_t*>(junk), 9)).ok());
    bool closed = false;
    const auto until = std::chrono::steady_clock::now() + bound(5000ms);
    while (!closed && std::chrono::steady_clock::now() < until) {
        auto f = owner.next(500ms, &closed);
        if (f) {
            ASSERT_EQ(f->kind, "output") << f->payload.dump();  // output queued before the end may follow
        }
    }
    EXPECT_TRUE(closed) << "the broker left the connection of a brain it stopped serving open";
    stalled.close();
    EXPECT_TRUE(eventually([&] { return r.broker->session_count() == 0; }));
}

}  // namespace
