// Input: the queue depth setting, exactly-once with and without an acknowledgement,
// back-pressure and a full queue, endpoint injection raw and through a translation program.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "broker/translation.hpp"
#include "store/atomic.hpp"
#include "support/broker_brain.hpp"

namespace {

using namespace brokertest;

TEST(BrokerInput, QueueDepthSetting) {
    struct Row {
        std::optional<std::string> value;
        size_t depth;
    } rows[] = {{std::nullopt, 4096}, {"16", 16},     {"+16", 16},   {" 16", 4096}, {"16 ", 4096},
                {"0", 4096},          {"word", 4096}, {"-1", 4096},  {"", 4096},    {"18446744073709551616", 4096},
                {"\xff", 4096}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.value_or("(unset)"));
        std::map<std::string, std::string> vars;
        if (row.value) vars["ORVO_INPUT_QUEUE_DEPTH"] = *row.value;
        EXPECT_EQ(broker::input_queue_depth(env::MapSource(vars)), row.depth);
    }
}

TEST(BrokerInput, ExactlyOncePerOpIdWithAndWithoutAck) {
    Running r;
    Brain b(r.name);
    uint64_t id = b.spawn(sh("stty -echo; echo READY; exec cat"));
    b.read_output_until(id, "READY");
    auto& journal = *r.broker->effects();
    const size_t before = journal.applied_count();

    struct Step {
        const char* bytes;
        std::optional<uint64_t> op;
        bool ack;
        std::optional<bool> applied_now;  // none: no "applied" frame expected
    } steps[] = {
        {"one\n", 1, true, true},   {"one\n", 1, true, false},        // the repeat queues nothing
        {"two\n", 2, false, {}},    {"two\n", 2, true, false},        // applied without a frame
        {"raw\n", {}, true, {}},    {"raw\n", {}, true, {}},          // no op_id: twice, nothing back
    };
    std::vector<Envelope> seen;  // echoes may come before an "applied"
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.bytes) + " op " + (s.op ? std::to_string(*s.op) : "none"));
        b.input(id, s.bytes, s.op, s.ack);
        if (s.applied_now) {
            auto e = b.wait_kind("applied", 10000ms, &seen);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->payload.dump(), fmt::format(R"({{"session_id":{},"op_id":{},"applied_now":{}}})", id, *s.op,
                                                     *s.applied_now ? "true" : "false"));
        }
    }
    b.input(id, "END\n");
    std::string out;
    for (const auto& e : seen) {
        ASSERT_EQ(e.kind, "output") << e.payload.dump();
        out += encoding::base64_decode(e.payload["data_b64"].get<std::string>()).value_or("");
    }
    out += b.read_output_until(id, "END");
    auto count = [&](std::string_view w) {
        size_t n = 0;
        for (size_t p = out.find(w); p != std::string::npos; p = out.find(w, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("one"), 1u) << out;
    EXPECT_EQ(count("two"), 1u) << out;
    EXPECT_EQ(count("raw"), 2u) << out;
    EXPECT_TRUE(journal.is_applied(id, 1));
    EXPECT_TRUE(journal.is_applied(id, 2));
    EXPECT_FALSE(journal.is_applied(id, 3));
    EXPECT_EQ(journal.applied_count(), before + 2);
    // Nothing else came back: the next reply is the one asked for.
    b.send("sessions");
    std::vector<Envelope> skipped;
    ASSERT_TRUE(b.wait_kind("sessions-reply", 10000ms, &skipped));
    for (const auto& e : skipped) EXPECT_EQ(e.kind, "output") << e.payload.dump();
    b.send_rec(msg::KillReq{id});
}

// The bytes of the output frames among `frames`.
std::string output_of(const std::vector<Envelope>& frames) {
    std::string out;
    for (const auto& e : frames)
        if (e.kind == "output") out += encoding::base64_decode(e.payload["data_b64"].get<std::string>()).value_or("");
    return out;
}

// Input op ids are kept per session: a brain that sends many inputs to its own session makes
// no other session's op ids forgotten, so a resend there is still recognised and not applied
// twice. A session's op ids go with it.
TEST(BrokerInput, OpIdsOfOneSessionOutliveAnotherSessionsTraffic) {
    Running r;
    auto& journal = *r.broker->effects();
    journal.set_input_window(16);
    const size_t before = journal.applied_count();
    Brain a(r.name);
    const uint64_t quiet = a.spawn(sh("stty -echo; echo READY; exec cat"));
    a.read_output_until(quiet, "READY");
    Brain b(r.name);
    const uint64_t busy = b.spawn(sh("exec cat >/dev/null"));

    std::vector<Envelope> seen;  // the echo may come before "applied"
    a.input(quiet, "once\n", 1);
    auto first = a.wait_kind("applied", 10000ms, &seen);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload["applied_now"], true);
    for (uint64_t op = 1; op <= 100; ++op) {
        b.input(busy, "x", op);
        ASSERT_TRUE(b.wait_kind("applied"));
    }
    a.input(quiet, "once\n", 1);
    auto again = a.wait_kind("applied", 10000ms, &seen);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payload["applied_now"], false) << "another session's traffic made this op id forgotten";
    a.input(quiet, "END\n");
    const std::string out = output_of(seen) + a.read_output_until(quiet, "END");
    ASSERT_NE(out.find("once"), std::string::npos) << out;
    EXPECT_EQ(out.find("once"), out.rfind("once")) << "the program read the op twice: " << out;
    EXPECT_EQ(journal.applied_count(), before + 1 + 16);

    b.send_rec(msg::KillReq{busy});
    ASSERT_TRUE(b.wait_kind("exit"));
    EXPECT_TRUE(eventually([&] { return journal.applied_count() == before + 1; }))
        << "an ended session's op ids are kept";
    EXPECT_TRUE(journal.is_applied(quiet, 1));
    a.send_rec(msg::KillReq{quiet});
    ASSERT_TRUE(a.wait_kind("exit"));
    EXPECT_TRUE(eventually([&] { return !journal.is_applied(quiet, 1); }));
}

