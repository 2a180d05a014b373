// The QUIC network host behind real brokers on loopback, driven by brains over the local
// socket: status, dialing with exactly-once op ids, presence, streams between two brokers
// and on the loopback connection, membership proofs, time bounds, and the limits that keep a
// peer or a slow brain from stalling or swelling the host.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/text.hpp"
#include "common/threads.hpp"
#include "nethost/support/net_node.hpp"
#include "pairing/pairhost.hpp"
#include "store/subnet.hpp"
#include "support/endpoint_support.hpp"
#include "support/seed_holder.hpp"

extern char** environ;

namespace {

using namespace nettest;
using nethost::HostConfig;
using namespace asio::experimental::awaitable_operators;

uint64_t conn_of(const Envelope& dialed) { return dialed.payload["conn_id"].get<uint64_t>(); }

constexpr uint64_t STREAM_CHUNK = 65536;  // the most one received chunk holds

// Waits for presence events until `pred` holds over what was seen.
std::vector<msg::NetPresenceEvent> presence_until(Brain& b, std::vector<msg::NetPresenceEvent>& seen,
                                                  const std::function<bool(const std::vector<msg::NetPresenceEvent>&)>& pred,
                                                  std::chrono::milliseconds within = 20000ms) {
    auto deadline = std::chrono::steady_clock::now() + bound(within);
    while (!pred(seen) && std::chrono::steady_clock::now() < deadline) {
        auto e = b.next(100ms);
        if (!e || e->kind != "net-presence-event") continue;
        auto ev = msg::read<msg::NetPresenceEvent>(e->payload);
        if (ev.ok()) seen.push_back(*ev);
    }
    return seen;
}

size_t count_kind(const std::vector<msg::NetPresenceEvent>& evs, std::string_view kind) {
    return static_cast<size_t>(std::count_if(evs.begin(), evs.end(), [&](const auto& e) { return e.kind == kind; }));
}

// Waits until the host of `n`, whose brains read nothing, takes nothing more from its one
// peer: no read is under way, and `done` holds of what it holds and of its streams' rows,
// listed before. Those rows, or none when the bound passed first.
std::optional<std::vector<msg::NetStreamInfo>> once_it_takes_no_more(
    Node& n, const std::function<bool(const nethost::Taking&, const std::vector<msg::NetStreamInfo>&)>& done) {
    std::vector<msg::NetStreamInfo> rows;
    // The listing is taken between two readings of what the host takes, and counts only when
    // both agree: a chunk that lands while the streams are listed shows in the second.
    auto same = [](const nethost::Taking& x, const nethost::Taking& y) {
        return x.held == y.held && x.reads == y.reads && x.waiting == y.waiting;
    };
    if (!eventually([&] {
            auto before = nethost::taking(*n.host);
            rows = list_streams(*n.brain);
            auto t = nethost::taking(*n.host);
            return t.reads == 0 && same(before, t) && done(t, rows);
        }, 30000ms))
        return std::nullopt;
    return rows;
}

// Held within one read of `budget`: no reader of the one peer is let read again.
bool budget_full(const nethost::Taking& t, size_t budget) { return t.held + STREAM_CHUNK > budget; }

// Every stream still unfinished has its reader waiting, for room in its ring or in the budget.
bool every_reader_waits(const nethost::Taking& t, const std::vector<msg::NetStreamInfo>& rows) {
    return t.waiting == static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [](auto& r) { return !r.finished; }));
}

uint64_t chunks_of(const std::vector<msg::NetStreamInfo>& rows) {
    uint64_t n = 0;
    for (auto& r : rows) n += r.next_seq;
    return n;
}

// Two brokers of one subnet, A dialing B.
struct Pair : ::testing::Test {
    std::shared_ptr<MemSubnets> subnet = member_of("home");
    std::unique_ptr<Node> a, b;
    void make(HostConfig ca, HostConfig cb) {
        a = std::make_unique<Node>(std::move(ca));
        b = std::make_unique<Node>(std::move(cb));
    }
    void SetUp() override {}
    // Dials B from A; returns (A's conn id).
    uint64_t dial(std::optional<uint64_t> op = std::nullopt) {
        auto d = ask(*a->brain, "net-dial", dial_payload(b->addr(), op), "net-dialed");
        EXPECT_EQ(d.kind, "net-dialed") << d.payload.dump();
        return d.kind == "net-dialed" ? conn_of(d) : 0;
    }
    // A and B with a long bound at A and B's config changed by `tune`.
    void make_patient(const std::function<void(HostConfig&)>& tune) {
        HostConfig ca = host_config(subnet);
        ca.op_bound = bound(30000ms);
        HostConfig cb = host_config(subnet);
        tune(cb);
        make(ca, cb);
    }
    // A send from a brain of its own, answered when B's side has taken the bytes.
    std::future<Envelope> send_in_background(uint64_t sid, std::string bytes, uint64_t op) {
        return std::async(std::launch::async, [this, sid, bytes = std::move(bytes), op] {
            auto br = a->another_brain();
            return ask(*br, "net-stream-send", send_payload(sid, bytes, true, op), "net-sent", 60000ms);
        });
    }
    uint64_t open(uint64_t conn) {
        auto o = ask(*a->brain, "net-stream-open", Json{{"conn_id", conn}}, "net-stream-opened");
        EXPECT_EQ(o.kind, "net-stream-opened") << o.payload.dump();
        return o.kind == "net-stream-opened" ? o.payload["stream_id"].get<uint64_t>() : 0;
    }
    // B's row of the stream the peer opened, once it is listed.
    std::optional<msg::NetStreamInfo> b_remote_stream(size_t index = 0) {
        std::optional<msg::NetStreamInfo> row;
        eventually([&] {
            std::vector<msg::NetStreamInfo> remote;
            for (auto& r : list_streams(*b->brain))
                if (!r.initiated_locally) remote.push_back(r);
            std::sort(remote.begin(), remote.end(), [](auto& x, auto& y) { return x.stream_id < y.stream_id; });
            if (remote.size() > index) row = remote[index];
            return row.has_value();
        }, 30000ms);  // B lists the stream once its first bytes arrive, behind a large send
        return row;
    }
};

TEST_F(Pair, StatusDialWithOpIdPresenceStreamAndListing) {
    make(host_config(subnet), host_config(subnet));
    auto st = ask(*a->brain, "net-status", nullptr, "net-status-reply");
    ASSERT_EQ(st.kind, "net-status-reply");
    EXPECT_TRUE(st.payload["enabled"].get<bool>());
    EXPECT_EQ(st.payload["node_id_hex"], a->host->node_id_hex());
    EXPECT_EQ(st.payload["addr"], a->addr());
    EXPECT_EQ(st.payload["conn_count"], 0);

    b->brain->send("net-presence-subscribe", Json{{"from_seq", 0}});
    auto d1 = ask(*a->brain, "net-dial", dial_payload(b->addr(), 41), "net-dialed");
    ASSERT_EQ(d1.kind, "net-dialed") << d1.payload.dump();
    EXPECT_TRUE(d1.payload["applied_now"].get<bool>());
    EXPECT_EQ(d1.payload["remote_id_hex"], b->host->node_id_hex());
    EXPECT_EQ(d1.payload["op_id"], 41);
    EXPECT_FALSE(d1.payload["remote_addr"].is_null()) << "a dialed peer has an address";
    auto d2 = ask(*a->brain, "net-dial", dial_payload(b->addr(), 41), "net-dialed");
    ASSERT_EQ(d2.kind, "net-dialed") << d2.payload.dump();
    EXPECT_EQ(conn_of(d2), conn_of(d1)) << "a repeated op id answers the connection it made";
    EXPECT_FALSE(d2.payload["applied_now"].get<bool>());
    EXPECT_EQ(a->host->conn_count(), 1u) << "the repeat did not dial again";

    // The accepting side registered the proven connection and told its presence subscriber.
    std::vector<msg::NetPresenceEvent> seen;
    presence_until(*b->brain, seen, [](auto& s) { return count_kind(s, "connected") >= 1; });
    ASSERT_EQ(count_kind(seen, "connected"), 1u);
    EXPECT_EQ(seen[0].remote_id_hex, a->host->node_id_hex());

    uint64_t sid = open(conn_of(d1));
    auto sent = ask(*a->brain, "net-stream-send", send_payload(sid, "hello, peer", true, 42), "net-sent");
    ASSERT_EQ(sent.kind, "net-sent") << sent.payload.dump();
    EXPECT_TRUE(sent.payload["applied_now"].get<bool>());
    auto again = ask(*a->brain, "net-stream-send", send_payload(sid, "hello, peer", true, 42), "net-sent");
    ASSERT_EQ(again.kind, "net-sent") << again.payload.dump();
    EXPECT_FALSE(again.payload["applied_now"].get<bool>()) << "a repeated send op is not sent again";

    auto row = b_remote_stream();
    ASSERT_TRUE(row) << "the stream A opened is listed at B";
    EXPECT_EQ(row->remote_id_hex, a->host->node_id_hex());
    auto reader = b->another_brain();
    reader->send("net-stream-subscribe", Json{{"stream_id", row->stream_id}, {"from_seq", 0}});
    auto got = read_stream(*reader, row->stream_id);
    EXPECT_EQ(got.bytes, "hello, peer");
    ASSERT_TRUE(got.eof_next_seq) << "the finish reaches the other side's subscriber";
    EXPECT_EQ(*got.eof_next_seq, got.seqs.size());

    auto mine = list_streams(*a->brain);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_TRUE(mine[0].initiated_locally);
    EXPECT_EQ(mine[0].conn_id, conn_of(d1));
    EXPECT_TRUE(eventually([&] {
        auto r = b_remote_stream();
        return r && r->finished && r->next_seq == got.seqs.size();
    }));
}

