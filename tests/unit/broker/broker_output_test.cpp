// Session output on its own: numbering, the replay ring, fan-out, eviction, the controller
// grace on an injected clock, the resume mark and the attach table. Subscribers are real
// forwarder threads writing into in-memory connections that a test can hold up.
#include <condition_variable>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "broker/forwarders.hpp"
#include "broker/output_feed.hpp"
#include "broker/session_output.hpp"
#include "common/encoding.hpp"
#include "support/broker_brain.hpp"
#include "term/pty.hpp"
#include "term/reader.hpp"
#include "term/winprog.hpp"

namespace {

using namespace brokertest;
using broker::ConnWriter;
using broker::ConnWriterPtr;
using broker::SessionOutput;
using Role = msg::SubscribeOutcome::Role;

// A brain connection in memory: frames written by the broker, optionally held up until
// released (a brain that stops reading).
struct MemConn {
    std::mutex mu;
    std::condition_variable cv;
    std::string bytes;
    bool held = false;
    int waiting = 0;  // writers held up right now
    size_t most = 0;  // above 0: a write takes at most this many bytes, as a socket with little room
    bool hold_after_write = false;  // held once a write has taken bytes

    struct Sink : codec::Writer {
        std::shared_ptr<MemConn> c;
        Result<size_t, frame::IoError> write_some(std::span<const uint8_t> buf,
                                                  std::optional<codec::Deadline> deadline) override {
            std::unique_lock l(c->mu);
            auto free = [&] { return !c->held; };
            ++c->waiting;
            struct Done {
                MemConn* c;
                ~Done() { --c->waiting; }
            } done{c.get()};
            if (deadline) {
                if (!c->cv.wait_until(l, *deadline, free))
                    return err(frame::IoError::make(frame::IoKind::TimedOut, "held"));
            } else {
                c->cv.wait(l, free);
            }
            const size_t n = c->most > 0 ? std::min(c->most, buf.size()) : buf.size();
            c->bytes.append(reinterpret_cast<const char*>(buf.data()), n);
            if (c->hold_after_write) c->held = true;
            c->cv.notify_all();
            return n;
        }
        Status<frame::IoError> flush() override { return Unit{}; }
    };

    static std::pair<std::shared_ptr<MemConn>, ConnWriterPtr> make(std::chrono::milliseconds timeout = 60000ms) {
        auto c = std::make_shared<MemConn>();
        auto sink = std::make_unique<Sink>();
        sink->c = c;
        auto w = std::make_shared<ConnWriter>(std::move(sink), timeout);
        all().push_back({c, w});
        return {c, w};
    }

    // Every connection a test made, so the fixture can wait for their forwarders to end.
    static std::vector<std::pair<std::shared_ptr<MemConn>, ConnWriterPtr>>& all() {
        static std::vector<std::pair<std::shared_ptr<MemConn>, ConnWriterPtr>> v;
        return v;
    }

    void hold(bool h) {
        std::lock_guard l(mu);
        held = h;
        cv.notify_all();
    }

    // The frames written so far, parsed once each.
    std::vector<Envelope> frames() {
        std::lock_guard l(mu);
        while (parsed_at + 4 <= bytes.size()) {
            size_t i = parsed_at;
            uint32_t n = (uint8_t(bytes[i]) << 24) | (uint8_t(bytes[i + 1]) << 16) | (uint8_t(bytes[i + 2]) << 8) |
                         uint8_t(bytes[i + 3]);
            if (i + 4 + n > bytes.size()) break;
            auto e = Envelope::from_text(std::string_view(bytes).substr(i + 4, n));
            EXPECT_TRUE(e.ok());
            if (e.ok()) parsed.push_back(*e);
            parsed_at = i + 4 + n;
        }
        return parsed;
    }
    std::vector<Envelope> parsed;
    size_t parsed_at = 0;

    // Waits until `pred` holds for the frames written so far.
    bool wait(const std::function<bool(const std::vector<Envelope>&)>& pred, std::chrono::milliseconds within = 10000ms) {
        return eventually(
            [&] {
                frames();  // parse what is new
                std::lock_guard l(mu);
                return pred(parsed);
            },
            within);
    }
};

// Waits, once the test's outputs are gone, until no forwarder holds a test connection: a
// forwarder still at work while the process exits would race with its teardown.
class BrokerOutput : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& conn : MemConn::all()) {
            conn.first->hold(false);
            const ConnWriterPtr& w = conn.second;
            EXPECT_TRUE(eventually([&] { return w.use_count() == 1; })) << "a forwarder did not end";
        }
        MemConn::all().clear();
    }
};