// A program that reads nothing until told: its input queue fills, back-pressure is published,
// an op_id that cannot be queued is refused and not recorded, and its retry applies it.
TEST(BrokerInput, AFullQueueRefusesAnOpIdSoItsRetryApplies) {
    env::MapSource vars(std::map<std::string, std::string>{{"ORVO_INPUT_QUEUE_DEPTH", "2"}});
    broker::BrokerOptions opt;
    opt.env = &vars;
    Running r(opt);
    auto dir = make_info("ep-full");
    auto gate = r.scratch.dir / "gate";
    Brain b(r.name);
    uint64_t id = b.spawn(sh(fmt::format("stty -echo -icanon; echo READY; while [ ! -e '{}' ]; do sleep 0.02; done; "
                                         "exec cat >/dev/null",
                                         gate.string()),
                             "ep-full"));
    b.read_output_until(id, "READY");
    const std::string chunk(32768, 'z');
    ASSERT_TRUE(eventually([&] {
        b.input(id, chunk);
        auto rec = info::read_info(dir);
        return rec && rec->input_backpressure == true;
    }));
    b.input(id, "must-not-be-lost", 77, true);
    auto refused = b.wait_kind("error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(message_of(*refused), "input enqueue failed: input queue full (depth 2): the program is not reading its input");
    EXPECT_FALSE(r.broker->effects()->is_applied(id, 77));
    // Addressed by endpoint, the same bytes are not taken either, and the answer says so.
    b.send_rec(msg::EndpointInputReq{"ep-full", encoding::base64_encode("not-taken")});
    auto injected = b.wait_kind("endpoint-injected");
    ASSERT_TRUE(injected);
    EXPECT_EQ(injected->payload.dump(), R"({"endpoint":"ep-full","delivered":false})");

    std::ofstream(gate.string()).put('1');
    std::optional<Envelope> applied;
    ASSERT_TRUE(eventually([&] {
        b.input(id, "must-not-be-lost", 77, true);
        auto e = b.wait_for([](const Envelope& e) { return e.kind == "applied" || e.kind == "error"; });
        if (e && e->kind == "applied") applied = e;
        return applied.has_value();
    }));
    EXPECT_EQ(applied->payload["applied_now"], true);
    EXPECT_TRUE(r.broker->effects()->is_applied(id, 77));
    EXPECT_TRUE(eventually([&] {
        auto rec = info::read_info(dir);
        return rec && !rec->input_backpressure;
    })) << "back-pressure cleared by the successful enqueue";
    b.send_rec(msg::KillReq{id});
}

// Raw input sent while a translation program types a text is held back until the text ends.
// Answered "applied", it must reach the program, so it counts against the queue's bounds
// when it is held: with the queue full it is refused as the queue refuses (and not recorded),
// and what was held always finds room when it is released. Every op answered "applied"
// reaches the program exactly once; a refused one applies when sent again.
struct HeldBackCase {
    const char* name;
    const char* depth;     // ORVO_INPUT_QUEUE_DEPTH
    size_t max_bytes;
    size_t filler;         // bytes per item that fills the queue
    size_t held;           // bytes per op held back
    const char* refusal;
};

void PrintTo(const HeldBackCase& c, std::ostream* os) { *os << c.name; }

class HeldBackInput : public testing::TestWithParam<HeldBackCase> {};

TEST_P(HeldBackInput, CountsAgainstTheQueueSoWhatIsAppliedIsNeverLost) {
    const auto& c = GetParam();
    env::MapSource vars(std::map<std::string, std::string>{{"ORVO_INPUT_QUEUE_DEPTH", c.depth}});
    broker::BrokerOptions opt;
    opt.env = &vars;
    opt.max_input_queue_bytes = c.max_bytes;
    Running r(opt);
    const auto dir = r.scratch.dir;
    const auto injecting = dir / "injecting", commit = dir / "commit", reading = dir / "reading";
    auto prog = dir / "typist.sh";
    {
        // Types nothing and commits only when told, so the test decides how long the text lasts.
        std::ofstream f(prog);
        f << fmt::format(
            "#!/bin/sh\n"
            "while read -r line; do\n"
            "  case \"$line\" in *'\"event\"'*) : > '{}'; while [ ! -e '{}' ]; do sleep 0.02; done; "
            "echo '{{\"commit\":true}}';; esac\n"
            "done\n",
            injecting.string(), commit.string());
    }
    ::chmod(prog.c_str(), 0755);
    Brain b(r.name);
    auto req = sh(fmt::format("stty -echo -icanon; echo READY; while [ ! -e '{}' ]; do sleep 0.02; done; exec cat",
                              reading.string()),
                  "ep-held");
    req.translation_binary = prog.string();
    const uint64_t id = b.spawn(req);
    b.read_output_until(id, "READY");
    auto& journal = *r.broker->effects();
    std::vector<Envelope> seen;  // output that comes while an answer is awaited
    auto send_op = [&](std::string_view bytes, uint64_t op) {
        b.input(id, bytes, op, true);
        return b.wait_for([](const Envelope& e) { return e.kind == "applied" || e.kind == "error"; }, 10000ms,
                          &seen);
    };

    // The program reads nothing. The writer thread is kept in one write for good (far more
    // than the terminal holds), then the queue is filled until it refuses.
    auto taken = send_op(std::string(size_t(1) << 20, 'y'), 1);
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->kind, "applied") << message_of(*taken);
    const auto input = [&] {
        auto& table = r.broker->sessions();
        ranked::Lock l(table.mu);
        return table.rows.at(id).input;
    }();
    ASSERT_TRUE(eventually([&] { return input->queued_items() == 0 && input->queued_bytes() == 0; }))
        << "the writer never took the first input";
    const std::string filler(c.filler, 'z');
    std::optional<Envelope> full;
    for (uint64_t op = 2; op <= 400 && !full; ++op) {
        auto e = send_op(filler, op);
        ASSERT_TRUE(e);
        if (e->kind == "error") full = e;
    }
    ASSERT_TRUE(full) << "the queue never filled";
    ASSERT_EQ(message_of(*full), c.refusal);

    b.send_rec(msg::EndpointInputReq{"ep-held", encoding::base64_encode("text")});
    auto injected = b.wait_kind("endpoint-injected");
    ASSERT_TRUE(injected);
    ASSERT_EQ(injected->payload["delivered"], true);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(injecting); })) << "the text is not being typed";

    // Raw input now is held back: applied when the queue has room for it, refused otherwise.
    std::vector<std::string> markers;
    std::vector<uint64_t> refused;
    for (uint64_t op = 1001; op <= 1005; ++op) {
        std::string marker = fmt::format("<H{}>", op);
        marker.resize(c.held, 'h');
        markers.push_back(marker);
        auto e = send_op(marker, op);
        ASSERT_TRUE(e);
        if (e->kind == "applied") {
            EXPECT_EQ(e->payload["applied_now"], true);
            continue;
        }
        EXPECT_EQ(message_of(*e), c.refusal);
        EXPECT_FALSE(journal.is_applied(id, op)) << "a refused op was recorded";
        refused.push_back(op);
    }
    EXPECT_FALSE(refused.empty()) << "input held back while the queue was full was answered applied";

    // The text ends (the held-back input is released), then the program reads.
    std::ofstream(commit.string()).put('1');
    ASSERT_TRUE(eventually([&] {
        auto& table = r.broker->sessions();
        ranked::Lock l(table.mu);
        auto it = table.rows.find(id);
        return it != table.rows.end() && !it->second.translation->capture().capturing();
    })) << "the text never ended";
    std::ofstream(reading.string()).put('1');
    // The queue may still be full while the program catches up: a refused op is sent again.
    auto until_applied = [&](const std::string& bytes, uint64_t op) {
        SCOPED_TRACE(op);
        std::optional<Envelope> applied;
        ASSERT_TRUE(eventually([&] {
            auto e = send_op(bytes, op);
            if (e && e->kind == "applied") applied = e;
            return applied.has_value();
        }));
        EXPECT_EQ(applied->payload["applied_now"], true);
    };
    for (uint64_t op : refused) until_applied(markers[op - 1001], op);
    until_applied("<END>", 2000);
    std::string out = output_of(seen);
    if (out.find("<END>") == std::string::npos) out += b.read_output_until(id, "<END>", 30000ms);
    for (const auto& m : markers) {
        const auto at = out.find(m.substr(0, 7));
        EXPECT_NE(at, std::string::npos) << m.substr(0, 7) << " was answered applied and never reached the program";
        EXPECT_EQ(at, out.rfind(m.substr(0, 7))) << m.substr(0, 7) << " reached the program twice";
    }
    b.send_rec(msg::KillReq{id});
    ASSERT_TRUE(b.wait_kind("exit"));
}

