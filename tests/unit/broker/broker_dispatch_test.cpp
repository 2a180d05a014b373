// The connection loop: the hello, every error text of the dispatch table, the replies that
// never fail, and what a malformed frame does.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/broker_brain.hpp"

namespace {

using namespace brokertest;

// One command for a broker that has no network host, and the error it must answer with. The
// payload is parsed as JSON before it is sent, so a bare "null", "7" or "[1]" is as good a payload
// here as an object.
struct ErrorRow {
    const char* kind;
    const char* payload;  // JSON text
    const char* error;    // the whole text, or its beginning when `prefix`
    // Set where the text goes on with a detail this table does not pin down; the test then
    // compares the beginning alone, but still wants at least one character after it.
    bool prefix = false;
};

// The dial and pair-join rows expect this long text, the stream and presence rows only "net
// disabled". Both are compared whole, so the two wordings cannot be swapped or merged without
// changing the table.
constexpr const char* kFull = "net disabled: this broker was bound without a network host";

// The rows also fix the order of the checks: the payload's shape, then its base64, then the
// session or the network host. Session 5 does not exist, yet "aGk" (three characters, no padding)
// is refused for its base64; only "aGk=" gets as far as "no such session 5". In the same way
// "%%%%" fails as base64 while an empty text passes and reaches "net disabled". No row may start a
// session, since the test afterwards expects an empty list and the first id to be 1.
const ErrorRow kErrors[] = {
    {"bogus", "null", "unknown command kind bogus"},
    {"Spawn", "{}", "unknown command kind Spawn"},
    {"spawn", "{}", "bad spawn payload: missing field `program`"},
    {"spawn", R"({"program":"/nonexistent/prog","rows":24,"cols":80})", "spawn failed: ", true},
    {"spawn", R"({"program":"sh","rows":0,"cols":80})", "spawn failed: ", true},
    {"subscribe", R"({"session_id":1})", "bad subscribe payload: missing field `from_seq`"},
    {"subscribe", R"({"session_id":1,"from_seq":0,"intent":"Take"})", "bad subscribe payload: ", true},
    {"subscribe", R"({"session_id":99,"from_seq":0})", "no such session 99"},
    {"unsubscribe", "null", "bad unsubscribe payload: invalid type: null, expected struct UnsubscribeReq"},
    {"input", "[1]", "bad input payload: invalid length 1, expected struct InputReq with 4 elements"},
    {"input", R"({"session_id":5,"data_b64":"aGk"})", "bad input base64: ", true},
    {"input", R"({"session_id":5,"data_b64":"a-k="})", "bad input base64: ", true},
    {"input", R"({"session_id":5,"data_b64":"aGk=","ack":null})", "bad input payload: ", true},
    {"input", R"({"session_id":5,"data_b64":"aGk="})", "no such session 5"},
    // The text is read from either form of the record, and a text of the wrong type is refused
    // as a bad payload.
    {"input", R"([5,"aGk",null,false])", "bad input base64: ", true},
    {"input", R"([5,"aGk=",null,false])", "no such session 5"},
    {"input", R"({"data_b64":7,"session_id":5})", "bad input payload: invalid type: integer `7`", true},
    {"net-stream-send", R"([1,"%%%%",null,false])", "bad net-stream-send base64: ", true},
    {"resize", R"({"session_id":7,"rows":65536,"cols":1})", "bad resize payload: ", true},
    {"resize", R"({"session_id":7,"rows":1,"cols":1})", "no such session 7"},
    {"kill", "null", "bad kill payload: invalid type: null, expected struct KillReq"},
    {"kill", R"({"session_id":3})", "no such session 3"},
    {"endpoint-input", R"({"endpoint":"x"})", "bad endpoint-input payload: missing field `data_b64`"},
    {"endpoint-input", R"({"endpoint":"x","data_b64":"a"})", "bad endpoint-input base64: ", true},
    {"net-dial", "{}", "bad net-dial payload: missing field `addr`"},
    {"net-dial", R"({"addr":null})", kFull},
    {"net-dial-loopback", "null", kFull},
    {"pair-join", R"({"subnet":"s"})", "bad pair-join payload: missing field `code`"},
    {"pair-join", R"({"subnet":"s","code":"1234"})", kFull},
    {"net-stream-open", R"({"conn_id":-1})", "bad net-stream-open payload: ", true},
    {"net-stream-open", R"({"conn_id":1})", "net disabled"},
    {"net-stream-send", R"({"stream_id":1,"data_b64":"%%%%"})", "bad net-stream-send base64: ", true},
    {"net-stream-send", R"({"stream_id":1,"data_b64":""})", "net disabled"},
    {"net-streams", "7", "net disabled"},
    {"net-stream-subscribe", R"({"stream_id":1})", "bad net-stream-subscribe payload: missing field `from_seq`"},
    {"net-stream-subscribe", R"({"stream_id":1,"from_seq":0})", "net disabled"},
    {"net-presence-subscribe", "{}", "bad net-presence-subscribe payload: missing field `from_seq`"},
    {"net-presence-subscribe", R"({"from_seq":0})", "net disabled"},
};

// All rows go over one connection, one request and one answer at a time. A second answer to any
// row would be read as the answer to the row after it, so the check on the next frame also catches
// stray ones.
TEST(BrokerDispatch, EveryRefusalIsOneErrorAndTheConnectionGoesOn) {
    Running r;
    ASSERT_TRUE(r.broker);
    Brain b(r.name);
    for (const auto& row : kErrors) {
        SCOPED_TRACE(std::string(row.kind) + " " + row.payload);
        b.send(row.kind, Json::parse(row.payload));
        auto e = b.next();
        ASSERT_TRUE(e);
        ASSERT_EQ(e->kind, "error") << e->payload.dump();
        std::string m = message_of(*e);
        if (row.prefix) {
            // Searching backwards from position 0 can match only at the very start: the result is
            // 0 when the text begins with the expected words and npos otherwise.
            EXPECT_EQ(m.rfind(row.error, 0), 0u) << m;
            EXPECT_GT(m.size(), std::string(row.error).size()) << "placeholder left empty";
        } else {
            EXPECT_EQ(m, row.error);
        }
    }
    // Nothing more was sent for any of them, and no refused spawn used up a session id.
    b.send("sessions", 5);
    // The very next frame must be the reply, so a late extra answer to the last row would show up
    // here. The payload 5 is of no use to this command and must not turn the reply into an error.
    auto e = b.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, "sessions-reply");
    EXPECT_EQ(e->payload.dump(), R"({"sessions":[]})");
    EXPECT_EQ(b.spawn(sh("exec cat")), 1u);
}