std::vector<uint64_t> output_seqs(const std::vector<Envelope>& fs) {
    std::vector<uint64_t> out;
    for (const auto& f : fs)
        if (f.kind == "output") out.push_back(f.payload["seq"].get<uint64_t>());
    return out;
}

size_t count_kind(const std::vector<Envelope>& fs, std::string_view kind) {
    return std::count_if(fs.begin(), fs.end(), [&](const Envelope& e) { return e.kind == kind; });
}

struct FakeClock {
    std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
    broker::NowFn fn() const {
        auto m = ms;
        return [m] { return broker::Clock::time_point(std::chrono::milliseconds(m->load())); };
    }
};

std::shared_ptr<SessionOutput> make_output(broker::OutputConfig cfg = {}, std::string endpoint = "") {
    cfg.owlery = test_home() / "owlery";
    return std::make_shared<SessionOutput>(1, std::move(endpoint), 24, 80, std::move(cfg));
}

void publish_n(const std::shared_ptr<SessionOutput>& out, int n) {
    for (int i = 0; i < n; ++i) broker::on_pty_output(out, "c" + std::to_string(i));
}

TEST_F(BrokerOutput, RingKeepsTheNewest4096AndReplaysFromASeq) {
    auto out = make_output();
    publish_n(out, 5000);
    {
        ranked::Lock l(out->mu);
        EXPECT_EQ(out->next_seq(), 5000u);
        ASSERT_EQ(out->ring().size(), 4096u);
        EXPECT_EQ(out->ring().front().seq, 904u);
        EXPECT_EQ(out->ring().back().seq, 4999u);
        EXPECT_EQ(*out->ring().front().bytes, "c904");
    }
    // Each row also publishes one live chunk, so the ring moves on by one per row.
    for (uint64_t from : {0, 4990, 5001, 9999}) {
        SCOPED_TRACE(from);
        auto mem_w = MemConn::make();
        auto mem = mem_w.first;
        auto w = mem_w.second;
        uint64_t first, count;
        {
            ranked::Lock l(out->mu);
            first = std::max(from, out->ring().front().seq);
            count = out->next_seq() > first ? out->next_seq() - first : 0;
            EXPECT_TRUE(out->attach_viewer(w, from).ok());
        }
        ASSERT_TRUE(mem->wait([&](const auto& fs) { return output_seqs(fs).size() == count && !fs.empty(); }));
        auto fs = mem->frames();
        EXPECT_EQ(fs[0].kind, "size");  // first, before any replayed chunk
        auto seqs = output_seqs(fs);
        for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], first + i);
        // Live output joins the replay without a seam.
        broker::on_pty_output(out, "live");
        uint64_t live_seq;
        {
            ranked::Lock l(out->mu);
            live_seq = out->next_seq() - 1;
            out->detach(w.get());
        }
        ASSERT_TRUE(mem->wait([&](const auto& fs) { return !output_seqs(fs).empty() && output_seqs(fs).back() == live_seq; }));
    }
}

TEST_F(BrokerOutput, OneFrameReachesTheControllerAndEveryViewer) {
    auto out = make_output();
    auto cm_cw = MemConn::make();
        auto cm = cm_cw.first;
        auto cw = cm_cw.second;
    auto v1_w1 = MemConn::make();
        auto v1 = v1_w1.first;
        auto w1 = v1_w1.second;
    auto v2_w2 = MemConn::make();
        auto v2 = v2_w2.first;
        auto w2 = v2_w2.second;
    {
        ranked::Lock l(out->mu);
        EXPECT_TRUE(out->become_controller(cw, std::nullopt, 0).ok());
        EXPECT_TRUE(out->attach_viewer(w1, 0).ok());
        EXPECT_TRUE(out->attach_viewer(w2, 0).ok());
    }
    publish_n(out, 3);
    for (auto* m : {cm.get(), v1.get(), v2.get()})
        ASSERT_TRUE(m->wait([](const auto& fs) { return output_seqs(fs).size() == 3; }));
    auto a = cm->frames(), b = v1->frames();
    EXPECT_EQ(a[0].to_text(), b[1].to_text());  // viewers got "size" first; the controller none
    EXPECT_EQ(count_kind(a, "size"), 0u);
    {
        ranked::Lock l(out->mu);
        auto ws = out->subscriber_writers();
        ASSERT_EQ(ws.size(), 3u);
        EXPECT_EQ(ws[0], cw);
        EXPECT_EQ(out->resume_seq(), 3u);
    }
}