const HeldBackCase kHeldBack[] = {
    {"Depth", "2", size_t(64) << 20, 32768, 16,
     "input enqueue failed: input queue full (depth 2): the program is not reading its input"},
    {"Bytes", "4096", size_t(64) << 10, 48 << 10, 8 << 10,
     "input enqueue failed: input queue full (65536 bytes): the program is not reading its input"},
};
INSTANTIATE_TEST_SUITE_P(Bounds, HeldBackInput, testing::ValuesIn(kHeldBack),
                         [](const auto& info) { return std::string(info.param.name); });

// Input that finds nothing waiting goes to the terminal at once, input that does is queued;
// either way the program reads it whole and in order, also when the terminal takes only part
// of a piece and its rest must go ahead of the input queued after it.
TEST(BrokerInput, InputReachesTheProgramInOrderWhetherWrittenAtOnceOrQueued) {
    Running r;
    auto gate = r.scratch.dir / "gate";
    Brain b(r.name);
    uint64_t id = b.spawn(sh(fmt::format(
        "stty raw -echo; echo READY; while [ ! -e '{}' ]; do sleep 0.02; done; exec cat", gate.string())));
    b.read_output_until(id, "READY");
    auto piece = [](int i) {
        const size_t sizes[] = {20000, 1, 700};  // larger than the terminal's buffer, tiny, small
        return std::string(sizes[i % 3], static_cast<char>('a' + i % 26));
    };
    std::string sent;
    int i = 0;
    for (; i < 12; ++i) {  // the program reads nothing yet: the terminal fills
        sent += piece(i);
        b.input(id, piece(i));
    }
    std::ofstream(gate.string()).put('1');
    for (; i < 90; ++i) {  // while it reads: some pieces find the way free, others wait
        sent += piece(i);
        b.input(id, piece(i));
    }
    const std::string want = sent + "<END>";
    b.input(id, "<END>");
    std::string got = b.read_output_until(id, "<END>", 30000ms);
    if (!got.empty() && got[0] == '\n') got.erase(0, 1);  // the end of the READY line
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the program read the input out of order";
    b.send_rec(msg::KillReq{id});
}