// The commands are sent an object they have no use for and must answer as usual. The replies are
// compared as dumped text, so the order of the fields counts as well as their values.
TEST(BrokerDispatch, RepliesThatNeverFailWithoutANetworkHost) {
    Running r;
    Brain b(r.name);
    struct Row {
        const char* kind;
        const char* reply_kind;
        const char* payload;
    } rows[] = {
        {"net-status", "net-status-reply", R"({"enabled":false,"addr":null,"conn_count":0})"},
        {"brain-restart", "brain-restarted", R"({"honored":false})"},
        {"sessions", "sessions-reply", R"({"sessions":[]})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        b.send(row.kind, Json::parse(R"({"anything":[1,2]})"));
        auto e = b.next();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, row.reply_kind);
        EXPECT_EQ(e->payload.dump(), row.payload);
    }
}

// The broker is bound and its one connection accepted by hand, because the flag has to be
// installed on the broker before a brain asks for the restart.
TEST(BrokerDispatch, BrainRestartSetsAnInstalledFlag) {
    Scratch s;
    test_home();
    auto name = unique_name();
    auto b = broker::Broker::bind_with_effects(name, s.journal());
    ASSERT_TRUE(b.ok());
    auto flag = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE((*b)->install_brain_restart_flag(flag));
    // The flag can be installed once: a second call is turned down, even with the same flag.
    EXPECT_FALSE((*b)->install_brain_restart_flag(flag));
    Brain brain(name);  // connects before the accept: the listener queues it
    auto accepted = broker::Broker::accept_one(*b);
    ASSERT_TRUE(accepted.ok());
    brain.send("brain-restart");
    auto e = brain.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->payload.dump(), R"({"honored":true})");
    // Read without waiting: the reply has already arrived, so the broker must set the flag before
    // it answers, not after.
    EXPECT_TRUE(flag->load());
    // Closed before the join, so that the connection being joined has no live peer left to wait
    // for.
    brain.close();
    accepted->join();
}