TEST_F(BrokerOutput, AViewerThatStopsReadingIsEvictedAfterItsQueuedEvents) {
    broker::OutputConfig cfg;
    cfg.viewer_queue = 4;
    auto out = make_output(cfg);
    auto slow_ws = MemConn::make();
        auto slow = slow_ws.first;
        auto ws = slow_ws.second;
    auto fast_wf = MemConn::make();
        auto fast = fast_wf.first;
        auto wf = fast_wf.second;
    slow->hold(true);
    {
        ranked::Lock l(out->mu);
        EXPECT_TRUE(out->attach_viewer(ws, 0).ok());
        EXPECT_TRUE(out->attach_viewer(wf, 0).ok());
    }
    // One event is taken by the blocked forwarder, four wait in the queue, the sixth is refused.
    // The chunks go in lock step with the fast viewer, so however slowly its forwarder runs
    // (a loaded machine, a sanitizer) only the held viewer can fall behind.
    size_t published = 0;
    ASSERT_TRUE(eventually([&] {
        broker::on_pty_output(out, "x");
        ++published;
        EXPECT_TRUE(fast->wait([&](const auto& f) { return output_seqs(f).size() == published; }))
            << "the reading viewer did not get chunk " << published;
        ranked::Lock l(out->mu);
        return out->viewer_count() == 1;
    }));
    uint64_t evicted_at;
    {
        ranked::Lock l(out->mu);
        evicted_at = out->next_seq() - 1;
    }
    publish_n(out, 3);  // after the eviction: never reaches the slow viewer
    slow->hold(false);
    ASSERT_TRUE(slow->wait([](const auto& fs) { return count_kind(fs, "viewer_evicted") == 1; }));
    auto fs = slow->frames();
    EXPECT_EQ(fs.back().kind, "viewer_evicted");
    auto seqs = output_seqs(fs);
    ASSERT_FALSE(seqs.empty());
    EXPECT_LT(seqs.back(), evicted_at);
    for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i);  // nothing lost before the eviction
    // The viewer that kept reading got everything and was not told anything.
    ASSERT_TRUE(fast->wait([&](const auto& f) { return output_seqs(f).size() == evicted_at + 4; }));
    EXPECT_EQ(count_kind(fast->frames(), "viewer_evicted"), 0u);
}

TEST_F(BrokerOutput, AStalledControllerKeepsItsRoleForTheGraceOnly) {
    FakeClock clock;
    broker::OutputConfig cfg;
    cfg.controller_queue = 4;
    cfg.now = clock.fn();
    auto out = make_output(cfg);
    auto mem_w = MemConn::make();
        auto mem = mem_w.first;
        auto w = mem_w.second;
    mem->hold(true);
    {
        ranked::Lock l(out->mu);
        EXPECT_TRUE(out->become_controller(w, std::string("ctl"), 0).ok());
    }
    // The forwarder holds the first chunk in a write that cannot finish; then four fill its
    // queue and the rest are refused.
    broker::on_pty_output(out, "first");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(mem->mu);
        return mem->waiting == 1;
    }));
    publish_n(out, 20);
    struct Step {
        int64_t advance_ms;
        bool still_controller;
    } steps[] = {{4999, true}, {1, false}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.advance_ms);
        clock.ms->fetch_add(s.advance_ms);
        broker::on_pty_output(out, "more");
        ranked::Lock l(out->mu);
        EXPECT_EQ(out->is_controller(w.get()), s.still_controller);
        EXPECT_EQ(out->controller_by().has_value(), s.still_controller);
    }
    // The missed chunks leave the resume mark at the first one the controller lost, even when
    // later chunks reached it.
    mem->hold(false);
    // The dropped controller's queue is closed, so its forwarder ends once it has written what
    // it holds, and then lets the connection go: only the test's handles (the fixture's list,
    // `mem_w` and `w`) are left.
    ASSERT_TRUE(eventually([&] { return w.use_count() == 3; })) << "the dropped controller's forwarder did not end";
    auto seqs = output_seqs(mem->frames());
    uint64_t prefix = 0;
    while (prefix < seqs.size() && seqs[prefix] == prefix) ++prefix;
    EXPECT_EQ(prefix, 5u);
    EXPECT_EQ(out->resume_seq(), prefix);
}

TEST_F(BrokerOutput, AControllerThatKeepsReadingIsNeverDropped) {
    FakeClock clock;
    broker::OutputConfig cfg;
    cfg.now = clock.fn();
    auto out = make_output(cfg);
    auto mem_w = MemConn::make();
        auto mem = mem_w.first;
        auto w = mem_w.second;
    {
        ranked::Lock l(out->mu);
        EXPECT_TRUE(out->become_controller(w, std::nullopt, 0).ok());
    }
    for (int i = 0; i < 10; ++i) {
        clock.ms->fetch_add(60000);
        broker::on_pty_output(out, "x");
    }
    ranked::Lock l(out->mu);
    EXPECT_TRUE(out->is_controller(w.get()));
}