TEST_F(Pair, NonMemberIsRefused) {
    make(host_config(member_of("elsewhere", std::string(20, '\x22'))), host_config(subnet));
    auto d = ask(*a->brain, "net-dial", dial_payload(b->addr()), "net-dialed");
    ASSERT_EQ(d.kind, "error");
    EXPECT_EQ(message_of(d), "seed-proof failed: peer is not a subnet member");
    auto o = ask(*a->brain, "net-dial", dial_payload(b->addr(), 5), "net-dialed");
    EXPECT_EQ(message_of(o), "net-dial failed: seed-proof failed: peer is not a subnet member");
    // Same name, another seed: the proofs do not match.
    a = std::make_unique<Node>(host_config(member_of("home", std::string(20, '\x33'))));
    d = ask(*a->brain, "net-dial", dial_payload(b->addr()), "net-dialed");
    EXPECT_EQ(message_of(d), "seed-proof failed: peer is not a subnet member");
    EXPECT_EQ(a->host->conn_count(), 0u);
    EXPECT_TRUE(eventually([&] { return b->host->conn_count() == 0; })) << "the acceptor registered nobody";
}

TEST_F(Pair, LoopbackPairDeliversBothWays) {
    make(host_config(subnet), host_config(subnet));
    auto& br = *a->brain;
    auto watcher = a->another_brain();
    watcher->send("net-presence-subscribe", Json{{"from_seq", 0}});
    auto l1 = ask(br, "net-dial-loopback", nullptr, "net-dialed");
    auto l2 = ask(br, "net-dial-loopback", nullptr, "net-dialed");
    ASSERT_EQ(l1.kind, "net-dialed");
    EXPECT_EQ(conn_of(l1), conn_of(l2));
    EXPECT_EQ(l1.payload["remote_id_hex"], a->host->node_id_hex());
    EXPECT_TRUE(l1.payload["remote_addr"].is_null());
    EXPECT_EQ(a->host->conn_count(), 1u);

    uint64_t near = open(conn_of(l1));
    auto rows = list_streams(br);
    ASSERT_EQ(rows.size(), 2u);
    uint64_t far = rows[0].stream_id == near ? rows[1].stream_id : rows[0].stream_id;
    for (auto& r : rows) EXPECT_EQ(r.initiated_locally, r.stream_id == near);

    // More than the pipe holds, so the far reader must keep draining while the send runs.
    const std::string big = pattern(200000);
    auto reader = a->another_brain();
    reader->send("net-stream-subscribe", Json{{"stream_id", far}, {"from_seq", 0}});
    auto s = ask(br, "net-stream-send", send_payload(near, big, true, 9), "net-sent");
    ASSERT_EQ(s.kind, "net-sent") << s.payload.dump();
    auto got = read_stream(*reader, far);
    EXPECT_TRUE(got.bytes == big) << "got " << got.bytes.size() << " of " << big.size() << " bytes";
    ASSERT_TRUE(got.eof_next_seq);
    EXPECT_EQ(*got.eof_next_seq, got.seqs.size());

    // And back the other way.
    reader->send("net-stream-subscribe", Json{{"stream_id", near}, {"from_seq", 0}});
    ASSERT_NE(ask(br, "net-stream-send", send_payload(far, "back", false, 10), "net-sent").kind, "error");
    EXPECT_EQ(read_stream(*reader, near, 4).bytes, "back");
    std::vector<msg::NetPresenceEvent> seen;
    presence_until(*watcher, seen, [](auto&) { return false; }, 300ms);
    EXPECT_TRUE(seen.empty()) << "the loopback connection has no presence events";
}

