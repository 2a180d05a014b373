// The network and pairing requests against a network host test double: what each handler asks
// of the host, exactly-once through the journal, and what the brain receives.
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "endpoint/endpoint.hpp"
#include "nethost/nethost.hpp"
#include "pairing/pairhost.hpp"
#include "support/broker_brain.hpp"
#include "wire/identity.hpp"

namespace {

using namespace brokertest;
using pairhost::PairJoinError;

// A network host in memory. Every call is counted; failures are switched on by the test.
class FakeNet : public nethost::NetHost {
public:
    // Mutable so that const queries can lock it too. It guards the maps and counters, which host
    // calls change while the test's thread looks at them.
    mutable std::mutex mu;
    // Real generated keys, so that their hex form passes the address parser that check_addr and
    // dial use.
    std::string own_hex = identity::IdentitySecretKey::generate().public_key().to_hex();
    std::string peer_hex = identity::IdentitySecretKey::generate().public_key().to_hex();
    // Connections count from 1 and streams from 100, so an id used in the wrong place stands out.
    // The tests rely on these first values.
    uint64_t next_conn = 1, next_stream = 100;
    std::map<uint64_t, std::string> conns;  // conn -> remote hex
    std::optional<uint64_t> loopback;
    // From op_id to the connection or stream it produced. They live only in this object, so a new
    // host knows none of them, which the restart test relies on.
    std::map<uint64_t, uint64_t> dial_ops, stream_ops;
    std::map<uint64_t, uint64_t> streams_of;  // stream -> conn
    std::map<uint64_t, std::string> sent;     // stream -> bytes
    // Kept as raw pointers because the host only compares them to tell which writer holds a
    // subscription; it never follows them.
    std::map<uint64_t, broker::ConnWriter*> stream_subs;
    broker::ConnWriter* presence_sub = nullptr;
    int dials = 0;
    std::optional<std::string> dial_fails;  // the error text of the next dials
    // The dial then returns an id that is missing from `conns`, as if the connection had gone
    // right after it was made.
    bool forget_conn_after_dial = false;
    // Empty means the join succeeds.
    std::optional<PairJoinError> pair_outcome;
    std::function<void(const std::string& code)> on_pair_join;  // called while the join runs