// The attach rules, top to bottom, with their outcomes.
TEST_F(BrokerOutput, AttachTable) {
    using I = attach::AttachIntent;
    struct Row {
        const char* name;
        int viewers;                       // viewers attached before
        bool has_controller;
        std::optional<std::string> current_by;
        I intent;
        std::optional<std::string> by;
        Role role;
        std::string busy_by;
        bool replaced;                     // the requester is now the controller
        int viewers_after;
    } rows[] = {
        {"viewer under the cap", 31, true, "a", I::Viewer, std::nullopt, Role::Viewer, "", false, 32},
        {"viewer at the cap", 32, true, "a", I::Viewer, "x", Role::BusyControlled, "viewer cap reached", false, 32},
        {"control, no controller", 0, false, std::nullopt, I::Control, "a", Role::Controller, "", true, 0},
        {"control, both without by", 0, true, std::nullopt, I::Control, std::nullopt, Role::Controller, "", true, 0},
        {"control, same by", 0, true, "a", I::Control, "a", Role::Controller, "", true, 0},
        {"control without by past the cap", 32, true, "a", I::Control, std::nullopt, Role::Viewer, "", false, 33},
        {"control without by at the hard bound", 256, true, "a", I::Control, std::nullopt, Role::BusyControlled,
         "viewer cap reached", false, 256},
        {"take without by", 0, true, "a", I::Take, std::nullopt, Role::Viewer, "", false, 1},
        {"control over a controller without by", 0, true, std::nullopt, I::Control, "b", Role::Controller, "", true, 0},
        {"take from another by", 0, true, "a", I::Take, "b", Role::TookControl, "", true, 0},
        {"control against another by", 0, true, "a", I::Control, "b", Role::BusyControlled, "a", false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto out = make_output();
        broker::on_pty_output(out, "before");
        auto cur_mem_cur = MemConn::make();
        auto cur_mem = cur_mem_cur.first;
        auto cur = cur_mem_cur.second;
        std::vector<ConnWriterPtr> keep;
        auto req_mem_req = MemConn::make();
        auto req_mem = req_mem_req.first;
        auto req = req_mem_req.second;
        msg::SubscribeOutcome o;
        {
            ranked::Lock l(out->mu);
            if (row.has_controller) {
                EXPECT_TRUE(out->become_controller(cur, row.current_by, 0).ok());
            }
            for (int i = 0; i < row.viewers; ++i) {
                auto m_w = MemConn::make();
        auto m = m_w.first;
        auto w = m_w.second;
                keep.push_back(w);
                EXPECT_TRUE(out->attach_viewer(w, 0).ok());
            }
        }
        // A controller replaced while it still writes its backlog stops at once; let it finish.
        if (row.has_controller) {
            ASSERT_TRUE(cur_mem->wait([](const auto& fs) { return output_seqs(fs).size() == 1; }));
        }
        {
            ranked::Lock l(out->mu);
            o = out->attach(req, 0, row.intent, row.by).value();
            EXPECT_EQ(out->is_controller(req.get()), row.replaced);
            EXPECT_EQ(out->viewer_count(), static_cast<size_t>(row.viewers_after));
        }
        EXPECT_EQ(o.role, row.role);
        if (row.role == Role::BusyControlled) {
            EXPECT_EQ(o.by, row.busy_by);
        }
        if (row.role == Role::TookControl) {
            // The old controller hears of it after the output queued before.
            ASSERT_TRUE(cur_mem->wait([](const auto& fs) { return count_kind(fs, "displaced") == 1; }));
            auto fs = cur_mem->frames();
            EXPECT_EQ(fs.back().payload.dump(), R"({"session_id":1,"by":"b"})");
            EXPECT_EQ(output_seqs(fs).size(), 1u);
        }
        if (row.replaced) {
            ASSERT_TRUE(req_mem->wait([](const auto& fs) { return output_seqs(fs).size() == 1; }));
        }
    }
}

// A controller whose control is taken while its forwarder still writes the backlog: the frame
// being written is finished, nothing of the backlog after it and no live output is written,
// and then the brain is told who took control.
TEST_F(BrokerOutput, AControllerTakenOverDuringItsBacklogStopsAtOnceAndIsToldWhoTookIt) {
    auto out = make_output();
    publish_n(out, 10);
    // Plain variables, not structured bindings: clang 14 cannot capture those in a lambda.
    auto old_conn = MemConn::make();
    auto new_conn = MemConn::make();
    auto old_mem = old_conn.first;
    auto old_w = old_conn.second;
    auto new_mem = new_conn.first;
    auto new_w = new_conn.second;
    old_mem->hold(true);
    {
        ranked::Lock l(out->mu);
        EXPECT_TRUE(out->become_controller(old_w, std::string("a"), 0).ok());
    }
    // The old forwarder is inside the write of its first backlog frame.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(old_mem->mu);
        return old_mem->waiting == 1;
    }));
    broker::on_pty_output(out, "queued");  // waits in the old lane, behind the backlog
    {
        ranked::Lock l(out->mu);
        EXPECT_EQ(out->attach(new_w, 0, attach::AttachIntent::Take, std::string("b"))->role, Role::TookControl);
    }
    broker::on_pty_output(out, "live");
    old_mem->hold(false);
    ASSERT_TRUE(new_mem->wait([](const auto& fs) { return output_seqs(fs).size() == 12; }));
    // Held by the test (twice) and the list of connections only: the old forwarder has ended.
    ASSERT_TRUE(eventually([&] { return old_w.use_count() == 3; })) << "the old forwarder did not end";
    auto fs = old_mem->frames();
    EXPECT_EQ(output_seqs(fs), std::vector<uint64_t>{0})
        << "a replaced controller's forwarder went on writing its backlog or its live output";
    ASSERT_EQ(count_kind(fs, "displaced"), 1u) << "the controller whose control was taken was never told";
    EXPECT_EQ(fs.back().kind, "displaced");
    EXPECT_EQ(fs.back().payload.dump(), R"({"session_id":1,"by":"b"})");
}