TEST_F(Pair, UnresponsivePeerFailsAfterTheBound) {
    // The bound is hit by the dial to the mute socket only; the dial after it must fit in it.
    // It stays below the endpoint's own 10 s handshake limit, so the bound ends the mute dial.
    HostConfig c = host_config(subnet);
    c.op_bound = std::min<std::chrono::milliseconds>(bound(3000ms), 8000ms);
    make(c, host_config(subnet));
    // A UDP socket that never answers.
    asio::io_context ioc;
    asio::ip::udp::socket mute(ioc, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Json addr = b->addr();
    addr["addrs"] = Json::array({Json{{"Ip", fmt::format("127.0.0.1:{}", mute.local_endpoint().port())}}});
    auto watcher = a->another_brain();
    watcher->send("net-presence-subscribe", Json{{"from_seq", 0}});
    auto d = ask(*a->brain, "net-dial", dial_payload(addr, 77), "net-dialed");
    EXPECT_EQ(message_of(d), fmt::format("net-dial failed: broker QUIC op exceeded the {} bound (peer unresponsive) "
                                         "\u2014 failing as an ordinary per-peer error",
                                         text::debug_duration(c.op_bound)));
    EXPECT_EQ(a->host->conn_count(), 0u);
    std::vector<msg::NetPresenceEvent> seen;
    presence_until(*watcher, seen, [](auto&) { return false; }, 300ms);
    EXPECT_TRUE(seen.empty()) << "an expired dial leaves no presence event";
    // The failed op stays pending: the same id dials again once the peer answers.
    auto ok = ask(*a->brain, "net-dial", dial_payload(b->addr(), 77), "net-dialed");
    EXPECT_EQ(ok.kind, "net-dialed") << ok.payload.dump();
}

TEST_F(Pair, RebindOverTheSameJournalKnowsTheOpWasApplied) {
    make(host_config(subnet), host_config(subnet));
    ASSERT_NE(dial(501), 0u);
    auto stream = ask(*a->brain, "net-stream-open", Json{{"conn_id", dial(501)}, {"op_id", 502}}, "net-stream-opened");
    ASSERT_EQ(stream.kind, "net-stream-opened");

    auto host2 = start_host(host_config(subnet));
    const std::string name2 = unique_name();
    auto b2 = broker::Broker::bind_with_net(name2, a->running->scratch.journal(), host2);
    ASSERT_TRUE(b2.ok()) << b2.error().message;
    broker::Broker::Ptr served = *b2;
    std::thread([served] { (void)broker::Broker::serve(served); }).detach();
    Brain again(name2);
    auto d = ask(again, "net-dial", dial_payload(b->addr(), 501), "net-dialed");
    EXPECT_EQ(message_of(d),
              "net-dial op already applied but its connection is no longer held (broker restarted); retry with a "
              "fresh op_id");
    auto o = ask(again, "net-stream-open", Json{{"conn_id", 1}, {"op_id", 502}}, "net-stream-opened");
    EXPECT_EQ(message_of(o),
              "stream-open op already applied but its stream is no longer held (broker restarted); retry with a "
              "fresh op_id");
    EXPECT_EQ(host2->conn_count(), 0u) << "nothing was dialed again";
}

// A host that is not bound to a broker goes away: its peer sees the close as "disconnected",
// once, and the streams of the closed connection stay listed and end finished.
TEST_F(Pair, PeerGoingAwayIsDisconnected) {
    make(host_config(subnet), host_config(subnet));
    auto gone = start_host(host_config(subnet));
    auto watcher = a->another_brain();
    watcher->send("net-presence-subscribe", Json{{"from_seq", 0}});
    auto d = ask(*a->brain, "net-dial", dial_payload(gone->addr_json()), "net-dialed");
    ASSERT_EQ(d.kind, "net-dialed");
    uint64_t sid = open(conn_of(d));
    ASSERT_NE(ask(*a->brain, "net-stream-send", send_payload(sid, "x", false, 3), "net-sent").kind, "error");
    gone.reset();
    std::vector<msg::NetPresenceEvent> seen;
    presence_until(*watcher, seen, [](auto& s) { return count_kind(s, "disconnected") >= 1; });
    ASSERT_EQ(count_kind(seen, "connected"), 1u);
    ASSERT_EQ(count_kind(seen, "disconnected"), 1u);
    EXPECT_EQ(seen.back().conn_id, conn_of(d));
    EXPECT_EQ(a->host->conn_count(), 0u);
    EXPECT_TRUE(eventually([&] {
        auto rows = list_streams(*a->brain);
        return rows.size() == 1 && rows[0].finished;
    }));
    auto o = ask(*a->brain, "net-stream-open", Json{{"conn_id", conn_of(d)}, {"op_id", uint64_t(4)}}, "net-stream-opened");
    EXPECT_EQ(message_of(o), fmt::format("net-stream-open failed: no such conn {}", conn_of(d)));
}

// A pair join runs the joining ceremony on the host; a responder that holds no pairing
// service answers through the broker's reply, not as a disabled network.
TEST_F(Pair, PairJoinRunsOnTheHost) {
    make(host_config(subnet), host_config(subnet));
    Json p = Json::object();
    p["subnet"] = "home";
    p["code"] = "123456";
    p["responder_addr"] = b->addr();
    auto r = ask(*a->brain, "pair-join", p, "pair-joined", 60000ms);
    ASSERT_EQ(r.kind, "pair-joined") << r.payload.dump();
    EXPECT_FALSE(r.payload["ok"].get<bool>());
    EXPECT_EQ(r.payload["class"], "no-seed-holder") << r.payload.dump();
}

// ---- mends ----

// Sends that succeed while nobody reads at B, then one cut off by the bound part-way: every
// byte of the successful sends reaches B's brain once it reads, a retry of the cut-off send
// writes nothing twice, and B's stream does not look finished (no finish went out).
// A send cut off by the bound, on a connection to a peer and on the loopback connection,
// while nobody reads the far end: the send fails with the bound's text, and every later send
// on the stream (a retry included) fails at once rather than write bytes twice. Once a brain
// reads the far end again it gets every byte answered "net-sent", whatever of the cut send
// made it (once, in order), and then the end, marked cut, well within the bound: the stream
// is never left open with its reader waiting, and never looks finished.
TEST_F(Pair, SendCutOffPartWayDeliversWhatWasSentThenEndsCut) {
    HostConfig ca = host_config(subnet);
    ca.op_bound = bound(3000ms);
    // The loopback far end holds two MiB, so that the first sends there succeed.
    ca.stream_hold_bytes = 2 << 20;
    HostConfig cb = host_config(subnet);
    cb.stream_hold_chunks = 4;
    cb.stream_hold_bytes = 64 << 10;
    make(ca, cb);
    for (bool loopback : {false, true}) {
        SCOPED_TRACE(loopback ? "loopback" : "peer");
        uint64_t conn = 0;
        if (loopback) {
            conn = conn_of(ask(*a->brain, "net-dial-loopback", nullptr, "net-dialed"));
        } else {
            conn = dial();
        }
        uint64_t sid = open(conn);
        // Sent a MiB at a time (a loopback pipe holds 64 KiB): more than the peer's window,
        // its hold and our send buffer together, so one send ends up waiting all its bound.
        constexpr size_t kPiece = 1 << 20;
        const std::string all = pattern(16 * kPiece, loopback ? 7 : 3);
        size_t sent = 0;
        Envelope cut("none", nullptr);
        uint64_t op = loopback ? 190 : 90;
        for (; sent < all.size(); sent += kPiece, ++op) {
            auto r = ask(*a->brain, "net-stream-send", send_payload(sid, all.substr(sent, kPiece), false, op), "net-sent");
            if (r.kind != "net-sent") {
                cut = r;
                break;
            }
        }
        EXPECT_EQ(message_of(cut), fmt::format("net-stream-send failed: broker QUIC op exceeded the {} bound (peer "
                                               "unresponsive) \u2014 failing as an ordinary per-peer error",
                                               text::debug_duration(ca.op_bound)));
        ASSERT_GE(sent, kPiece) << "a send succeeded before the cut-off one";
        const std::string refused =
            fmt::format("net-stream-send failed: stream {} failed: a send was cut off part-way by the time bound", sid);
        EXPECT_EQ(message_of(ask(*a->brain, "net-stream-send", send_payload(sid, all.substr(sent, kPiece), false, op),
                                 "net-sent")),
                  refused);
        EXPECT_EQ(message_of(ask(*a->brain, "net-stream-send", send_payload(sid, "", true, op + 1), "net-sent")), refused);

        // The far end: the peer's row of the stream, or the other stream of the loopback pair.
        Node& far_node = loopback ? *a : *b;
        uint64_t far = 0;
        if (loopback) {
            far = sid - 1;
        } else {
            auto row = b_remote_stream();
            ASSERT_TRUE(row);
            far = row->stream_id;
        }
        auto reader = far_node.another_brain();
        reader->send("net-stream-subscribe", Json{{"stream_id", far}, {"from_seq", 0}});
        auto got = read_stream(*reader, far, sent, 20000ms);
        // The rest of what made it, then the end: within the bound of the cut-off send.
        if (!got.eof_next_seq) {
            auto rest = read_stream(*reader, far, SIZE_MAX, 3000ms);
            got.bytes += rest.bytes;
            got.eof_next_seq = rest.eof_next_seq;
            got.cut = rest.cut;
        }
        ASSERT_TRUE(got.eof_next_seq) << "the stream ends once its reader has every byte; got " << got.bytes.size();
        EXPECT_TRUE(got.cut) << "its end is marked cut";
        EXPECT_GE(got.bytes.size(), sent) << "every byte of the sends answered net-sent reaches the far brain";
        ASSERT_LE(got.bytes.size(), sent + kPiece);
        EXPECT_TRUE(got.bytes == all.substr(0, got.bytes.size())) << "the far end got a prefix, nothing twice";
        bool listed = false;
        for (auto& r : list_streams(*far_node.brain))
            if (r.stream_id == far) {
                listed = true;
                EXPECT_TRUE(r.finished && r.cut) << "the far row is finished, marked cut";
            }
        EXPECT_TRUE(listed);
    }
}

// A brain that stops reading stalls neither the host nor another brain's stream.
TEST_F(Pair, StalledBrainDoesNotHoldUpOtherSubscribers) {
    HostConfig ca = host_config(subnet);
    ca.op_bound = 20000ms;
    make(ca, host_config(subnet));
    uint64_t conn = dial();
    uint64_t s1 = open(conn), s2 = open(conn);
    ASSERT_EQ(ask(*a->brain, "net-stream-send", send_payload(s1, "a", false, 11), "net-sent").kind, "net-sent");
    ASSERT_EQ(ask(*a->brain, "net-stream-send", send_payload(s2, "b", false, 12), "net-sent").kind, "net-sent");
    auto r1 = b_remote_stream(0), r2 = b_remote_stream(1);
    ASSERT_TRUE(r1 && r2);
    // X subscribes to s1 and never reads; its socket fills while A keeps sending.
    auto x = b->another_brain();
    x->send("net-stream-subscribe", Json{{"stream_id", r1->stream_id}, {"from_seq", 0}});
    auto y = b->another_brain();
    y->send("net-stream-subscribe", Json{{"stream_id", r2->stream_id}, {"from_seq", 0}});
    EXPECT_EQ(read_stream(*y, r2->stream_id, 1).bytes, "b");
    auto flood = a->another_brain();
    // One request: the flooding brain's connection thread then waits in the send, unread.
    flood->send("net-stream-send", send_payload(s1, pattern(6 << 20), false));
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(ask(*a->brain, "net-stream-send", send_payload(s2, "ping", false, 13), "net-sent").kind, "net-sent");
    auto got = read_stream(*y, r2->stream_id, 4, 3000ms);
    EXPECT_EQ(got.bytes, "ping") << "another brain's stream is delivered while X does not read";
    auto st = ask(*b->brain, "net-status", nullptr, "net-status-reply");
    EXPECT_EQ(st.kind, "net-status-reply");
}

// Data the peer sends while no brain subscribes is held, not dropped, and the peer is held
// back (flow control) until a brain takes it: nothing is lost, and the hold stays bounded by
// its chunks and its bytes, however many chunks the peer has waiting when the reader reads.
TEST_F(Pair, UnsubscribedStreamHoldsBackThePeerAndLosesNothing) {
    struct Hold {
        size_t chunks;
        size_t bytes;
    };
    const Hold holds[] = {{8, 4u << 20}, {3, 4u << 20}, {64, 200u << 10}};
    uint64_t op = 61;
    for (const auto& h : holds) {
        SCOPED_TRACE(fmt::format("hold of {} chunks, {} bytes", h.chunks, h.bytes));
        make_patient([&](HostConfig& cb) {
            cb.stream_hold_chunks = h.chunks;
            cb.stream_hold_bytes = h.bytes;
        });
        uint64_t sid = open(dial());
        const std::string big = pattern(5 << 20, static_cast<uint8_t>(op));
        auto sender = send_in_background(sid, big, op++);
        auto row = b_remote_stream();
        ASSERT_TRUE(row);
        // Until its reader waits for room in its ring, or, were there no hold, the peer's bytes
        // have all arrived.
        ASSERT_TRUE(once_it_takes_no_more(*b, [](auto& t, auto& rows) {
            return t.waiting == 1 || (rows.size() == 1 && rows[0].finished);
        })) << "B's reader neither waits for its ring nor ends";
        auto held = b_remote_stream();
        ASSERT_TRUE(held);
        EXPECT_LE(held->next_seq, h.chunks) << "the host took no more chunks than its hold while nobody subscribed";
        EXPECT_EQ(sender.wait_for(0ms), std::future_status::timeout) << "the peer's send waits for a reader";

        auto reader = b->another_brain();
        reader->send("net-stream-subscribe", Json{{"stream_id", row->stream_id}, {"from_seq", 0}});
        auto got = read_stream(*reader, row->stream_id, SIZE_MAX, 30000ms);
        EXPECT_TRUE(got.bytes == big) << "got " << got.bytes.size() << " of " << big.size() << " bytes";
        ASSERT_FALSE(got.seqs.empty());
        EXPECT_EQ(got.seqs.front(), 0u);
        size_t held_bytes = 0;
        for (size_t k = 0; k < got.seqs.size(); ++k) {
            if (got.seqs[k] < held->next_seq) held_bytes += got.sizes[k];
            EXPECT_LE(got.sizes[k], STREAM_CHUNK) << "chunk " << got.seqs[k];
        }
        // The last read may pass the hold's bytes by a chunk, no more.
        EXPECT_LT(held_bytes, h.bytes + STREAM_CHUNK) << "bytes held while nobody subscribed";
        EXPECT_EQ(sender.get().kind, "net-sent");
    }
}

// Streams nobody reads at B: what B's host holds for its brains stays within its host-wide
// budget, whatever each stream's own hold allows, also when a stream has more waiting than the
// whole budget; the rest waits with the peer (flow control) and reaches the brains, whole,
// once they read.
TEST_F(Pair, HeldDataStaysWithinTheHostWideBudget) {
    constexpr size_t kBudget = 256 << 10, kStreams = 4, kEach = 320 << 10;
    make_patient([](HostConfig& cb) { cb.hold_budget = kBudget; });
    uint64_t conn = dial();
    std::vector<std::string> data;
    for (size_t i = 0; i < kStreams; ++i) {
        data.push_back(pattern(kEach, 10 + i));
        auto sent = ask(*a->brain, "net-stream-send", send_payload(open(conn), data.back(), true, 800 + i), "net-sent");
        ASSERT_EQ(sent.kind, "net-sent") << "the peer's endpoint takes it all: " << sent.payload.dump();
    }
    // Until B's readers have taken all they may: each waits for room, or its stream ended
    // (which all do when the budget holds nothing back).
    auto listed = once_it_takes_no_more(
        *b, [](auto& t, auto& rows) { return rows.size() == kStreams && every_reader_waits(t, rows); });
    ASSERT_TRUE(listed) << "B's readers neither wait nor end";
    std::vector<msg::NetStreamInfo> rows = *listed;
    ASSERT_EQ(rows.size(), kStreams);
    std::sort(rows.begin(), rows.end(), [](auto& x, auto& y) { return x.stream_id < y.stream_id; });
    std::vector<std::unique_ptr<Brain>> readers;
    for (auto& r : rows) {
        readers.push_back(b->another_brain());
        readers.back()->send("net-stream-subscribe", Json{{"stream_id", r.stream_id}, {"from_seq", 0}});
    }
    // Every brain reads at once: the budget is shared, so a brain that does not read yet keeps
    // what is held for it, and the others' streams wait on that.
    std::vector<std::future<Received>> reads;
    for (size_t i = 0; i < kStreams; ++i)
        reads.push_back(std::async(std::launch::async, [&, i] {
            return read_stream(*readers[i], rows[i].stream_id, SIZE_MAX, 30000ms);
        }));
    size_t held = 0;
    for (size_t i = 0; i < kStreams; ++i) {
        auto got = reads[i].get();
        for (size_t k = 0; k < got.seqs.size(); ++k)
            if (got.seqs[k] < rows[i].next_seq) held += got.sizes[k];
        EXPECT_TRUE(got.bytes == data[i]) << "stream " << i << ": got " << got.bytes.size() << " of " << kEach;
        EXPECT_TRUE(got.eof_next_seq) << "stream " << i << " ends";
    }
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, kBudget) << "bytes held for brains before any read, over all streams";
}