    std::string node_id_hex() const override { return own_hex; }
    Json addr_json() const override { return Json::parse(R"({"id":"self","addrs":[]})"); }
    uint64_t conn_count() const override {
        std::lock_guard l(mu);
        return conns.size();
    }
    // Only parses the address; the parser's text is passed on unchanged, as in "invalid hex".
    Status<std::string> check_addr(const Json& addr) const override {
        auto a = endpoint::addr_from_json(addr);
        if (!a.ok()) return err(std::move(a).error());
        return Unit{};
    }
    Result<nethost::Dialed, frame::IoError> dial(const Json& addr_form) override {
        auto addr = endpoint::addr_from_json(addr_form);
        if (!addr.ok()) return err(frame::IoError::make(frame::IoKind::InvalidInput, addr.error()));
        std::lock_guard l(mu);
        // Counted after parsing but before the switched-on failure: a malformed address is no
        // dial, a refused one is.
        ++dials;
        if (dial_fails) return err(frame::IoError::make(frame::IoKind::Other, *dial_fails));
        uint64_t id = next_conn++;
        // The id is used up either way, so a forgotten connection's number is not given out again.
        if (!forget_conn_after_dial) conns[id] = addr->id.to_hex();
        return nethost::Dialed{id, addr->id.to_hex()};
    }
    void record_dial_op(uint64_t op, uint64_t conn) override {
        std::lock_guard l(mu);
        dial_ops[op] = conn;
    }
    // Empty when this host never recorded the op, even if the broker's journal knows it.
    std::optional<uint64_t> dial_op_conn(uint64_t op) const override {
        std::lock_guard l(mu);
        auto it = dial_ops.find(op);
        return it == dial_ops.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<std::string> conn_remote_id_hex(uint64_t conn) const override {
        std::lock_guard l(mu);
        auto it = conns.find(conn);
        return it == conns.end() ? std::nullopt : std::optional(it->second);
    }
    Json conn_remote_addr(uint64_t conn) const override {
        std::lock_guard l(mu);
        // Null both for an unknown connection and for the loopback one. While no loopback exists,
        // the empty optional compares unequal to every id.
        if (!conns.count(conn) || conn == loopback) return nullptr;
        return Json::parse(R"({"remote":true})");
    }
    nethost::Dialed dial_loopback() override {
        std::lock_guard l(mu);
        // Made once and then reused: a repeated call returns the same id and adds no connection.
        if (!loopback) {
            loopback = next_conn++;
            conns[*loopback] = own_hex;
        }
        return {*loopback, own_hex};
    }
    Result<uint64_t, frame::IoError> stream_open(uint64_t conn) override {
        std::lock_guard l(mu);
        // Checked before an id is drawn, so a failed open leaves no gap in the stream numbers.
        if (!conns.count(conn)) return err(frame::IoError::make(frame::IoKind::NotFound, fmt::format("no such conn {}", conn)));
        uint64_t s = next_stream++;
        streams_of[s] = conn;
        return s;
    }
    void record_stream_op(uint64_t op, uint64_t stream) override {
        std::lock_guard l(mu);
        stream_ops[op] = stream;
    }
    std::optional<uint64_t> stream_op_stream(uint64_t op) const override {
        std::lock_guard l(mu);
        auto it = stream_ops.find(op);
        return it == stream_ops.end() ? std::nullopt : std::optional(it->second);
    }
    Status<frame::IoError> stream_send(uint64_t stream, std::string bytes, bool finish) override {
        std::lock_guard l(mu);
        if (!streams_of.count(stream))
            return err(frame::IoError::make(frame::IoKind::NotFound, fmt::format("no such stream {}", stream)));
        // Sends are appended and a finish leaves a visible mark, so the string shows the order of
        // the sends and whether one was applied twice.
        sent[stream] += bytes;
        if (finish) sent[stream] += "<fin>";
        return Unit{};
    }
    std::vector<msg::NetStreamInfo> streams() const override {
        std::lock_guard l(mu);
        std::vector<msg::NetStreamInfo> out;
        // at() throws when a stream's connection is not in `conns`, so a listing needs both maps
        // to agree. Apart from the ids and the remote key, the values are fixed.
        for (auto [s, c] : streams_of) out.push_back(msg::NetStreamInfo{s, c, conns.at(c), 0, false, true, false});
        return out;
    }
    Status<frame::IoError> stream_subscribe(uint64_t stream, nethost::WriterPtr w, uint64_t from) override {
        {
            // The lock ends with this block, so the envelope is sent without holding the mutex. A
            // later subscriber to the same stream replaces the earlier one.
            std::lock_guard l(mu);
            if (!streams_of.count(stream))
                return err(frame::IoError::make(frame::IoKind::NotFound, fmt::format("no such stream {}", stream)));
            stream_subs[stream] = w.get();
        }
        (void)w->send(msg::net_stream_data_envelope(stream, from, "replayed"));
        return Unit{};
    }
    void stream_unsubscribe(uint64_t stream, const nethost::WriterPtr& w) override {
        std::lock_guard l(mu);
        // Only the writer that holds the subscription can remove it, so a late unsubscribe does
        // not drop a successor's.
        if (stream_subs.count(stream) && stream_subs[stream] == w.get()) stream_subs.erase(stream);
    }
    // False as soon as either the stream or this writer's subscription is gone. The bound test
    // uses both ways to free places.
    bool still_subscribed(uint64_t stream, const nethost::WriterPtr& w) const override {
        std::lock_guard l(mu);
        auto it = stream_subs.find(stream);
        return streams_of.count(stream) && it != stream_subs.end() && it->second == w.get();
    }
    Status<nethost::IoError> presence_subscribe(nethost::WriterPtr w, uint64_t) override {
        std::lock_guard l(mu);
        presence_sub = w.get();
        return Unit{};
    }
    void presence_unsubscribe(const nethost::WriterPtr& w) override {
        std::lock_guard l(mu);
        // The same ownership check as for streams, here with a single slot for presence.
        if (presence_sub == w.get()) presence_sub = nullptr;
    }
    // Fails as the host reports the pairing flow's outcomes to the broker.
    Result<std::string, nethost::JoinFailure> pair_join(const std::string& subnet, std::string& code,
                                                        const Json*) override {
        // Runs before the mutex is taken, so the callback is free to use the host's other methods.
        if (on_pair_join) on_pair_join(code);
        std::lock_guard l(mu);
        if (pair_outcome) return err(nethost::join_failure(*pair_outcome));
        return pairhost::joined_text(subnet);
    }
};

struct BrokerNet : ::testing::Test {
    // Declared first because the members below are initialised in this order: the broker needs the
    // host, and the brain needs the broker's name.
    std::shared_ptr<FakeNet> net = std::make_shared<FakeNet>();
    Running r{broker::BrokerOptions{}, net};
    Brain b{r.name};
    // A valid key with no addresses is enough, since the double parses the form but opens no
    // connection.
    Json peer_addr() const { return Json::parse(fmt::format(R"({{"id":"{}","addrs":[]}})", net->peer_hex)); }