TEST_F(BrokerOutput, DetachRemovesEveryEntryOfThatConnectionOnly) {
    auto out = make_output({}, "ep-detach");
    auto dir = make_info("ep-detach");
    auto m1_a = MemConn::make();
        auto m1 = m1_a.first;
        auto a = m1_a.second;
    auto m2_b = MemConn::make();
        auto m2 = m2_b.first;
        auto b = m2_b.second;
    {
        ranked::Lock l(out->mu);
        EXPECT_TRUE(out->attach(a, 0, attach::AttachIntent::Control, std::string("alice")).ok());
        EXPECT_TRUE(out->attach(a, 0, attach::AttachIntent::Viewer, std::nullopt).ok());
        EXPECT_TRUE(out->attach(a, 0, attach::AttachIntent::Viewer, std::nullopt).ok());
        EXPECT_TRUE(out->attach(b, 0, attach::AttachIntent::Viewer, std::nullopt).ok());
    }
    // The record is written after the output lock is let go, by the session's publisher.
    EXPECT_TRUE(eventually([&] {
        auto rec = info::read_info(dir);
        return rec && rec->driven_by == "alice" && rec->viewer_count == 3u;
    })) << "driven_by alice and 3 viewers published";
    {
        ranked::Lock l(out->mu);
        out->detach(a.get());
        out->detach(a.get());  // twice is harmless
        EXPECT_EQ(out->viewer_count(), 1u);
        EXPECT_FALSE(out->controller_by());
    }
    EXPECT_TRUE(eventually([&] {
        auto rec = info::read_info(dir);
        return rec && !rec->driven_by && rec->viewer_count == 1u;
    })) << "no driver and 1 viewer published";
}

TEST_F(BrokerOutput, FramesThatQueueUpWhileABrainIsSlowReachItWholeAndInOrder) {
    auto out = make_output();
    auto [cm, cw] = MemConn::make();
    auto [vm, vw] = MemConn::make();
    {
        ranked::Lock l(out->mu);
        EXPECT_TRUE(out->become_controller(cw, std::nullopt, 0).ok());
        EXPECT_TRUE(out->attach_viewer(vw, 0).ok());
    }
    ASSERT_TRUE(vm->wait([](const auto& fs) { return count_kind(fs, "size") == 1; }));
    // Held, the forwarders find many frames queued once they may write again, and write them
    // in batches: every one of them must still arrive once, whole and in seq order.
    cm->hold(true);
    vm->hold(true);
    constexpr int kChunks = 200;  // within the viewer's queue: no eviction
    std::vector<std::string> sent;
    for (int i = 0; i < kChunks; ++i) {
        sent.push_back(fmt::format("chunk {} {}", i, std::string(static_cast<size_t>(i % 7), 'x')));
        broker::on_pty_output(out, sent.back());
    }
    cm->hold(false);
    vm->hold(false);
    for (auto* m : {cm.get(), vm.get()}) {
        ASSERT_TRUE(m->wait([](const auto& fs) { return output_seqs(fs).size() == kChunks; }));
        std::vector<std::string> got;
        for (const auto& f : m->frames())
            if (f.kind == "output") got.push_back(*encoding::base64_decode(f.payload["data_b64"].get<std::string>()));
        EXPECT_EQ(got, sent);
        auto seqs = output_seqs(m->frames());
        for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i);
        EXPECT_EQ(count_kind(m->frames(), "viewer_evicted"), 0u);
    }
    ranked::Lock l(out->mu);
    EXPECT_EQ(out->viewer_count(), 1u);
    EXPECT_EQ(out->resume_seq(), static_cast<uint64_t>(kChunks));  // moved by every frame written
}