// A subscriber whose queue overflows is dropped, told so once its queue has drained, and
// loses nothing: subscribing again from the seq it is told replays the rest.
TEST_F(Pair, OverflowingSubscriberIsEvictedAndCanResume) {
    make_patient([](HostConfig& cb) { cb.subscriber_queue = 2; });
    uint64_t sid = open(dial());
    ASSERT_EQ(ask(*a->brain, "net-stream-send", send_payload(sid, "0", false, 20), "net-sent").kind, "net-sent");
    auto row = b_remote_stream();
    ASSERT_TRUE(row);
    const std::string big = "0" + pattern(3 << 20);
    auto sender = send_in_background(sid, big.substr(1), 21);
    auto x = b->another_brain();
    x->send("net-stream-subscribe", Json{{"stream_id", row->stream_id}, {"from_seq", 0}});
    // X reads nothing meanwhile, for less than the broker's write time-out (10 s), which would
    // cut X off instead.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(bound(1500ms), 5000ms));

    std::map<uint64_t, std::string> chunks;
    std::vector<std::string> notices;
    bool eof = false;
    auto deadline = std::chrono::steady_clock::now() + bound(30000ms);
    while (!eof && std::chrono::steady_clock::now() < deadline) {
        auto e = x->next(100ms);
        if (!e) continue;
        if (e->kind == "net-stream-data")
            chunks[e->payload["seq"].get<uint64_t>()] =
                encoding::base64_decode(e->payload["data_b64"].get<std::string>()).value_or("");
        else if (e->kind == "net-stream-eof")
            eof = true;
        else if (e->kind == "error") {
            notices.push_back(message_of(*e));
            auto at = notices.back().rfind("from seq ");
            ASSERT_NE(at, std::string::npos) << notices.back();
            uint64_t from = std::stoull(notices.back().substr(at + 9));
            x->send("net-stream-subscribe", Json{{"stream_id", row->stream_id}, {"from_seq", from}});
        }
    }
    ASSERT_FALSE(notices.empty()) << "the overflowing subscriber was dropped and told";
    EXPECT_EQ(notices[0].rfind(fmt::format("net stream {} subscription dropped: the subscriber queue is full", row->stream_id), 0), 0u)
        << notices[0];
    std::string got;
    uint64_t expect = 0;
    for (auto& [seq, bytes] : chunks) {
        EXPECT_EQ(seq, expect++) << "no chunk is missing";
        got += bytes;
    }
    EXPECT_TRUE(eof);
    EXPECT_TRUE(got == big) << "got " << got.size() << " of " << big.size() << " bytes";
    EXPECT_EQ(sender.get().kind, "net-sent");
}