    // The one frame a request gives (an error is a frame too).
    Envelope ask(std::string_view kind, Json payload) {
        b.send(kind, std::move(payload));
        auto e = b.next();
        EXPECT_TRUE(e) << kind;
        return e ? *e : Envelope("none", nullptr);
    }
    // Sends a request that should answer nothing: the next frame is the listing asked after it.
    void expect_silent(std::string_view kind, Json payload) {
        // Silence is shown without waiting for a timeout: if the first request had been answered,
        // its frame would arrive ahead of the listing and have another kind.
        b.send(kind, std::move(payload));
        b.send("sessions");
        auto e = b.next();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, "sessions-reply") << kind << " answered " << e->payload.dump();
    }
};

TEST_F(BrokerNet, StatusAndLoopback) {
    // Asked before any dial, so the connection count is still 0.
    auto st = ask("net-status", nullptr);
    EXPECT_EQ(st.payload.dump(),
              fmt::format(R"({{"enabled":true,"node_id_hex":"{}","addr":{{"id":"self","addrs":[]}},"conn_count":0}})",
                          net->own_hex));
    // The second request carries a different payload and must still get the same answer, with the
    // same connection id. Separate declarators are evaluated in order, so `a` is asked first.
    auto a = ask("net-dial-loopback", nullptr), c = ask("net-dial-loopback", 1);
    EXPECT_EQ(a.payload.dump(), fmt::format(R"({{"conn_id":1,"remote_id_hex":"{}","applied_now":true,"remote_addr":null}})",
                                            net->own_hex));
    EXPECT_EQ(c.payload.dump(), a.payload.dump());
}

TEST_F(BrokerNet, DialOnceWithAnOpIdAndEveryRefusal) {
    // Refused while the address is parsed, so it neither uses a connection id nor counts as a
    // dial.
    auto bad = ask("net-dial", Json::parse(R"({"addr":{"id":"zz","addrs":[]}})"));
    EXPECT_EQ(message_of(bad), "bad net-dial addr: invalid hex");

    auto plain = ask("net-dial", Json{{"addr", peer_addr()}});
    EXPECT_EQ(plain.kind, "net-dialed");
    EXPECT_EQ(plain.payload.dump(), fmt::format(R"({{"conn_id":1,"remote_id_hex":"{}","applied_now":true,"remote_addr":{{"remote":true}}}})",
                                                net->peer_hex));

    // The plain dial above took connection 1, so op 5 gets 2. The repeat is answered with the
    // recorded connection and marked as not applied now.
    auto first = ask("net-dial", Json{{"addr", peer_addr()}, {"op_id", 5}});
    auto again = ask("net-dial", Json{{"addr", peer_addr()}, {"op_id", 5}});
    EXPECT_EQ(first.payload["conn_id"], 2);
    EXPECT_EQ(first.payload["op_id"], 5);
    EXPECT_EQ(first.payload["applied_now"], true);
    EXPECT_EQ(again.payload["conn_id"], 2);
    EXPECT_EQ(again.payload["applied_now"], false);
    // Three requests with a valid address made two dials: the plain one and the first with op 5.
    EXPECT_EQ(net->dials, 2);

    // A failed dial stays pending and runs again with the same op_id.
    net->dial_fails = "connect failed: refused";
    // With an op_id the error has the prefix "net-dial failed: "; the next request, without one,
    // gets the host's text alone.
    EXPECT_EQ(message_of(ask("net-dial", Json{{"addr", peer_addr()}, {"op_id", 6}})), "net-dial failed: connect failed: refused");
    EXPECT_EQ(message_of(ask("net-dial", Json{{"addr", peer_addr()}})), "connect failed: refused");
    net->dial_fails.reset();
    // The failure did not use up op 6, so the same request really dials this time and reports
    // applied_now as true.
    EXPECT_EQ(ask("net-dial", Json{{"addr", peer_addr()}, {"op_id", 6}}).payload["applied_now"], true);
    EXPECT_TRUE(r.broker->effects()->is_applied(0, 6));

    // From here on the host returns ids it does not keep, so the broker's look-up of the new
    // connection finds nothing.
    net->forget_conn_after_dial = true;
    EXPECT_EQ(message_of(ask("net-dial", Json{{"addr", peer_addr()}, {"op_id", 8}})),
              "dialed connection missing from the conn table");
    // Dial, stream-open and stream-send op_ids share one key space.
    EXPECT_EQ(message_of(ask("net-stream-open", Json{{"conn_id", 2}, {"op_id", 5}})),
              "stream-open op already applied but its stream is no longer held (broker restarted); retry with a fresh op_id");
}

TEST_F(BrokerNet, StreamsOpenSendListAndSubscribe) {
    uint64_t conn = ask("net-dial", Json{{"addr", peer_addr()}}).payload["conn_id"].get<uint64_t>();
    EXPECT_EQ(message_of(ask("net-stream-open", Json{{"conn_id", 99}})), "no such conn 99");
    // This failure uses op 1 and draws no stream id, so the open with op 2 still gets the first
    // one, 100.
    EXPECT_EQ(message_of(ask("net-stream-open", Json{{"conn_id", 99}, {"op_id", 1}})), "net-stream-open failed: no such conn 99");
    auto opened = ask("net-stream-open", Json{{"conn_id", conn}, {"op_id", 2}});
    auto reopened = ask("net-stream-open", Json{{"conn_id", conn}, {"op_id", 2}});
    EXPECT_EQ(opened.payload.dump(), fmt::format(R"({{"stream_id":100,"conn_id":{},"op_id":2,"applied_now":true}})", conn));
    // Same op_id, same stream: a second stream_open on the host would have returned 101.
    EXPECT_EQ(reopened.payload["stream_id"], 100);
    EXPECT_EQ(reopened.payload["applied_now"], false);

    // Without an op_id a successful send has no reply, while a failed one is answered with an
    // error, as stream 9 shows below.
    expect_silent("net-stream-send", Json{{"stream_id", 100}, {"data_b64", encoding::base64_encode("ab")}});
    auto s1 = ask("net-stream-send", Json{{"stream_id", 100}, {"data_b64", encoding::base64_encode("cd")}, {"op_id", 3}, {"finish", true}});
    // The repeat of op 3 is answered without reaching the host, and its missing finish flag makes
    // no difference.
    auto s2 = ask("net-stream-send", Json{{"stream_id", 100}, {"data_b64", encoding::base64_encode("cd")}, {"op_id", 3}});
    EXPECT_EQ(s1.payload.dump(), R"({"stream_id":100,"op_id":3,"applied_now":true})");
    EXPECT_EQ(s2.payload["applied_now"], false);
    // "ab" from the silent send, then "cd" once with its finish mark. A repeat that reached the
    // host would have added another "cd".
    EXPECT_EQ(net->sent[100], "abcd<fin>");
    EXPECT_EQ(message_of(ask("net-stream-send", Json{{"stream_id", 9}, {"data_b64", ""}})), "no such stream 9");
    EXPECT_EQ(message_of(ask("net-stream-send", Json{{"stream_id", 9}, {"data_b64", ""}, {"op_id", 4}})),
              "net-stream-send failed: no such stream 9");

    auto list = ask("net-streams", nullptr);
    // The exact text fixes the order of the keys too. "finished" stays false after the finish
    // because the double does not track it.
    EXPECT_EQ(list.payload.dump(),
              fmt::format(R"({{"streams":[{{"stream_id":100,"conn_id":{},"remote_id_hex":"{}","next_seq":0,"finished":false,"initiated_locally":true,"cut":false}}]}})",
                          conn, net->peer_hex));

    // The host refuses the unknown stream and the broker passes its text on as an error.
    EXPECT_EQ(message_of(ask("net-stream-subscribe", Json{{"stream_id", 3}, {"from_seq", 0}})), "no such stream 3");
    auto data = ask("net-stream-subscribe", Json{{"stream_id", 100}, {"from_seq", 4}});
    EXPECT_EQ(data.kind, "net-stream-data");  // from the host, not a reply of the broker
    // The double only stores the writer and sends nothing, so no frame may come before the
    // listing.
    expect_silent("net-presence-subscribe", Json{{"from_seq", 0}});
    {
        std::lock_guard l(net->mu);
        EXPECT_TRUE(net->stream_subs.count(100));
        EXPECT_NE(net->presence_sub, nullptr);
    }
    // The brain leaves: its stream and presence subscriptions are released.
    b.close();
    // The broker notices the closed connection on its own time, so the release is polled for, with
    // the lock taken anew on each try.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard l(net->mu);
        return net->stream_subs.empty() && net->presence_sub == nullptr;
    }));
}

