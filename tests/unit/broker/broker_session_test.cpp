// Hosted sessions over a real socket: spawn, listing, resize and "size", kill and "exit".
#include <limits>

#include <gtest/gtest.h>

#include "support/broker_brain.hpp"

namespace {

using namespace brokertest;

bool no_errors(const std::vector<Envelope>& frames) {
    for (const auto& f : frames)
        if (f.kind == "error") {
            ADD_FAILURE() << "unexpected error: " << f.payload.dump();
            return false;
        }
    return true;
}

TEST(BrokerSession, SpawnListResizeKillAndExit) {
    Running r;
    Brain ctl(r.name);
    uint64_t id = ctl.spawn(sh("exec cat", "ep-life"));
    ASSERT_EQ(id, 1u);
    ctl.input(id, "hello\n");
    EXPECT_NE(ctl.read_output_until(id, "hello").find("hello"), std::string::npos);

    ctl.send("sessions");
    auto list = ctl.wait_kind("sessions-reply");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->payload["sessions"].size(), 1u);
    const auto& row = list->payload["sessions"][0];
    EXPECT_EQ(row["session_id"], id);
    EXPECT_EQ(row["endpoint"], "ep-life");
    EXPECT_TRUE(row["controller_by"].is_null());
    EXPECT_TRUE(row["resume_seq"].is_number_unsigned());

    Brain viewer(r.name);
    viewer.send_rec(msg::SubscribeReq{id, 0, attach::AttachIntent::Viewer, std::nullopt});
    // "size" comes first of the replay; "subscribed" may come before or after it.
    std::vector<Envelope> early;
    auto size = viewer.wait_kind("size", 10000ms, &early);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->payload.dump(), fmt::format(R"({{"session_id":{},"rows":24,"cols":80}})", id));
    if (early.empty()) ASSERT_TRUE(viewer.wait_kind("subscribed"));
    else EXPECT_EQ(early[0].payload.dump(), fmt::format(R"({{"session_id":{},"role":"viewer"}})", id));

    // Only the controller may resize; the viewers hear of it.
    viewer.send_rec(msg::ResizeReq{id, 40, 100});
    auto refused = viewer.wait_kind("error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(message_of(*refused), "resize is controller-exclusive: only the interactive controller may resize");
    ctl.send_rec(msg::ResizeReq{id, 30, 100});
    auto resized = viewer.wait_for([](const Envelope& e) { return e.kind == "size" && e.payload["rows"] == 30; });
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->payload["cols"], 100);

    ctl.send_rec(msg::KillReq{id});
    std::vector<Envelope> skipped;
    auto exit_ctl = ctl.wait_kind("exit", 10000ms, &skipped);
    ASSERT_TRUE(exit_ctl);
    EXPECT_TRUE(no_errors(skipped));  // neither resize nor kill answered anything
    EXPECT_EQ(exit_ctl->payload["session_id"], id);
    EXPECT_EQ(exit_ctl->payload["code"], 128 + 9);
    ASSERT_TRUE(viewer.wait_kind("exit"));
    EXPECT_TRUE(eventually([&] { return r.broker->session_count() == 0; }));
    ctl.send_rec(msg::SubscribeReq{id, 0, attach::AttachIntent::Control, std::nullopt});
    auto gone = ctl.wait_kind("error");
    ASSERT_TRUE(gone);
    EXPECT_EQ(message_of(*gone), fmt::format("no such session {}", id));
}