// Streams opened one way, each sent a byte and finished, while the peer never writes back and
// so keeps its halves open. The opener may use its whole cap of streams, is told at once when
// it has, and is told what it waits for when the peer's smaller cap leaves it no credit.
TEST_F(Pair, OneWayStreamsReachTheCap) {
    struct Case {
        size_t a_cap, b_cap, opened;
        std::string past;  // the answer to the open after `opened` streams: {0} conn, {1} bound
    };
    const std::vector<Case> cases = {
        {200, 200, 200, "net-stream-open failed: conn {0} has reached its limit of 200 streams"},
        {1024, 3, 3,
         "net-stream-open failed: broker QUIC op exceeded the {1} bound waiting for stream credit: the peer allows "
         "no more open streams on conn {0} \u2014 failing as an ordinary per-peer error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("caps {} and {}", c.a_cap, c.b_cap));
        HostConfig ca = host_config(subnet);
        ca.max_streams_per_conn = c.a_cap;
        ca.op_bound = bound(1000ms);
        HostConfig cb = host_config(subnet);
        cb.max_streams_per_conn = c.b_cap;
        make(ca, cb);
        uint64_t conn = dial();
        for (size_t i = 0; i < c.opened; ++i) {
            auto o = ask(*a->brain, "net-stream-open", Json{{"conn_id", conn}}, "net-stream-opened");
            ASSERT_EQ(o.kind, "net-stream-opened") << "open " << i + 1 << ": " << o.payload.dump();
            auto sent = ask(*a->brain, "net-stream-send",
                            send_payload(o.payload["stream_id"].get<uint64_t>(), "z", true, 700 + i), "net-sent");
            ASSERT_EQ(sent.kind, "net-sent") << sent.payload.dump();
        }
        auto past = ask(*a->brain, "net-stream-open", Json{{"conn_id", conn}, {"op_id", 9}}, "net-stream-opened");
        EXPECT_EQ(message_of(past), fmt::format(fmt::runtime(c.past), conn, text::debug_duration(ca.op_bound)));
        EXPECT_TRUE(eventually([&] { return list_streams(*b->brain).size() == c.opened; }))
            << "the peer registered every stream opened";
    }
}

// Streams of one member that nobody at B reads fill B's hold budget. Another member's
// stream to a brain that reads still arrives whole, and so do B's own loopback stream and
// new streams of the same member, on its connection and on a second one: the budget is
// shared out by connection, and a stream whose brain took all it held may always read on.
TEST_F(Pair, UnreadStreamsOfOneMemberHoldUpNoOtherStream) {
    constexpr size_t kBudget = 1 << 20, kEach = 512 << 10;
    make_patient([](HostConfig& cb) { cb.hold_budget = kBudget; });
    uint64_t conn = dial();
    for (uint64_t i = 0; i < 4; ++i) {
        // Together as much as the budget, no more: what A sends is then all at B's host, and
        // the connection's flow control leaves A room for another stream on it.
        auto sent = ask(*a->brain, "net-stream-send", send_payload(open(conn), pattern(kBudget / 4, i), false, 900 + i),
                        "net-sent");
        ASSERT_EQ(sent.kind, "net-sent") << sent.payload.dump();
    }
    // Until B's readers have taken all they may of A's streams.
    auto rows = once_it_takes_no_more(*b, [](auto& t, auto&) { return budget_full(t, kBudget); });
    ASSERT_TRUE(rows) << "A's streams fill B's budget; it holds " << nethost::held_bytes(*b->host);
    ASSERT_GE(chunks_of(*rows) * STREAM_CHUNK, kBudget - STREAM_CHUNK) << "A's streams fill B's budget";

    // The newest stream at B that `from` opened, once listed.
    auto newest_from = [&](const std::string& from, uint64_t after) {
        std::optional<uint64_t> id;
        eventually([&] {
            for (auto& r : list_streams(*b->brain))
                if (!r.initiated_locally && r.remote_id_hex == from && r.stream_id > after) id = r.stream_id;
            return id.has_value();
        });
        return id;
    };
    // The newest stream id at B before each sender starts: only a stream past it is its own.
    uint64_t before = 0;
    auto newest_at_b = [&] {
        uint64_t m = 0;
        for (auto& r : list_streams(*b->brain)) m = std::max(m, r.stream_id);
        return m;
    };
    struct Sender {
        std::string what;
        std::function<std::optional<uint64_t>(const std::string&)> start;  // sends; B's stream id
    };
    auto c = std::make_unique<Node>(host_config(subnet));
    const std::vector<Sender> senders = {
        {"another member", [&](const std::string& data) -> std::optional<uint64_t> {
             auto d = ask(*c->brain, "net-dial", dial_payload(b->addr()), "net-dialed");
             if (d.kind != "net-dialed") return std::nullopt;
             auto o = ask(*c->brain, "net-stream-open", Json{{"conn_id", conn_of(d)}}, "net-stream-opened");
             if (o.kind != "net-stream-opened") return std::nullopt;
             c->brain->send("net-stream-send", send_payload(o.payload["stream_id"].get<uint64_t>(), data, true));
             return newest_from(c->host->node_id_hex(), before);
         }},
        {"the same member", [&](const std::string& data) -> std::optional<uint64_t> {
             a->brain->send("net-stream-send", send_payload(open(conn), data, true));
             return newest_from(a->host->node_id_hex(), before);
         }},
        {"the same member on a second connection", [&](const std::string& data) -> std::optional<uint64_t> {
             auto d = ask(*a->brain, "net-dial", dial_payload(b->addr()), "net-dialed");
             if (d.kind != "net-dialed" || conn_of(d) == conn) return std::nullopt;
             a->brain->send("net-stream-send", send_payload(open(conn_of(d)), data, true));
             return newest_from(a->host->node_id_hex(), before);
         }},
    };
    for (const auto& sd : senders) {
        SCOPED_TRACE(sd.what);
        const std::string data = pattern(kEach, 40);
        before = newest_at_b();
        auto id = sd.start(data);
        ASSERT_TRUE(id) << "the stream is listed at B";
        auto reader = b->another_brain();
        reader->send("net-stream-subscribe", Json{{"stream_id", *id}, {"from_seq", 0}});
        auto got = read_stream(*reader, *id, SIZE_MAX, 20000ms);
        EXPECT_TRUE(got.bytes == data) << "got " << got.bytes.size() << " of " << data.size() << " bytes";
        EXPECT_TRUE(got.eof_next_seq);
    }

    // B's own loopback stream: the far end's reader drains the pipe while the send runs.
    auto l = ask(*b->brain, "net-dial-loopback", nullptr, "net-dialed");
    ASSERT_EQ(l.kind, "net-dialed");
    auto o = ask(*b->brain, "net-stream-open", Json{{"conn_id", conn_of(l)}}, "net-stream-opened");
    ASSERT_EQ(o.kind, "net-stream-opened");
    const uint64_t near = o.payload["stream_id"].get<uint64_t>();
    uint64_t far = 0;
    for (auto& r : list_streams(*b->brain))
        if (r.conn_id == conn_of(l) && !r.initiated_locally) far = r.stream_id;
    auto reader = b->another_brain();
    reader->send("net-stream-subscribe", Json{{"stream_id", far}, {"from_seq", 0}});
    const std::string data = pattern(kEach, 41);
    auto sent = ask(*b->brain, "net-stream-send", send_payload(near, data, true, 950), "net-sent");
    EXPECT_EQ(sent.kind, "net-sent") << "loopback: " << sent.payload.dump();
    auto got = read_stream(*reader, far, SIZE_MAX, 20000ms);
    EXPECT_TRUE(got.bytes == data) << "loopback: got " << got.bytes.size() << " of " << data.size() << " bytes";
}

// A connection closes while its streams hold data nobody has read, their readers waiting for
// room in their rings or in the host's budget: every stream ends finished, marked cut (the
// sender never finished them), and a brain that subscribes then gets what was held, whole, and
// the end. Once it has, the host holds nothing of its budget.
TEST_F(Pair, ClosedConnectionsStreamsEndWithWhatTheyHold) {
    make_patient([](HostConfig& cb) {
        cb.hold_budget = 512 << 10;
        cb.stream_hold_chunks = 4;
    });
    auto gone = start_host(host_config(subnet));
    auto d = gone->dial(b->addr());
    ASSERT_TRUE(d.ok()) << d.error().message;
    std::vector<std::string> data = {"ten bytes!"};
    // Each small enough that its first bytes reach B within the connection's first window,
    // so that every stream is there before the connection closes.
    for (uint64_t i = 0; i < 4; ++i) data.push_back(pattern(256 << 10, 60 + i));
    for (const auto& bytes : data) {
        auto sid = gone->stream_open(d->conn_id);
        ASSERT_TRUE(sid.ok()) << sid.error().message;
        ASSERT_TRUE(gone->stream_send(*sid, bytes, false).ok());
    }
    // Until the four large streams' readers each wait, for room in its ring or in the budget.
    ASSERT_TRUE(once_it_takes_no_more(*b, [](auto& t, auto&) { return t.waiting >= 4; }))
        << "B's readers wait for room; " << nethost::taking(*b->host).waiting << " do";
    gone.reset();
    std::vector<msg::NetStreamInfo> rows;
    EXPECT_TRUE(eventually([&] {
        rows = list_streams(*b->brain);
        return rows.size() == data.size() &&
               std::all_of(rows.begin(), rows.end(), [](auto& r) { return r.finished; });
    })) << "every stream of the closed connection ends";
    ASSERT_EQ(rows.size(), data.size());
    std::sort(rows.begin(), rows.end(), [](auto& x, auto& y) { return x.stream_id < y.stream_id; });
    for (size_t i = 0; i < rows.size(); ++i) {
        auto reader = b->another_brain();
        reader->send("net-stream-subscribe", Json{{"stream_id", rows[i].stream_id}, {"from_seq", 0}});
        auto got = read_stream(*reader, rows[i].stream_id);
        ASSERT_TRUE(got.eof_next_seq) << "stream " << i << " ends after what it held";
        EXPECT_TRUE(got.cut && rows[i].cut) << "stream " << i << " of the lost connection ends marked cut";
        EXPECT_EQ(*got.eof_next_seq, rows[i].next_seq);
        EXPECT_EQ(got.seqs.size(), rows[i].next_seq) << "stream " << i << " keeps every chunk it held";
        // Streams are listed in the order their first bytes arrived, not the order of opening.
        EXPECT_TRUE(std::any_of(data.begin(), data.end(), [&](auto& d) { return d.compare(0, got.bytes.size(), got.bytes) == 0; }))
            << "stream " << i << " holds the start of what was sent on it";
    }
    EXPECT_TRUE(eventually([&] { return nethost::held_bytes(*b->host) == 0; }))
        << "the host still holds " << nethost::held_bytes(*b->host) << " bytes of its budget";
}

// Streams of a connection, each finished and answered "net-sent", that no brain has read when
// the connection closes: none is forgotten, however many (they still count against the cap of
// streams open at once), and each reads back whole, ended by its sender's finish. Then the
// host holds nothing of its budget.
TEST(NetHostStreams, UnreadStreamsOfAClosedConnectionAreNeverForgotten) {
    auto subnet = member_of("home");
    for (size_t n : {size_t(300), size_t(1000)}) {
        SCOPED_TRACE(fmt::format("{} streams", n));
        Node b(host_config(subnet));
        auto gone = start_host(host_config(subnet));
        ASSERT_TRUE(b.host && gone);
        auto d = gone->dial(b.addr());
        ASSERT_TRUE(d.ok()) << d.error().message;
        std::set<std::string> unread;
        for (size_t i = 0; i < n; ++i) {
            const std::string data = fmt::format("stream {}:", i) + pattern(8 << 10, i);
            unread.insert(data);
            auto sid = gone->stream_open(d->conn_id);
            ASSERT_TRUE(sid.ok()) << "stream " << i << ": " << sid.error().message;
            auto sent = gone->stream_send(*sid, data, true);
            ASSERT_TRUE(sent.ok()) << "stream " << i << ": " << sent.error().message;
        }
        std::vector<msg::NetStreamInfo> rows;
        auto all_there = [&] {
            rows = b.host->streams();
            return rows.size() == n && std::all_of(rows.begin(), rows.end(), [](auto& r) { return r.finished; });
        };
        ASSERT_TRUE(eventually(all_there, 30000ms)) << rows.size() << " of " << n << " streams arrived whole";
        gone.reset();
        ASSERT_TRUE(eventually([&] { return b.host->conn_count() == 0; })) << "the connection closes";
        ASSERT_TRUE(all_there()) << "after the close " << rows.size() << " of " << n << " streams are listed";
        auto reader = b.another_brain();
        for (const auto& row : rows) {
            reader->send("net-stream-subscribe", Json{{"stream_id", row.stream_id}, {"from_seq", 0}});
            auto got = read_stream(*reader, row.stream_id);
            ASSERT_TRUE(got.eof_next_seq) << "stream " << row.stream_id << " ends"
                                          << (got.errors.empty() ? "" : ": " + got.errors.front());
            EXPECT_FALSE(got.cut || row.cut) << "stream " << row.stream_id << " ended by its sender's finish";
            EXPECT_EQ(unread.erase(got.bytes), 1u) << "stream " << row.stream_id << " reads back whole: "
                                                   << got.bytes.size() << " bytes";
        }
        EXPECT_TRUE(unread.empty()) << unread.size() << " streams were not read back";
        EXPECT_TRUE(eventually([&] { return nethost::held_bytes(*b.host) == 0; }))
            << "the host still holds " << nethost::held_bytes(*b.host) << " bytes of its budget";
    }
}

// Both hosts open streams on one connection at once, each up to its cap: the two directions
// are counted apart, so every stream answered "net-sent" is listed at the other side.
TEST_F(Pair, StreamsOpenedFromBothSidesAreAllListed) {
    constexpr size_t kCap = 8, kFromB = 3;
    HostConfig ca = host_config(subnet), cb = host_config(subnet);
    ca.max_streams_per_conn = cb.max_streams_per_conn = kCap;
    make(ca, cb);
    b->brain->send("net-presence-subscribe", Json{{"from_seq", 0}});
    uint64_t conn = dial();
    std::vector<msg::NetPresenceEvent> seen;
    presence_until(*b->brain, seen, [](auto& s) { return count_kind(s, "connected") >= 1; });
    ASSERT_EQ(count_kind(seen, "connected"), 1u);
    // B's opens reach A only with their first bytes: meanwhile A opens its whole cap.
    std::vector<uint64_t> from_b;
    for (size_t i = 0; i < kFromB; ++i) {
        auto o = ask(*b->brain, "net-stream-open", Json{{"conn_id", seen[0].conn_id}}, "net-stream-opened");
        ASSERT_EQ(o.kind, "net-stream-opened") << o.payload.dump();
        from_b.push_back(o.payload["stream_id"].get<uint64_t>());
    }
    for (size_t i = 0; i < kCap; ++i) {
        auto sent = ask(*a->brain, "net-stream-send", send_payload(open(conn), fmt::format("a{}", i), true, 300 + i),
                        "net-sent");
        ASSERT_EQ(sent.kind, "net-sent") << sent.payload.dump();
    }
    for (size_t i = 0; i < kFromB; ++i) {
        auto sent = ask(*b->brain, "net-stream-send", send_payload(from_b[i], fmt::format("b{}", i), true, 400 + i),
                        "net-sent");
        ASSERT_EQ(sent.kind, "net-sent") << sent.payload.dump();
    }
    struct Side {
        Node* node;
        size_t want;
        char tag;  // of the peer's bytes
        const char* name;
    };
    for (const auto& side : {Side{b.get(), kCap, 'a', "B"}, Side{a.get(), kFromB, 'b', "A"}}) {
        std::vector<msg::NetStreamInfo> remote;
        eventually([&] {
            remote.clear();
            for (auto& r : list_streams(*side.node->brain))
                if (!r.initiated_locally && r.finished) remote.push_back(r);
            return remote.size() == side.want;
        });
        EXPECT_EQ(remote.size(), side.want) << "streams the peer opened, listed at " << side.name;
        std::sort(remote.begin(), remote.end(), [](auto& x, auto& y) { return x.stream_id < y.stream_id; });
        auto reader = side.node->another_brain();
        for (size_t i = 0; i < remote.size(); ++i) {
            reader->send("net-stream-subscribe", Json{{"stream_id", remote[i].stream_id}, {"from_seq", 0}});
            EXPECT_EQ(read_stream(*reader, remote[i].stream_id).bytes, fmt::format("{}{}", side.tag, i));
        }
    }
}

// The cap bounds the streams open at once, not those of a connection's life, and a brain
// connection follows any number of streams over its life: streams opened one after another,
// each read by the same brain connection and finished both ways once its bytes were read, go
// on for ever; the rows kept of them stay bounded, and the hosts end up holding nothing.
TEST_F(Pair, TenThousandStreamsOneAfterAnotherToOneReadingBrain) {
    constexpr size_t kStreams = 10000, kBatch = 100;  // opened a batch at a time, to keep it quick
    make(host_config(subnet), host_config(subnet));
    auto d = a->host->dial(b->addr());
    ASSERT_TRUE(d.ok()) << d.error().message;
    auto reader = b->another_brain();
    uint64_t last = 0;
    for (size_t first = 0; first < kStreams; first += kBatch) {
        std::set<std::string> batch;
        for (size_t i = first; i < first + kBatch; ++i) {
            auto sid = a->host->stream_open(d->conn_id);
            ASSERT_TRUE(sid.ok()) << "stream " << i + 1 << ": " << sid.error().message;
            const std::string data = fmt::format("stream {}:", i) + pattern(64 + i % 64, i);
            batch.insert(data);
            auto sent = a->host->stream_send(*sid, data, true);
            ASSERT_TRUE(sent.ok()) << "stream " << i + 1 << ": " << sent.error().message;
        }
        std::vector<uint64_t> ids;
        auto deadline = std::chrono::steady_clock::now() + bound(10000ms);
        while (ids.size() < kBatch && std::chrono::steady_clock::now() < deadline) {
            ids.clear();
            for (auto& r : b->host->streams())
                if (!r.initiated_locally && r.stream_id > last && r.finished) ids.push_back(r.stream_id);
            if (ids.size() < kBatch) std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(ids.size(), kBatch) << "streams " << first + 1 << " on are listed finished at B";
        std::sort(ids.begin(), ids.end());
        last = ids.back();
        for (uint64_t id : ids) {
            reader->send("net-stream-subscribe", Json{{"stream_id", id}, {"from_seq", 0}});
            auto got = read_stream(*reader, id);
            ASSERT_TRUE(got.eof_next_seq && batch.erase(got.bytes) == 1)
                << "stream " << id << " of the batch from " << first + 1 << ": got " << got.bytes.size() << " bytes"
                << (got.errors.empty() ? "" : ": " + got.errors.front());
            auto back = b->host->stream_send(id, "", true);
            ASSERT_TRUE(back.ok()) << back.error().message;
        }
    }
    HostConfig dflt;
    // The peer's finish of the last streams may still be on its way: until it lands, those
    // streams are open, not kept rows.
    EXPECT_TRUE(eventually([&] { return a->host->streams().size() <= dflt.max_closed_streams + 2; }))
        << "rows kept at the opener: " << a->host->streams().size();
    EXPECT_TRUE(eventually([&] { return b->host->streams().size() <= dflt.max_closed_streams + 1; }))
        << "rows kept at the peer: " << b->host->streams().size();
    EXPECT_TRUE(eventually([&] { return nethost::held_bytes(*a->host) == 0 && nethost::held_bytes(*b->host) == 0; }))
        << "held at the opener " << nethost::held_bytes(*a->host) << ", at the peer " << nethost::held_bytes(*b->host);
}

TEST(NetHostLimits, OpMapsForgetTheOldestPastTheirCap) {
    HostConfig c = host_config(nullptr);
    c.max_op_ids = 2;
    auto h = start_host(c);
    ASSERT_TRUE(h);
    for (uint64_t op = 1; op <= 3; ++op) {
        h->record_dial_op(op, op * 10);
        h->record_stream_op(op, op * 100);
    }
    EXPECT_FALSE(h->dial_op_conn(1));
    EXPECT_FALSE(h->stream_op_stream(1));
    EXPECT_EQ(h->dial_op_conn(3), 30u);
    EXPECT_EQ(h->stream_op_stream(2), 200u);
}

TEST_F(Pair, FinishedStreamsOfClosedConnectionsAreReaped) {
    HostConfig ca = host_config(subnet);
    ca.max_closed_streams = 1;
    make(ca, host_config(subnet));
    auto gone = start_host(host_config(subnet));
    auto d = ask(*a->brain, "net-dial", dial_payload(gone->addr_json()), "net-dialed");
    ASSERT_EQ(d.kind, "net-dialed");
    for (int i = 0; i < 3; ++i) open(conn_of(d));
    EXPECT_EQ(list_streams(*a->brain).size(), 3u);
    gone.reset();
    EXPECT_TRUE(eventually([&] { return list_streams(*a->brain).size() == 1; }))
        << "only the newest finished stream of the closed connection stays listed";
}

// Incoming connections that do not prove membership: refused without material, cut off at
// the bound while proving, and only so many at once.
TEST(NetHostAccept, UnprovenIncomingConnectionsAreBoundedAndCapped) {
    endpoint_test::Runtime rt;
    auto raw = endpoint_test::bind_endpoint();
    // Connects without ever proving anything; true once the host has closed the connection
    // (or refused it during the handshake) within `within`, stretched as every wait is unless
    // `stretch` is false: a window in which nothing may happen shows no more for being longer.
    auto closed_by_host = [&](const Json& addr, std::chrono::milliseconds within, bool stretch = true) {
        within = stretch ? bound(within) : within;
        return std::async(std::launch::async, [&rt, &raw, addr, within] {
            auto a = endpoint::addr_from_json(addr);
            if (!a.ok()) return false;
            auto conn = rt.run(endpoint_test::opt(endpoint::connect_net(raw, *a)), 5000ms, "connect");
            if (!conn) return false;
            if (!(*conn)->ok()) return true;
            auto c = (*conn)->value();
            auto closed = rt.run(endpoint_test::opt([](endpoint::Connection c, std::chrono::milliseconds w)
                                                        -> asio::awaitable<bool> {
                                     asio::steady_timer t(co_await asio::this_coro::executor, w);
                                     auto r = co_await (c.closed() || t.async_wait(asio::use_awaitable));
                                     co_return r.index() == 0;
                                 }(c, within)),
                                 within + 5000ms, "closed");
            return closed && **closed;
        });
    };
    {
        auto no_material = start_host(host_config(nullptr));
        EXPECT_TRUE(closed_by_host(no_material->addr_json(), 5000ms).get())
            << "a host without subnet material closes incoming connections";
    }
    {
        HostConfig c = host_config(member_of("home"));
        c.op_bound = 800ms;
        auto host = start_host(c);
        EXPECT_TRUE(closed_by_host(host->addr_json(), 10000ms).get())
            << "a connection that never proves membership is closed at the bound";
        EXPECT_EQ(host->conn_count(), 0u);
    }
    HostConfig c = host_config(member_of("home"));
    // Longer than the first connection is watched for, however far the waits are stretched.
    c.op_bound = bound(8000ms) + 60000ms;
    c.max_unproven_conns = 1;
    auto host = start_host(c);
    // The first must be held before the second comes, and still be held when it does.
    auto first = closed_by_host(host->addr_json(), 8000ms);
    std::this_thread::sleep_for(bound(1500ms));
    auto second = closed_by_host(host->addr_json(), 5000ms, false);
    EXPECT_TRUE(first.get()) << "at the cap the oldest unproven connection gives way to the new one";
    EXPECT_FALSE(second.get()) << "the new one is still proving";
}

// Connections that never prove membership, from one source address or spread over four,
// cannot shut members out: at a source's share or at the cap the oldest unproven connection
// gives way to the new one, and a member proves at once.
TEST(NetHostAccept, SilentStrangersCannotShutMembersOut) {
    endpoint_test::Runtime rt;
    for (int sources : {1, 4}) {
        SCOPED_TRACE(std::to_string(sources) + " stranger source(s)");
        auto subnet = member_of("home");
        HostConfig c = host_config(subnet);
        // The strangers' connections are held for longer than the test, however far its
        // waits are stretched: only giving way can let a member in.
        c.op_bound = bound(20000ms) + 60000ms;
        auto host = start_host(c);
        ASSERT_TRUE(host);
        auto to = endpoint::addr_from_json(host->addr_json());
        ASSERT_TRUE(to.ok());
        std::vector<endpoint::Endpoint> strangers;
        for (int i = 0; i < sources; ++i) {
            auto e = endpoint::Endpoint::bind("127.0.0." + std::to_string(2 + i) + ":0",
                                             identity::IdentitySecretKey::generate());
            ASSERT_TRUE(e.ok()) << e.error().to_string();
            strangers.push_back(*e);
        }
        // Forty connections that stay silent, held open by the strangers (the host may close
        // some of them at once).
        std::vector<endpoint::Connection> silent;
        for (int i = 0; i < 40; ++i) {
            auto conn = rt.run(endpoint_test::opt(endpoint::connect_net(strangers[i % sources], *to)), 5000ms,
                               "stranger connect");
            if (conn && (*conn)->ok()) silent.push_back((*conn)->value());
        }
        std::this_thread::sleep_for(200ms);  // the host has taken them all in
        // Members at their own addresses and at a stranger's.
        std::vector<std::shared_ptr<nethost::NetHost>> members;
        for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.0.0.6", "127.0.0.7"}) {
            HostConfig mc = host_config(subnet);
            mc.bind = std::string(ip) + ":0";
            members.push_back(start_host(mc));
            ASSERT_TRUE(members.back());
        }
        int admitted = 0;
        std::string refusals;
        for (int i = 0; i < 20; ++i) {
            auto d = members[i % members.size()]->dial(host->addr_json());
            if (d.ok())
                admitted++;
            else
                refusals += "\n  " + std::to_string(i) + ": " + d.error().message;
        }
        EXPECT_EQ(admitted, 20) << "member dials refused:" << refusals;
    }
}

// ---- a peer in another process ----

constexpr const char* kChildEnv = "ORVO_NETHOST_TEST_CHILD";

// Runs only as the child of PeerInAnotherProcessEndedByPid: a broker with a host, its address
// on standard output, then serving until it is killed.
TEST(NetHostChild, DISABLED_ServeUntilKilled) {
    if (!env::get(kChildEnv).ok()) GTEST_SKIP();
    Node n(host_config(member_of("home")));
    std::printf("ADDR %s\n", n.addr().dump().c_str());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(1s);
}

TEST(NetHostProcess, PeerInAnotherProcessEndedByPid) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args{self, "--gtest_also_run_disabled_tests",
                                  "--gtest_filter=NetHostChild.DISABLED_ServeUntilKilled"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    env::set(kChildEnv, "1");
    pid_t pid = 0;
    int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ);
    ::unsetenv(kChildEnv);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ASSERT_EQ(rc, 0);
    struct Reap {
        pid_t pid;
        int fd;
        bool done = false;
        void now() {
            if (done) return;
            done = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ~Reap() {
            now();
            ::close(fd);
        }
    } reap{pid, out[0]};

    std::string text;
    auto deadline = std::chrono::steady_clock::now() + bound(20000ms);
    while (text.find('\n', text.find("ADDR ")) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        auto n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    auto at = text.find("ADDR ");
    ASSERT_NE(at, std::string::npos) << "the child printed no address: " << text;
    Json addr = Json::parse(text.substr(at + 5, text.find('\n', at) - at - 5));

    HostConfig c = host_config(member_of("home"));
    c.idle_timeout = 1500ms;
    c.keep_alive = 300ms;
    Node a(c);
    auto watcher = a.another_brain();
    watcher->send("net-presence-subscribe", Json{{"from_seq", 0}});
    auto d = ask(*a.brain, "net-dial", dial_payload(addr, 1), "net-dialed");
    ASSERT_EQ(d.kind, "net-dialed") << d.payload.dump();
    std::vector<msg::NetPresenceEvent> seen;
    presence_until(*watcher, seen, [](auto& s) { return count_kind(s, "connected") >= 1; });
    ASSERT_EQ(count_kind(seen, "connected"), 1u);

    reap.now();
    presence_until(*watcher, seen, [](auto& s) { return count_kind(s, "disconnected") >= 1; });
    EXPECT_EQ(count_kind(seen, "disconnected"), 1u) << "the killed peer is seen gone";
    EXPECT_EQ(a.host->conn_count(), 0u);
}

// ---- a mesh ----

// Six hosts of one subnet dial one another; one of them holds a newer seed. Every presence log
// ends with the other five connected, and the newer seed reaches every member.
TEST(NetHostMesh, SixHostsConvergeAndCatchUpToTheNewestSeed) {
    constexpr size_t N = 6;
    const std::string old_seed(20, '\x44'), new_seed(20, '\x55');
    std::vector<std::shared_ptr<MemSubnets>> subnets;
    std::vector<std::unique_ptr<Node>> nodes;
    for (size_t i = 0; i < N; ++i) {
        auto s = std::make_shared<MemSubnets>();
        if (i == 3)
            s->add("mesh", new_seed, 2, std::make_pair(old_seed, uint64_t(1)));
        else
            s->add("mesh", old_seed, 1);
        subnets.push_back(s);
        nodes.push_back(std::make_unique<Node>(host_config(s)));
        nodes.back()->brain->send("net-presence-subscribe", Json{{"from_seq", 0}});
    }
    std::vector<std::thread> dialers;
    std::atomic<int> failures{0};
    for (size_t i = 0; i < N; ++i)
        dialers.emplace_back([&, i] {
            auto br = nodes[i]->another_brain();
            for (size_t j = i + 1; j < N; ++j) {
                auto d = ask(*br, "net-dial", dial_payload(nodes[j]->addr(), 1000 + j), "net-dialed");
                if (d.kind != "net-dialed") {
                    ADD_FAILURE() << "dial " << i << "->" << j << ": " << d.payload.dump();
                    failures++;
                }
            }
        });
    for (auto& t : dialers) t.join();
    ASSERT_EQ(failures.load(), 0);
    for (size_t i = 0; i < N; ++i) {
        SCOPED_TRACE(fmt::format("host {}", i));
        std::vector<msg::NetPresenceEvent> seen;
        presence_until(*nodes[i]->brain, seen, [&](auto& s) { return count_kind(s, "connected") >= N - 1; });
        std::set<std::string> peers;
        for (auto& e : seen)
            if (e.kind == "connected") peers.insert(e.remote_id_hex);
        EXPECT_EQ(peers.size(), N - 1) << "every other host is connected once";
        EXPECT_EQ(peers.count(nodes[i]->host->node_id_hex()), 0u);
        EXPECT_EQ(nodes[i]->host->conn_count(), N - 1);
        EXPECT_EQ(subnets[i]->epoch_of("mesh"), 2u) << "the newer seed reached this member";
    }
}

// ---- joining, then meeting the subnet ----

// A brain joins a subnet through broker A, whose host reads its subnets from A's own store;
// B holds that subnet's seed (it stands for the seed holder's machine). A's dial to B is
// refused before the join and proves membership after it, with no restart in between.
TEST(NetHostJoin, JoinedSubnetIsProvenAtTheNextDial) {
    env::set("ORVO_NTP_SERVER", "off");  // the join's clock asks no public time server
    test_home();
    const auto paths = pairhost::StorePaths::from_env();
    struct Clean {
        pairhost::StorePaths p;
        void now() const {
            for (const auto& f : {p.subnet, p.roster, p.peer_addrs}) std::filesystem::remove(f);
        }
        ~Clean() { now(); }
    } clean{paths};
    clean.now();

    seed_holder::Knobs k;
    k.epoch = 3;
    seed_holder::SeedHolder holder(k);
    const std::string seed(k.seed.begin(), k.seed.end());
    Node b(host_config(member_of("lab", seed, k.epoch)));
    HostConfig ca = host_config(nullptr);
    nethost::use_store(ca);
    Node a(ca);
    auto watcher = a.another_brain();
    watcher->send("net-presence-subscribe", Json{{"from_seq", 0}});

    auto before = ask(*a.brain, "net-dial", dial_payload(b.addr()), "net-dialed");
    ASSERT_EQ(before.kind, "error") << before.payload.dump();
    EXPECT_EQ(message_of(before), "seed-proof failed: peer is not a subnet member");
    EXPECT_EQ(a.host->conn_count(), 0u);

    Json join{{"subnet", "lab"}, {"code", k.code}, {"responder_addr", endpoint::addr_to_json(holder.addr())}};
    auto joined = ask(*a.brain, "pair-join", join, "pair-joined", 60000ms);
    ASSERT_EQ(joined.kind, "pair-joined") << joined.payload.dump();
    EXPECT_EQ(joined.payload.dump(), R"({"ok":true,"detail":"joined subnet 'lab'"})");
    auto store = subnet::SubnetStore::load();
    ASSERT_EQ(store.subnets.size(), 1u) << "A's store holds the joined subnet";
    EXPECT_EQ(store.subnets[0].name, "lab");
    EXPECT_EQ(store.subnets[0].seed_hex, encoding::hex_encode(seed));
    EXPECT_EQ(store.subnets[0].epoch, k.epoch);

    auto after = ask(*a.brain, "net-dial", dial_payload(b.addr()), "net-dialed");
    ASSERT_EQ(after.kind, "net-dialed") << after.payload.dump();
    EXPECT_EQ(after.payload["remote_id_hex"], b.host->node_id_hex());
    std::vector<msg::NetPresenceEvent> seen;
    presence_until(*watcher, seen, [](auto& s) { return count_kind(s, "connected") >= 1; });
    ASSERT_EQ(count_kind(seen, "connected"), 1u) << "only the dial after the join connected";
    EXPECT_EQ(seen[0].remote_id_hex, b.host->node_id_hex());
    EXPECT_TRUE(eventually([&] { return b.host->conn_count() == 1; })) << "B registered A as proven";
}

}  // namespace

namespace {

// Threads the host cannot start: making the host fails with the reason, and so does a
// subscription whose forwarder cannot start; the host goes on and a later one is served.
TEST(NetHostThreads, ThreadsThatCannotStartAreErrors) {
    auto subnet = member_of("home");
    for (const char* t : {"endpoint", "network host"}) {
        SCOPED_TRACE(t);
        threads::fail_next_starts(t, 1);
        auto h = nethost::make_host(host_config(subnet));
        threads::fail_next_starts(t, 0);
        ASSERT_FALSE(h.ok());
        EXPECT_NE(h.error().find(fmt::format("cannot start the {} thread: Resource temporarily unavailable", t)),
                  std::string::npos)
            << h.error();
    }
    Node n(host_config(subnet));
    threads::fail_next_starts("subscriber forwarder", 1);
    auto refused = ask(*n.brain, "net-presence-subscribe", Json{{"from_seq", 0}}, "none");
    threads::fail_next_starts("subscriber forwarder", 0);
    EXPECT_EQ(message_of(refused),
              "cannot start the subscriber forwarder thread: Resource temporarily unavailable (os error 11)");
    // Nothing was subscribed: the presence subscription after it is the first, and is served.
    n.brain->send("net-presence-subscribe", Json{{"from_seq", 0}});
    Node dialer(host_config(subnet));
    auto d = ask(*dialer.brain, "net-dial", dial_payload(n.addr()), "net-dialed");
    ASSERT_EQ(d.kind, "net-dialed") << d.payload.dump();
    auto ev = n.brain->wait_kind("net-presence-event", 20000ms);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->payload["kind"], "connected");
}

}  // namespace