TEST(BrokerDispatch, ABadHelloIsDisconnectedWithoutAFrame) {
    Running r;
    struct Row {
        const char* what;
        // Writes the connection's first frame, in place of the hello a brain would send. An ASSERT
        // in it returns from the lambda alone, so the row's later checks still run after a failed
        // write.
        std::function<void(local_socket::LocalStream&)> first;
    } rows[] = {
        {"role broker", [](auto& s) { ASSERT_TRUE(transport::send_hello(s, frame::Role::Broker).ok()); }},
        {"not a hello",
         [](auto& s) { ASSERT_TRUE(codec::write_frame(s, Envelope("sessions", nullptr)).ok()); }},
        {"version 0",
         [](auto& s) {
             // Written out as an envelope because the hello helper is given only a role. The role
             // is a proper one here, which leaves the version as the only thing wrong.
             ASSERT_TRUE(codec::write_frame(s, Envelope("hello", Json::parse(R"({"protocol_version":0,"role":"brain"})")))
                             .ok());
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Brain b(r.name, /*hello=*/false);
        // The "sessions" request after the bad first frame would be answered if the hello had been
        // let through. Its own write may fail, as the broker may have hung up by then, so that
        // result is dropped.
        row.first(b.stream());
        (void)codec::write_frame(b.stream(), Envelope("sessions", nullptr));
        // An empty result from next can also mean that the wait ran out; this flag tells a closed
        // connection from a silent one.
        bool closed = false;
        EXPECT_FALSE(b.next(5000ms, &closed));
        EXPECT_TRUE(closed) << "the broker should end the connection";
    }
}

TEST(BrokerDispatch, AMalformedFrameEndsTheConnectionButNotItsSessions) {
    Running r;
    Brain b(r.name);
    uint64_t id = b.spawn(sh("exec cat"));
    ASSERT_NE(id, 0u);
    // A big-endian length of 5 and then five bytes that are not JSON: the frame is whole, only its
    // content is bad. The escape \x05 ends at the "h", which is no hex digit. The array has a
    // tenth byte, the closing NUL, so the write names 9 bytes rather than the array's size.
    const char junk[] = "\x00\x00\x00\x05hello";
    ASSERT_TRUE(codec::write_all(b.stream(), std::span(reinterpret_cast<const uint8_t*>(junk), 9)).ok());
    bool closed = false;
    // Frames of the session may still come before the end, so they are read and dropped until next
    // gives nothing more; the flag then shows whether that was the close or a time-out.
    while (b.next(5000ms, &closed)) {
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(r.broker->session_count(), 1u);

    // The session goes on without a controller.
    Brain other(r.name);
    // Asked over a new connection, since the first is gone. The session must still be listed, with
    // nobody as its controller.
    other.send("sessions");
    auto e = other.wait_kind("sessions-reply");
    ASSERT_TRUE(e);
    ASSERT_EQ(e->payload["sessions"].size(), 1u);
    EXPECT_TRUE(e->payload["sessions"][0]["controller_by"].is_null());
    other.send_rec(msg::KillReq{id});
}

TEST(BrokerDispatch, BindingANameInUseFailsAndOpensNoJournal) {
    Running r;
    Scratch s;
    // The journal is placed in a folder that does not exist yet. If the bind prepared the journal
    // before claiming the name, that folder would be left behind, which the last check looks for.
    auto again = broker::Broker::bind_with_effects(r.name, s.dir / "sub" / "other.log");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, frame::IoKind::AddrInUse);
    EXPECT_FALSE(std::filesystem::exists(s.dir / "sub"));
}

// The default journal lives in the data home: a home others can write in refuses the bind,
// naming the folder, and leaves the name free.
TEST(BrokerDispatch, BindingWithTheDefaultJournalRefusesADataHomeOthersCanWriteIn) {
    const auto& home = test_home();
    const auto name = unique_name();
    ASSERT_EQ(::chmod(home.c_str(), 0770), 0);
    // The mode is put back right after this call and before any assertion, since a failed ASSERT
    // leaves the test at once and the home would stay writable by the group for the tests that
    // share it.
    auto refused = broker::Broker::bind(name);
    ::chmod(home.c_str(), 0700);
    ASSERT_FALSE(refused.ok()) << "bound with a journal in a data home that group members can write in";
    EXPECT_EQ(refused.error().kind, frame::IoKind::PermissionDenied);
    EXPECT_EQ(refused.error().message,
              "store folder " + home.string() + " is not safe to write in: its mode 0770 lets group or others write in it");
    auto bound = broker::Broker::bind(name);
    ASSERT_TRUE(bound.ok()) << bound.error().to_string();
    EXPECT_TRUE(std::filesystem::exists(home / "daemon-effects.log"));
}

}  // namespace

namespace {

// What outside input can make the broker hold is bounded, with a clear refusal.
TEST(BrokerDispatch, BoundsOnSessionsConnectionsAndSilentPeers) {
    // The limits are met in turn with two places for connections: the first brain keeps one
    // throughout, the silent peer takes and loses the other, the second brain then fills it, and
    // the third finds none.
    broker::BrokerOptions opt;
    opt.max_sessions = 1;
    opt.max_connections = 2;
    opt.hello_timeout = bound(1000ms);  // the brains that do say hello must get it in
    // The broker's clock stands still: no connection is ever idle long enough to give way.
    const auto t0 = broker::Clock::now();
    opt.now = [t0] { return t0; };
    Running r(opt);
    Brain a(r.name);
    uint64_t id = a.spawn(sh("exec cat"));
    ASSERT_NE(id, 0u);
    a.send_rec(sh("exec cat"));
    auto refused = a.wait_kind("error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(message_of(*refused), "spawn failed: session limit of 1 reached");

    // A peer that never says hello is closed after the hello time-out ...
    Brain silent(r.name, /*hello=*/false);
    bool closed = false;
    EXPECT_FALSE(silent.next(5000ms, &closed));
    EXPECT_TRUE(closed);
    silent.close();
    // The broker counts a connection out in its own time. Without this wait the next brain could
    // itself be the one too many and be closed.
    ASSERT_TRUE(eventually([&] { return r.broker->connection_count().load() == 1; }));
    // ... and while two connections are open, a third is closed before anything is read.
    Brain b(r.name);
    b.send("sessions");
    // The reply proves that this brain holds the second place before the third one connects;
    // otherwise either of them might be refused.
    ASSERT_TRUE(b.wait_kind("sessions-reply"));
    // It sends a good hello and a request all the same, to show that neither earns an answer. Both
    // writes may fail on a connection already closed, so their results are dropped.
    Brain c(r.name, /*hello=*/false);
    (void)transport::send_hello(c.stream(), frame::Role::Brain);
    (void)codec::write_frame(c.stream(), Envelope("sessions", nullptr));
    closed = false;
    EXPECT_FALSE(c.next(5000ms, &closed));
    EXPECT_TRUE(closed);
    a.send_rec(msg::KillReq{id});
    ASSERT_TRUE(a.wait_kind("exit"));
}

// A connection remembers the sessions it spawned or subscribed to for its clean-up; the ids
// of sessions that have ended are forgotten once there are many, those of live ones never.
TEST(BrokerDispatch, TheSessionIdsAConnectionRemembersAreBounded) {
    Running r;
    Brain b(r.name);
    const uint64_t live = b.spawn(sh("exec cat"));
    ASSERT_NE(live, 0u);
    // The writer has no sink behind it: this connection is built by hand only to call
    // remember_session, and nothing is written through it.
    auto writer = std::make_shared<broker::ConnWriter>(nullptr, 1000ms);
    broker::ConnState state;
    broker::Conn conn{r.broker, writer, state};
    conn.remember_session(live);
    // None of these ids names a session of this broker, whose one session was its first. With the
    // live one, 3 * kPruneSessionIds + 1 ids are remembered in all, so forgetting ended ones a
    // single time early on would not keep the set within its bound.
    for (uint64_t id = 1000; id < 1000 + 3 * broker::kPruneSessionIds; ++id) conn.remember_session(id);
    {
        ranked::Lock l(state.mu);
        // The bound is the threshold plus one, not the threshold itself. The set is read under the
        // state's own lock.
        EXPECT_LE(state.session_ids.size(), broker::kPruneSessionIds + 1);
        EXPECT_EQ(state.session_ids.count(live), 1u) << "the id of a live session was forgotten";
    }
    b.send_rec(msg::KillReq{live});
    ASSERT_TRUE(b.wait_kind("exit"));
}

}  // namespace

namespace {

// Each request read from a payload refuses a payload of the wrong shape with its own kind in
// the text and the reader's message whole after it; each request that names a session refuses
// an id that names none, unsubscribe without a word (the next request's answer comes first).
TEST(BrokerDispatch, MalformedPayloadsAndUnknownSessionsPerKind) {
    Running r;
    Brain b(r.name);
    // Besides the shapes, the rows try the edges of valid input: 18446744073709551615 is the
    // largest 64-bit id and must come back in the text unchanged, and an empty data_b64 is good
    // base64, so that row gets as far as the session check.
    struct Row {
        const char* kind;
        const char* payload;
        const char* error;  // null: no answer at all
    } rows[] = {
        {"spawn", R"("x")", R"(bad spawn payload: invalid type: string "x", expected struct SpawnReq)"},
        {"subscribe", R"("x")", R"(bad subscribe payload: invalid type: string "x", expected struct SubscribeReq)"},
        {"unsubscribe", R"("x")", R"(bad unsubscribe payload: invalid type: string "x", expected struct UnsubscribeReq)"},
        {"input", R"("x")", R"(bad input payload: invalid type: string "x", expected struct InputReq)"},
        {"resize", R"("x")", R"(bad resize payload: invalid type: string "x", expected struct ResizeReq)"},
        {"kill", R"("x")", R"(bad kill payload: invalid type: string "x", expected struct KillReq)"},
        {"net-dial", R"("x")", R"(bad net-dial payload: invalid type: string "x", expected struct NetDialReq)"},
        {"pair-join", R"("x")", R"(bad pair-join payload: invalid type: string "x", expected struct PairJoinReq)"},
        {"net-stream-open", R"("x")",
         R"(bad net-stream-open payload: invalid type: string "x", expected struct NetStreamOpenReq)"},
        {"net-stream-send", R"("x")",
         R"(bad net-stream-send payload: invalid type: string "x", expected struct NetStreamSendReq)"},
        {"endpoint-input", R"("x")",
         R"(bad endpoint-input payload: invalid type: string "x", expected struct EndpointInputReq)"},
        {"net-stream-subscribe", R"("x")",
         R"(bad net-stream-subscribe payload: invalid type: string "x", expected struct NetStreamSubscribeReq)"},
        {"net-presence-subscribe", R"("x")",
         R"(bad net-presence-subscribe payload: invalid type: string "x", expected struct NetPresenceSubscribeReq)"},
        {"spawn", R"({"program":"sh","rows":"24","cols":80})", R"(bad spawn payload: invalid type: string "24", expected u16)"},
        {"net-stream-send", R"({"stream_id":1,"data_b64":"aGk=","finish":1})",
         "bad net-stream-send payload: invalid type: integer `1`, expected a boolean"},
        {"subscribe", R"({"session_id":18446744073709551615,"from_seq":0})", "no such session 18446744073709551615"},
        {"input", R"({"session_id":42,"data_b64":""})", "no such session 42"},
        {"resize", R"({"session_id":42,"rows":24,"cols":80})", "no such session 42"},
        {"kill", R"({"session_id":0})", "no such session 0"},
        {"unsubscribe", R"({"session_id":42})", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.kind) + " " + row.payload);
        b.send(row.kind, Json::parse(row.payload));
        // Sent after every row as a marker: its reply must come right behind the row's error, or
        // come first where the row expects no answer. Silence is thus proven without waiting for a
        // time-out.
        b.send("sessions");
        auto e = b.next();
        ASSERT_TRUE(e);
        // With an error expected, it is taken off first and the next frame read into the same
        // variable, so the last check sees the marker's reply in both cases.
        if (row.error) {
            ASSERT_EQ(e->kind, "error") << e->payload.dump();
            EXPECT_EQ(message_of(*e), row.error);
            e = b.next();
            ASSERT_TRUE(e);
        }
        EXPECT_EQ(e->kind, "sessions-reply") << e->payload.dump();
    }
}

}  // namespace