TEST(BrokerSession, ExitCodesIdsAndEnvironment) {
    Running r;
    Brain b(r.name);
    struct Row {
        const char* script;
        int code;
    } rows[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + 15}};
    uint64_t expected_id = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.script);
        std::vector<Envelope> before;
        uint64_t id = b.spawn(sh(row.script), &before);
        EXPECT_EQ(id, expected_id++);
        // "exit" may come before "spawned".
        bool seen = false;
        for (const auto& e : before)
            if (e.kind == "exit") {
                seen = true;
                EXPECT_EQ(e.payload["code"], row.code);
            }
        if (!seen) {
            auto e = b.wait_kind("exit");
            ASSERT_TRUE(e);
            EXPECT_EQ(e->payload["code"], row.code);
        }
        b.send("spawn", Json::parse(R"({"program":"/nonexistent/prog","rows":24,"cols":80})"));
        ASSERT_TRUE(b.wait_kind("error"));  // uses up no id
    }
    EXPECT_TRUE(eventually([&] { return r.broker->session_count() == 0; }));

    env::set("ORVO_BROKER_UNIT_VAR", "from-broker");
    auto req = sh("echo \"V=$ORVO_BROKER_UNIT_VAR\"; exec cat");
    req.env["ORVO_BROKER_UNIT_VAR"] = "from-request";
    uint64_t id = b.spawn(req);
    EXPECT_NE(b.read_output_until(id, "V=from-").find("V=from-request"), std::string::npos);
    b.send_rec(msg::KillReq{id});
    ASSERT_TRUE(b.wait_kind("exit"));
}