TEST_F(BrokerOutput, ResumeMarkMoves) {
    std::atomic<uint64_t> mark{5};
    broker::advance_resume_seq(mark, 7);  // not continuing from the mark: stays
    EXPECT_EQ(mark.load(), 5u);
    broker::advance_resume_seq(mark, 5);
    EXPECT_EQ(mark.load(), 6u);
    broker::advance_resume_seq_max(mark, 3);  // never lowered
    EXPECT_EQ(mark.load(), 6u);
    broker::advance_resume_seq_max(mark, 10);
    EXPECT_EQ(mark.load(), 11u);
}

// A frame the reader began on a connection that took only part of it is finished by the
// lane's forwarder under the same hold: a reply sent meanwhile waits for the frame's end.
TEST_F(BrokerOutput, AFrameBegunByTheReaderIsFinishedBeforeAnyOtherWriteOnTheConnection) {
    auto conn = MemConn::make();
    auto cm = conn.first;
    auto cw = conn.second;
    {
        std::lock_guard l(cm->mu);
        cm->most = 97;
        cm->hold_after_write = true;  // the brain stops reading after the first 97 bytes
    }
    auto ends = outbox::make<broker::LaneItem, ConnWriter::Hold>(16);
    auto tx = std::move(ends.first);
    auto rx = std::move(ends.second);
    rx->release();  // as the forwarder does once its backlog is out
    broker::LaneItem item{std::make_shared<const std::string>(codec::output_frame(1, 0, std::string(2000, 'a'))), 0};
    ASSERT_EQ(tx->offer(item, true), broker::Lane::Offer::Claimed);
    auto resume = std::make_shared<std::atomic<uint64_t>>(0);
    broker::DirectWrites direct;
    direct.add(tx.shared(), cw, resume, item);
    direct.deliver();
    {
        std::lock_guard l(cm->mu);
        ASSERT_EQ(cm->bytes.size(), 97u) << "the reader's write did not begin the frame";
    }
    std::thread forwarder(broker::controller_forwarder, 1, cw, std::vector<broker::RingEntry>{}, std::move(rx),
                          broker::ForwarderGeneration{0, std::make_shared<std::atomic<uint64_t>>(0)},
                          broker::ResumeMark{resume}, std::make_shared<broker::Farewell>());
    auto waiting = [&](int n, std::chrono::milliseconds within) {
        return eventually([&] {
            std::lock_guard l(cm->mu);
            return cm->waiting >= n;
        }, within);
    };
    ASSERT_TRUE(waiting(1, 10000ms)) << "the forwarder is not finishing the frame";
    std::thread reply([w = cw] { broker::send_error(*w, "between"); });
    EXPECT_FALSE(waiting(2, 300ms)) << "a reply reached the connection inside a half-written frame";
    {
        std::lock_guard l(cm->mu);
        cm->hold_after_write = false;
    }
    cm->hold(false);
    reply.join();
    { auto closing = std::move(tx); }
    forwarder.join();
    auto fs = cm->frames();
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_EQ(fs[0].kind, "output");
    EXPECT_EQ(fs[1].kind, "error");
    EXPECT_EQ(resume->load(), 1u) << "the frame the forwarder finished moves the resume mark";
}

// Many frames, each written by the reader, begun by it or queued, with replies racing them on
// a connection that takes little at a time: all arrive whole and in order.
TEST_F(BrokerOutput, FramesTheReaderAndTheForwarderShareArriveWholeAndInOrder) {
    auto out = make_output();
    auto conn = MemConn::make();
    auto cm = conn.first;
    auto cw = conn.second;
    {
        ranked::Lock l(out->mu);
        EXPECT_TRUE(out->become_controller(cw, std::nullopt, 0).ok());
    }
    constexpr int kChunks = 150;
    std::thread replies([w = cw] {
        for (int i = 0; i < kChunks; ++i) broker::send_error(*w, fmt::format("reply {}", i));
    });
    std::vector<std::string> sent;
    for (int i = 0; i < kChunks; ++i) {
        sent.push_back(fmt::format("chunk {} {}", i, std::string(static_cast<size_t>(50 + i * 3), 'x')));
        {
            std::lock_guard l(cm->mu);
            cm->most = i % 2 == 0 ? 97 : 0;  // room for part of a frame, or for all of it
        }
        broker::on_pty_output(out, sent.back());
        // Now and then the lane runs dry, so the reader finds it free for the next chunk.
        if (i % 5 == 0) {
            ASSERT_TRUE(cm->wait([&](const auto& fs) { return output_seqs(fs).size() == sent.size(); }));
        }
    }
    replies.join();
    ASSERT_TRUE(cm->wait([](const auto& fs) {
        return output_seqs(fs).size() == kChunks && count_kind(fs, "error") == kChunks;
    })) << "got " << cm->frames().size() << " frames";
    std::vector<std::string> got;
    for (const auto& f : cm->frames())
        if (f.kind == "output") got.push_back(*encoding::base64_decode(f.payload["data_b64"].get<std::string>()));
    EXPECT_EQ(got, sent);
    {
        std::lock_guard l(cm->mu);
        EXPECT_EQ(cm->parsed_at, cm->bytes.size()) << "bytes after the last whole frame";
    }
    ranked::Lock l(out->mu);
    EXPECT_EQ(out->resume_seq(), static_cast<uint64_t>(kChunks));
}