// Besides its depth in items, the queue holds a bounded number of bytes a program has not
// read: 64 MiB unless the broker is built with another bound (here 4 MiB, in 256 KiB items).
TEST(BrokerInput, QueuedInputIsBoundedInBytes) {
    EXPECT_EQ(broker::BrokerOptions{}.max_input_queue_bytes, size_t(64) << 20);
    broker::BrokerOptions opt;
    opt.max_input_queue_bytes = size_t(4) << 20;
    Running r(opt);
    Brain b(r.name);
    uint64_t id = b.spawn(sh("stty -echo -icanon; echo READY; exec sleep 600"));  // never reads
    b.read_output_until(id, "READY");
    const std::string item(size_t(256) << 10, 'm');
    // The writer thread holds the first item in a write that cannot finish; 16 more fill the
    // queue to the bound. With the first not yet taken, 16 in all.
    size_t applied = 0;
    std::optional<std::string> refusal;
    for (uint64_t op = 1; op <= 40 && !refusal; ++op) {
        b.input(id, item, op, true);
        auto e = b.wait_for([](const Envelope& e) { return e.kind == "applied" || e.kind == "error"; });
        ASSERT_TRUE(e);
        if (e->kind == "applied") ++applied;
        else refusal = message_of(*e);
    }
    ASSERT_TRUE(refusal) << applied << " items of 256 KiB were queued for a program that reads nothing";
    // The refusal names the bound that refused, not the depth, which is far from reached.
    EXPECT_EQ(*refusal, "input enqueue failed: input queue full (4194304 bytes): the program is not reading its input");
    EXPECT_TRUE(applied == 16 || applied == 17) << applied;
    b.send_rec(msg::KillReq{id});
    ASSERT_TRUE(b.wait_kind("exit"));
}