// One connection holds at most a fixed number of live stream subscriptions; one it holds
// already can still be renewed. A subscription whose stream has ended for it (the host sent
// the end) or that the host forgot no longer counts, so a long-lived brain follows any number
// of streams one after another.
TEST_F(BrokerNet, StreamSubscriptionsOfOneConnectionAreBoundedWhileLive) {
    const uint64_t limit = broker::kMaxStreamSubscriptions;
    // Room for three rounds: fill the limit, replace everything at once, then follow streams one
    // at a time.
    const uint64_t total = 3 * limit;
    {
        std::lock_guard l(net->mu);
        // Streams are put straight into the map instead of being opened. Their connection is not
        // in `conns`, which is fine as long as no listing is asked for.
        for (uint64_t s = 1; s <= total; ++s) net->streams_of[s] = 1;
    }
    auto subscribe = [&](uint64_t s) { return ask("net-stream-subscribe", Json{{"stream_id", s}, {"from_seq", 0}}); };
    // ASSERT, because the checks below only mean something when exactly `limit` subscriptions are
    // live.
    for (uint64_t s = 1; s <= limit; ++s) ASSERT_EQ(subscribe(s).kind, "net-stream-data") << s;
    const std::string refused = fmt::format("too many stream subscriptions on this connection (limit {})", limit);
    EXPECT_EQ(message_of(subscribe(limit + 1)), refused) << "every subscription is live";
    // Asked while the connection is full: stream 1 is already among its subscriptions, so renewing
    // it must not count as one more.
    EXPECT_EQ(subscribe(1).kind, "net-stream-data") << "a live one is renewed";
    {
        // The first half end for this brain; the host forgets the streams of the second.
        std::lock_guard l(net->mu);
        // Both ways of ending are covered. Were the limit 8, streams 1 to 4 would lose their
        // subscription while 5 to 8 vanish from the host; still_subscribed is false for all of
        // them.
        for (uint64_t s = 1; s <= limit / 2; ++s) net->stream_subs.erase(s);
        for (uint64_t s = limit / 2 + 1; s <= limit; ++s) net->streams_of.erase(s);
    }
    // As many new subscriptions as the limit allows fit only if every old one has stopped
    // counting; a single leftover would make the last one fail.
    for (uint64_t s = limit + 1; s <= 2 * limit; ++s)
        ASSERT_EQ(subscribe(s).kind, "net-stream-data") << "stream " << s << " after the first ones ended";
    EXPECT_EQ(message_of(subscribe(2 * limit + 1)), refused) << "the new ones are all live";
    {
        // One after another, each ended before the next: no bound is met.
        std::lock_guard l(net->mu);
        for (uint64_t s = limit + 1; s <= 2 * limit; ++s) net->stream_subs.erase(s);
    }
    // A whole further round passes although the second one filled the limit, since each
    // subscription is ended before the next is asked for.
    for (uint64_t s = 2 * limit + 1; s <= total; ++s) {
        ASSERT_EQ(subscribe(s).kind, "net-stream-data") << s;
        // Locked only after the request has been answered: the host's stream_subscribe takes the
        // same mutex, so holding it during the request would block the reply.
        std::lock_guard l(net->mu);
        net->stream_subs.erase(s);
    }
}