// While output comes back to back the reader leaves a sleeping forwarder asleep until frames
// pile up or the output pauses; at the pause every frame must go out, to every subscriber.
TEST_F(BrokerOutput, FramesLeftForASleepingForwarderGoOutWhenTheOutputPauses) {
    auto out = make_output();
    auto c = MemConn::make();
    auto v = MemConn::make();
    {
        ranked::Lock l(out->mu);
        EXPECT_TRUE(out->become_controller(c.second, std::nullopt, 0).ok());
        EXPECT_TRUE(out->attach_viewer(v.second, 0).ok());
    }
    ASSERT_TRUE(v.first->wait([](const auto& fs) { return count_kind(fs, "size") == 1; }));
    // The first chunk of a burst, alone, so both lanes are free when the burst comes.
    broker::on_pty_output(out, "lead");
    for (auto* m : {c.first.get(), v.first.get()}) ASSERT_TRUE(m->wait([](const auto& fs) { return output_seqs(fs).size() == 1; }));
    broker::DirectWrites burst;
    std::vector<std::string> sent{"lead"};
    for (int i = 0; i < 5; ++i) {
        sent.push_back(fmt::format("burst {}", i));
        broker::on_pty_output(out, sent.back(), burst);
    }
    burst.idle();
    for (auto* m : {c.first.get(), v.first.get()}) {
        ASSERT_TRUE(m->wait([&](const auto& fs) { return output_seqs(fs).size() == sent.size(); }))
            << "frames left for a forwarder were never written: " << output_seqs(m->frames()).size();
        std::vector<std::string> got;
        for (const auto& f : m->frames())
            if (f.kind == "output") got.push_back(*encoding::base64_decode(f.payload["data_b64"].get<std::string>()));
        EXPECT_EQ(got, sent);
    }
}