TEST(BrokerInput, EndpointInputRawAndMissing) {
    Running r;
    Brain b(r.name);
    uint64_t id = b.spawn(sh("stty -echo; echo READY; exec cat", "ep-raw\x1b[2J"));
    b.read_output_until(id, "READY");

    testing::internal::CaptureStderr();
    std::vector<Envelope> seen;  // the echo may come before the replies
    b.send_rec(msg::EndpointInputReq{"nobody", encoding::base64_encode("lost\n")});
    auto missing = b.wait_kind("endpoint-injected", 10000ms, &seen);
    b.send_rec(msg::EndpointInputReq{"ep-raw\x1b[2J", encoding::base64_encode("RAWIN\n")});
    auto delivered = b.wait_kind("endpoint-injected", 10000ms, &seen);
    b.send_rec(msg::UnsubscribeReq{4242});
    b.send("sessions");
    b.wait_kind("sessions-reply", 10000ms, &seen);
    std::string err = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(missing && delivered);
    EXPECT_EQ(missing->payload.dump(), R"({"endpoint":"nobody","delivered":false})");
    EXPECT_EQ(delivered->payload["delivered"], true);
    // Outside text is escaped: the endpoint's ESC cannot steer the terminal the log goes to.
    EXPECT_NE(err.find("ENDPOINT_INJECT:ep-raw\\u{1b}[2J (6 bytes, idle-direct \u2014 activity not yet gated)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("DBG unsubscribe: no session 4242\n"), std::string::npos) << err;
    std::string out;
    for (const auto& e : seen) {
        EXPECT_EQ(e.kind, "output");
        out += encoding::base64_decode(e.payload["data_b64"].get<std::string>()).value_or("");
    }
    if (out.find("RAWIN") == std::string::npos) out += b.read_output_until(id, "RAWIN");
    EXPECT_NE(out.find("RAWIN"), std::string::npos);
    EXPECT_EQ(out.find("lost"), std::string::npos);
    b.send_rec(msg::KillReq{id});
}

TEST(BrokerInput, EndpointInputThroughATranslationProgram) {
    Running r;
    auto prog = r.scratch.dir / "typist.sh";
    {
        std::ofstream f(prog);
        f << "#!/bin/sh\n"
             "while read -r line; do\n"
             "  case \"$line\" in *'\"event\"'*) echo '{\"text\":\"TYPED\"}'; echo '{\"key\":\"Enter\"}'; "
             "echo '{\"commit\":true}';; esac\n"
             "done\n";
    }
    ::chmod(prog.c_str(), 0755);
    Brain b(r.name);
    auto req = sh("stty -echo; echo READY; exec cat", "ep-typed");
    req.translation_binary = prog.string();
    uint64_t id = b.spawn(req);
    b.read_output_until(id, "READY");

    testing::internal::CaptureStderr();
    b.send_rec(msg::EndpointInputReq{"ep-typed", encoding::base64_encode("hello")});
    // The program types while the reply is on its way: the output may come first.
    std::vector<Envelope> seen;
    auto e = b.wait_kind("endpoint-injected", 10000ms, &seen);
    std::string out = output_of(seen);
    if (out.find("TYPED") == std::string::npos) out += b.read_output_until(id, "TYPED");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e);
    EXPECT_NE(out.find("TYPED"), std::string::npos);
    EXPECT_EQ(e->payload["delivered"], true);
    EXPECT_NE(err.find("ENDPOINT_INJECT:ep-typed (5 bytes \u2192 translation binary)\n"), std::string::npos) << err;
    b.send_rec(msg::KillReq{id});
    ASSERT_TRUE(b.wait_kind("exit"));
    // The program is ended with its session; wait for that so no worker is left at exit.
    auto running = [&] {
        for (const auto& p : std::filesystem::directory_iterator("/proc")) {
            // Not a stream: a process that ends between the open and the read fails the read
            // ("No such process"), which a stream throws for.
            auto cmd = atomic::read_file(p.path() / "cmdline");
            if (cmd.ok() && cmd.value().find(prog.string()) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually([&] { return !running(); }));
}

}  // namespace