TEST_F(BrokerNet, PairJoinOutcomes) {
    struct Row {
        // Empty stands for a successful join. Both rate-limited rows share one class, but
        // retry_after_secs appears only when a wait was given.
        std::optional<PairJoinError> outcome;
        const char* reply;
    } rows[] = {
        {std::nullopt, R"({"ok":true,"detail":"joined subnet 'lab'"})"},
        {PairJoinError::no_seed_holder("nobody answered"), R"({"ok":false,"class":"no-seed-holder","detail":"no seed-holder found: nobody answered"})"},
        {PairJoinError::wrong_code(), R"j({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})j"},
        {PairJoinError::rate_limited(30), "{\"ok\":false,\"class\":\"rate-limited\",\"retry_after_secs\":30,\"detail\":\"rate-limited \u2014 retry in 30s\"}"},
        {PairJoinError::rate_limited(std::nullopt), R"({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})"},
        {PairJoinError::unknown_subnet("lab"), R"({"ok":false,"class":"unknown-subnet","detail":"responder holds no subnet 'lab'"})"},
        {PairJoinError::clock_skew(), "{\"ok\":false,\"class\":\"clock-skew\",\"detail\":\"TOTP step rejected \u2014 check this machine's clock\"}"},
        {PairJoinError::other("socket gone"), R"({"ok":false,"class":"other","detail":"socket gone"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reply);
        // Set between requests, when the previous join has been answered and no other is running.
        net->pair_outcome = row.outcome;
        auto e = ask("pair-join", Json{{"subnet", "lab"}, {"code", "123456"}});
        // A failed join is also a "pair-joined" reply, with ok set to false, and not an error
        // frame.
        EXPECT_EQ(e.kind, "pair-joined");
        EXPECT_EQ(e.payload.dump(), row.reply);
    }
    // The outcome of the last row is still set, yet the answer is about the address, so the
    // address is refused before the join's outcome counts.
    EXPECT_EQ(message_of(ask("pair-join", Json{{"subnet", "lab"}, {"code", "1"}, {"responder_addr", 5}})).rfind(
                  "bad pair-join responder_addr: ", 0),
              0u);
    // A valid address gets through to the join. Only the kind is checked, since the host still
    // fails with the last row's outcome.
    EXPECT_EQ(ask("pair-join", Json{{"subnet", "lab"}, {"code", "1"}, {"responder_addr", peer_addr()}}).kind, "pair-joined");
}

// The code of a "pair-join" is gone from the connection's read buffer and the decoded
// payload while the join runs, and from the decoded request once it has; the frame read with it still reads as sent.
TEST_F(BrokerNet, APairJoinsCodeIsWipedFromTheReadBufferAndTheDecodedRequest) {
    const std::string code = "zq-7310-secret";
    auto in_buffer = [&code](const codec::FrameReader& frames) {
        // Looks at the whole storage, not just at unread frames: bytes of a frame already taken
        // out can still be there, as the fixture check below confirms.
        auto st = frames.storage();
        const std::string_view all(reinterpret_cast<const char*>(st.data()), st.size());
        // The tail of the code is searched for as well, so a wipe that overwrote only the first
        // four characters is still caught.
        return all.find(code) != std::string_view::npos || all.find(code.substr(4)) != std::string_view::npos;
    };
    auto writer = std::make_shared<broker::ConnWriter>(nullptr, 1000ms);
    broker::ConnState state;
    // The handler is called directly on the test's thread instead of through a served connection,
    // so the test can inspect the same buffer and envelope while the join runs.
    broker::Conn conn{r.broker, writer, state};
    codec::FrameReader frames;
    const std::string next = *codec::encode_frame(Envelope("sessions", nullptr));
    // The first six bytes of a second frame are fed along with the request, so the wipe has
    // neighbouring bytes that it must leave alone.
    frames.feed(*codec::encode_frame(Envelope("pair-join", Json{{"subnet", "lab"}, {"code", code}})) +
                next.substr(0, 6));
    auto env = frames.next();
    ASSERT_TRUE(env.ok() && *env);
    ASSERT_TRUE(in_buffer(frames)) << "the fixture must put the code into the buffer";
    // Optional, so that a callback that never ran is told apart from one that found nothing.
    std::optional<bool> during, in_payload;
    // Called by the host double in the middle of the join, the moment at which the copies must
    // already be gone.
    net->on_pair_join = [&](const std::string& got) {
        // The host still has to get the code whole, so the wipe must not touch the copy handed to
        // it.
        EXPECT_EQ(got, code);
        during = in_buffer(frames);
        in_payload = (*env)->payload.dump().find(code) != std::string::npos;
    };
    broker::dispatch_pair_join(conn, frames, **env);
    // The callback refers to locals of this test, so it is removed before they go out of scope.
    net->on_pair_join = nullptr;
    ASSERT_TRUE(during) << "the join did not run";
    EXPECT_FALSE(*during) << "the code was still in the read buffer while the join ran";
    EXPECT_FALSE(*in_payload) << "the decoded payload still held the code while the join ran";
    EXPECT_FALSE(in_buffer(frames));
    // The field stays in the payload with an empty value; only its content is removed.
    EXPECT_NE((*env)->payload.dump().find("\"code\":\"\""), std::string::npos)
        << "the decoded code is left: " << (*env)->payload.dump();
    // The rest of the split frame completes it. If the wipe had damaged the first six bytes, it
    // would not decode as "sessions".
    frames.feed(next.substr(6));
    auto after = frames.next();
    ASSERT_TRUE(after.ok() && *after);
    EXPECT_EQ((*after)->kind, "sessions");
}

// After a restart on the same journal the ops are known but the host's maps are empty.
TEST(BrokerNetRestart, AppliedOpsOfAnEarlierBrokerAreRefusedOrSkipped) {
    // Supplies the one journal that both brokers open in turn; it is what carries the ops from the
    // first to the second.
    Scratch s;
    test_home();
    auto first = std::make_shared<FakeNet>();
    std::string name1 = unique_name();
    // Keeps the first broker reachable after the inner block, so that its connection count can be
    // read at the end.
    broker::Broker::Ptr keep1;
    {
        auto b1 = broker::Broker::bind_with_net(name1, s.journal(), first);
        ASSERT_TRUE(b1.ok());
        keep1 = *b1;
        // The thread is detached and holds its own shared pointer, so the broker stays alive for
        // as long as it is served.
        std::thread([br = *b1] { (void)broker::Broker::serve(br); }).detach();
        Brain b(name1);
        Json addr = Json::parse(fmt::format(R"({{"id":"{}","addrs":[]}})", first->peer_hex));
        b.send("net-dial", Json{{"addr", addr}, {"op_id", 1}});
        ASSERT_TRUE(b.wait_kind("net-dialed"));
        // Sent without an op_id, so the journal's ops in this test are the dial with 1 and the
        // send with 2. The stream gets id 100.
        b.send("net-stream-open", Json{{"conn_id", 1}});
        ASSERT_TRUE(b.wait_kind("net-stream-opened"));
        b.send("net-stream-send", Json{{"stream_id", 100}, {"data_b64", ""}, {"op_id", 2}});
        ASSERT_TRUE(b.wait_kind("net-sent"));
    }
    // A new double with empty maps plays the host after a restart: the first one's connection and
    // stream are unknown to it.
    auto second = std::make_shared<FakeNet>();
    std::string name2 = unique_name();
    auto b2 = broker::Broker::bind_with_net(name2, s.journal(), second);
    ASSERT_TRUE(b2.ok());
    // Known before any request reaches the second broker, so it can only come from the journal.
    EXPECT_TRUE((*b2)->effects()->is_applied(0, 1));
    std::thread([br = *b2] { (void)broker::Broker::serve(br); }).detach();
    Brain b(name2);
    Json addr = Json::parse(fmt::format(R"({{"id":"{}","addrs":[]}})", second->peer_hex));
    b.send("net-dial", Json{{"addr", addr}, {"op_id", 1}});
    auto e = b.wait_kind("error");
    ASSERT_TRUE(e);
    // A repeated dial has to return a connection, and none is recorded here. The broker refuses
    // instead of dialing a second time, which the zero dial count confirms.
    EXPECT_EQ(message_of(*e),
              "net-dial op already applied but its connection is no longer held (broker restarted); retry with a fresh op_id");
    EXPECT_EQ(second->dials, 0);
    b.send("net-stream-send", Json{{"stream_id", 100}, {"data_b64", ""}, {"op_id", 2}});
    auto sent = b.wait_kind("net-sent");
    ASSERT_TRUE(sent);
    // A repeated send has no handle to return, so it is simply reported as already applied. Had it
    // reached the new host, the unknown stream 100 would have given an error.
    EXPECT_EQ(sent->payload["applied_now"], false);
    b.close();
    // Waits until both brokers have dropped their connections, before the journal's owner is
    // destroyed at the end of the test.
    EXPECT_TRUE(eventually([&] {
        return keep1->connection_count().load() == 0 && (*b2)->connection_count().load() == 0;
    }));
}

}  // namespace