// The reader thread wired to a session's output the one way the broker offers: each chunk
// that ends what the program wrote for now reaches the controller while the program still
// runs, with nobody but the reader to end the claims.
TEST_F(BrokerOutput, TheReaderWritesEveryChunkOfASessionWithoutBeingToldTo) {
    auto out = make_output();
    auto c = MemConn::make();
    {
        ranked::Lock l(out->mu);
        EXPECT_TRUE(out->become_controller(c.second, std::nullopt, 0).ok());
    }
    auto s = pty::PtySession::spawn(
        pty::ChildCommand{winprog::resolve_program("sh").program,
                          {"-c", "stty -echo; printf A; sleep 0.3; printf B; sleep 0.3; printf C; exec sleep 300"},
                          {},
                          {}},
        pty::pty_size(24, 80));
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    auto h = reader::start_pty_reader(*s, std::make_shared<broker::OutputFeed>(out));
    ASSERT_TRUE(h.ok());
    auto text = [](const std::vector<Envelope>& fs) {
        std::string t;
        for (const auto& f : fs)
            if (f.kind == "output") t += *encoding::base64_decode(f.payload["data_b64"].get<std::string>());
        return t;
    };
    EXPECT_TRUE(c.first->wait([&](const auto& fs) { return text(fs) == "ABC"; }))
        << "written while the program still runs: \"" << text(c.first->frames()) << "\" in "
        << output_seqs(c.first->frames()).size() << " of 3 frames";
    (*s)->kill();
    (void)(*s)->wait();
    EXPECT_EQ(h->finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Output that never pauses leaves the same forwarder asleep again and again: the lanes owed a
// wake are remembered once each, not once per time.
TEST_F(BrokerOutput, OutputThatNeverPausesOwesEachLaneOneWake) {
    auto out = make_output();
    auto c = MemConn::make();
    {
        ranked::Lock l(out->mu);
        EXPECT_TRUE(out->become_controller(c.second, std::nullopt, 0).ok());
    }
    broker::DirectWrites stream;
    constexpr int kChunks = 5000;
    size_t most = 0;
    for (int i = 0; i < kChunks; ++i) {
        broker::on_pty_output(out, fmt::format("chunk {}", i), stream);
        most = std::max(most, stream.owed_wakes());
        // Now and then the forwarder drains the lane and falls asleep on it again.
        if (i % 64 == 63) std::this_thread::sleep_for(200us);
    }
    EXPECT_LE(most, 1u) << "one controller lane was owed " << most << " wakes";
    stream.idle();
    EXPECT_EQ(stream.owed_wakes(), 0u);
    ASSERT_TRUE(c.first->wait([&](const auto& fs) { return output_seqs(fs).size() == static_cast<size_t>(kChunks); }));
}

// The output reader fills the buffers of chunks and frames it let go again. Frames queued for
// brains that read slowly, a replay a late viewer has not written yet, and chunks the ring has
// dropped while something still holds them must all keep their bytes while thousands of
// chunks of many sizes come after them.
TEST_F(BrokerOutput, ReusedBuffersNeverChangeAChunkOrAFrameStillHeld) {
    broker::OutputConfig cfg;
    constexpr int kChunks = 5000;  // the ring of 4096 lets go of the first 904
    cfg.viewer_queue = cfg.controller_queue = kChunks + 100;
    auto out = make_output(cfg);
    auto chunk = [](int i) {
        std::string c = fmt::format("{}:", i);
        c.resize(1024 + static_cast<size_t>(i) * 389 % 2048, static_cast<char>('a' + i % 26));
        return c;
    };
    auto [cm, cw] = MemConn::make();
    auto [vm, vw] = MemConn::make();
    auto [lm, lw] = MemConn::make();
    for (auto* m : {cm.get(), vm.get(), lm.get()}) m->hold(true);
    {
        ranked::Lock l(out->mu);
        EXPECT_TRUE(out->become_controller(cw, std::nullopt, 0).ok());
        EXPECT_TRUE(out->attach_viewer(vw, 0).ok());
    }
    std::vector<broker::BytesPtr> kept;  // shares of chunks the ring lets go
    for (int i = 0; i < kChunks; ++i) {
        broker::on_pty_output(out, chunk(i));
        if (i == 99) {
            ranked::Lock l(out->mu);
            for (size_t k = 0; k < 10; ++k) kept.push_back(out->ring()[k].bytes);
            // A late viewer's replay of the first 100 chunks waits behind its held connection.
            EXPECT_TRUE(out->attach_viewer(lw, 0).ok());
        }
    }
    for (auto* m : {cm.get(), vm.get(), lm.get()}) m->hold(false);
    for (auto* m : {cm.get(), vm.get(), lm.get()}) {
        ASSERT_TRUE(m->wait([](const auto& fs) { return output_seqs(fs).size() == kChunks; }, 60000ms));
        int seq = 0;
        for (const auto& f : m->frames()) {
            if (f.kind != "output") continue;
            ASSERT_EQ(f.payload["seq"].get<uint64_t>(), static_cast<uint64_t>(seq));
            ASSERT_EQ(*encoding::base64_decode(f.payload["data_b64"].get<std::string>()), chunk(seq))
                << "the frame of chunk " << seq << " changed while it waited";
            ++seq;
        }
    }
    for (size_t k = 0; k < kept.size(); ++k)
        EXPECT_EQ(*kept[k], chunk(static_cast<int>(k))) << "chunk " << k << " changed after the ring let it go";
    ranked::Lock l(out->mu);
    for (const auto& e : out->ring()) ASSERT_EQ(*e.bytes, chunk(static_cast<int>(e.seq)));
}

// A frame written over a buffer that held a longer or a shorter one is byte for byte the frame
// built afresh.
TEST(OutputFrame, WrittenOverAnEarlierFrameIsTheFrameBuiltAfresh) {
    std::string buf;
    const struct {
        uint64_t session, seq;
        size_t size;
    } rows[] = {{1, 0, 8192}, {1, 1, 0}, {7, uint64_t{1} << 40, 1}, {7, 3, 2}, {12345678901234567890u, 18446744073709551615u, 3},
                {2, 9, 4096}, {2, 10, 8191}, {2, 11, 5}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.size << " bytes");
        std::string bytes(r.size, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + r.seq);
        codec::output_frame_into(buf, r.session, r.seq, bytes);
        EXPECT_EQ(buf, codec::output_frame(r.session, r.seq, bytes));
        EXPECT_EQ(buf, *codec::encode_frame(msg::output_envelope(r.session, r.seq, bytes)));
        EXPECT_LE(buf.size(), codec::output_frame_room(r.size));
    }
}

}  // namespace