// However a subscription meets the program's end, a brain never holds a subscription it is
// not told the end of: subscribed before the end, it gets "exit" behind its output; once the
// child has ended the session is gone at once, so a later subscription is refused. The
// stages are held apart, not raced: the owner reads nothing, so the old subscriber's exit
// waits behind its unread output while the later subscription is made.
TEST(BrokerSession, ASubscriptionToAnEndedProgramIsToldOfTheExit) {
    broker::BrokerOptions opt;
    opt.viewer_queue = 100000;            // nobody is evicted, only held up
    opt.write_timeout = bound(120000ms);  // far beyond every wait of this test
    Running r(opt);
    Brain owner(r.name);
    const uint64_t id = owner.spawn(sh("read go; head -c 4000000 /dev/zero | tr '\\000' e; exit 7"));
    ASSERT_NE(id, 0u);
    auto subscribe = [&](Brain& b) {
        b.send_rec(msg::SubscribeReq{id, 0, attach::AttachIntent::Viewer, std::nullopt});
    };

    // Subscribed before the program ends: told behind its output.
    Brain before(r.name);
    subscribe(before);
    ASSERT_TRUE(before.wait_kind("subscribed"));
    owner.input(id, "go\n");  // the owner reads nothing from here on
    ASSERT_TRUE(eventually([&] { return r.broker->session_count() == 0; }, 30000ms))
        << "the ended session is still listed";

    // Subscribed once the child has ended: refused, while the earlier subscriber's exit still
    // waits behind its output.
    Brain after(r.name);
    subscribe(after);
    auto refused = after.wait_kind("error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(message_of(*refused), fmt::format("no such session {}", id));

    auto e = before.wait_for(
        [&](const Envelope& e) { return e.kind == "exit" && e.payload["session_id"] == id; }, 30000ms);
    ASSERT_TRUE(e) << "subscribed before the end, never told";
    EXPECT_EQ(e->payload["code"].get<int>(), 7);
}

TEST(BrokerSession, ABrainThatLeavesLeavesItsSessionsRunning) {
    Running r;
    uint64_t id;
    {
        Brain b(r.name);
        id = b.spawn(sh("exec cat"));
        b.send_rec(msg::SubscribeReq{id, 0, attach::AttachIntent::Control, std::string("me")});
        ASSERT_TRUE(b.wait_kind("subscribed"));
        b.send_rec(msg::SubscribeReq{id, 0, attach::AttachIntent::Viewer, std::nullopt});
        ASSERT_TRUE(b.wait_kind("subscribed"));
    }
    Brain other(r.name);
    EXPECT_TRUE(eventually([&] {
        other.send("sessions");
        auto e = other.wait_kind("sessions-reply");
        return e && e->payload["sessions"].size() == 1 && e->payload["sessions"][0]["controller_by"].is_null();
    }));
    EXPECT_EQ(r.broker->session_count(), 1u);
    other.send_rec(msg::KillReq{id});
    EXPECT_TRUE(eventually([&] { return r.broker->session_count() == 0; }));
}

// The names brains give, a session's endpoint and a subscriber's `by`, are repeated in every
// brain's listing: past their bounds they are refused where they are given, so that no brain
// can make the listing too large for a frame, for itself or for anyone else.
TEST(BrokerSession, NamesAreBoundedSoEveryListingFitsAFrame) {
    Running r;
    Brain a(r.name);
    const std::string endpoint(broker::kMaxEndpointBytes, 'e');
    const uint64_t first = a.spawn(sh("exec cat", endpoint));
    ASSERT_NE(first, 0u);
    a.send_rec(sh("exec cat", endpoint + "e"));
    auto refused = a.wait_kind("error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(message_of(*refused), "bad spawn payload: endpoint has 1025 bytes, more than the 1024 a name may have");
    const uint64_t second = a.spawn(sh("exec cat"));
    ASSERT_NE(second, 0u);
    EXPECT_EQ(r.broker->session_count(), 2u);

    // Take-overs with a payload for a name are refused, and change nothing.
    Brain taker(r.name);
    const std::string huge(size_t(9) << 20, 'b');
    for (uint64_t id : {first, second}) {
        taker.send_rec(msg::SubscribeReq{id, 0, attach::AttachIntent::Take, huge});
        auto e = taker.wait_for([](const Envelope& e) { return e.kind == "error" || e.kind == "subscribed"; });
        ASSERT_TRUE(e);
        EXPECT_EQ(message_of(*e), "bad subscribe payload: by has 9437184 bytes, more than the 256 a name may have")
            << e->kind << " " << e->payload.dump().substr(0, 200);
    }
    Brain other(r.name);
    auto listing = [&]() -> std::optional<Envelope> {
        other.send("sessions");
        auto list = other.wait_for([](const Envelope& e) { return e.kind == "error" || e.kind == "sessions-reply"; });
        if (!list) return std::nullopt;
        EXPECT_EQ(list->kind, "sessions-reply") << list->payload.dump().substr(0, 200);
        return list;
    };
    ASSERT_TRUE(listing());

    // A name at the bound is taken, and listed.
    const std::string by(broker::kMaxByBytes, 'b');
    taker.send_rec(msg::SubscribeReq{first, 0, attach::AttachIntent::Take, by});
    auto took = taker.wait_kind("subscribed");
    ASSERT_TRUE(took);
    EXPECT_EQ(took->payload["role"], "controller");
    auto list = listing();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->payload["sessions"].size(), 2u);
    for (const auto& row : list->payload["sessions"])
        EXPECT_EQ(row["controller_by"], row["session_id"] == first ? Json(by) : Json(nullptr));

    // At the bounds, a listing of as many sessions as a broker may hold, every name as long as
    // allowed and as long to write as text gets, still fits a frame; a broker is not bound
    // with a session limit whose listing could not.
    const uint64_t big = std::numeric_limits<uint64_t>::max();
    msg::SessionsReply worst;
    worst.sessions.assign(broker::BrokerOptions{}.max_sessions,
                          msg::SessionInfo{big, std::string(broker::kMaxEndpointBytes, '\x01'), big,
                                           std::string(broker::kMaxByBytes, '\x1f')});
    EXPECT_TRUE(broker::encode_frame(msg::to_envelope(worst)).ok()) << "the default session limit cannot be listed";
    broker::BrokerOptions opt;
    opt.max_sessions = broker::max_listed_sessions() + 1;
    Scratch scratch;
    auto bound_too_far = broker::Broker::bind_with_options(unique_name(), scratch.journal(), nullptr, opt);
    ASSERT_FALSE(bound_too_far.ok());
    EXPECT_EQ(bound_too_far.error().message,
              fmt::format("a session limit above {} could make a listing exceed the frame limit",
                          broker::max_listed_sessions()));
    opt.max_sessions = broker::max_listed_sessions();
    worst.sessions.resize(opt.max_sessions, worst.sessions.front());
    EXPECT_TRUE(broker::encode_frame(msg::to_envelope(worst)).ok()) << "the largest session limit cannot be listed";
    EXPECT_TRUE(broker::Broker::bind_with_options(unique_name(), scratch.journal(), nullptr, opt).ok());

    a.send_rec(msg::KillReq{first});
    a.send_rec(msg::KillReq{second});
    EXPECT_TRUE(eventually([&] { return r.broker->session_count() == 0; }));
}

}  // namespace
