// Streams: bulk data arrives intact and in order, stream credit renews as streams close (or
// as the application grants it, under a label that asks for that),
// a reader that does not read holds the writer back, reads end as the stream does, and
// connection credit goes back once per byte, whatever becomes of the stream.
#include "endpoint/endpoint.hpp"

#include <functional>
#include <vector>

#include "support/endpoint_support.hpp"

namespace {

using namespace endpoint_test;
using endpoint::Connection;
using endpoint::Endpoint;
using endpoint::StreamError;

// Two endpoints and one connection between them (through `relay` when asked); the
// acceptor's side is `server`.
struct Linked {
    explicit Linked(endpoint::Options o = {}, bool relayed = false) : a(bind_endpoint(o)), b(bind_endpoint(o)) {
        a.listen(kAlpn);
        if (relayed) relay.emplace(port_of(a), 0, 0);
        auto pair = rt.run(link(a, b, relayed ? via(a, relay->port()) : a.addr()), 5000ms, "link");
        if (!pair || !*pair) {
            ADD_FAILURE() << "no connection";
            std::abort();
        }
        client.emplace((*pair)->first);
        server.emplace((*pair)->second);
    }
    Runtime rt;
    Endpoint a, b;
    std::optional<Relay> relay;
    std::optional<Connection> client, server;
};

// Windows that stay at their initial size, so a peer's allowance can be checked against them.
endpoint::Options fixed_windows(uint64_t stream_window, uint64_t conn_window) {
    endpoint::Options o;
    o.stream_window = o.max_stream_window = stream_window;
    o.conn_window = o.max_conn_window = conn_window;
    return o;
}

// Sends `n` bytes on a new stream that the server reads to its end: every byte is consumed,
// so the server's credit is as high as it will go.
asio::awaitable<std::string> drain_through(Linked& l, size_t n) {
    auto p = co_await l.client->open_bi();
    if (!p.ok()) co_return "open: " + p.error().to_string();
    auto [tx, rx] = std::move(p).value();
    auto reader = [&]() -> asio::awaitable<std::string> {
        auto in = co_await l.server->accept_bi();
        if (!in.ok()) co_return "accept: " + in.error().to_string();
        auto all = co_await read_all(in.value().second);
        co_return all.ok() && all.value().size() == n ? std::string() : std::string("short read");
    };
    auto [sent, got] = co_await (send_all(tx, pattern(n)) && reader());
    co_return sent.empty() ? got : sent;
}

// After a transfer the server reads in full: "ok" when the dialer may send no more than
// `window` (what the server grants beyond the bytes it consumed), else what it may send.
asio::awaitable<std::string> allowance_within(Linked& l, uint64_t window) {
    if (auto e = co_await drain_through(l, 256 * 1024); !e.empty()) co_return e;
    co_await sleep_for(100ms);
    auto st = co_await l.client->stats();
    if (st.send_allowance > window)
        co_return "allowance " + std::to_string(st.send_allowance) + " above the window";
    co_return "ok";
}

// Both packet sizings of a loopback path: large datagrams from the first packet, or the sizing
// of any other path, where path size discovery raises the packets above 1200 bytes.
class EndpointStreamSizing : public ::testing::TestWithParam<bool> {};

TEST_P(EndpointStreamSizing, EchoesEightMebibytesIntact) {
    endpoint::Options o;
    o.large_loopback_datagrams = GetParam();
    Linked l(o);
    asio::co_spawn(l.rt.ioc(), echo_conn(*l.server), asio::detached);
    const std::string data = pattern(8 << 20);
    auto out = l.rt.run(
        [&]() -> asio::awaitable<std::string> {
            auto p = co_await l.client->open_bi();
            if (!p.ok()) co_return "open: " + p.error().to_string();
            auto [tx, rx] = std::move(p).value();
            auto r = co_await round_trip(tx, rx, data);
            auto st = co_await l.client->stats();
            const size_t least = GetParam() ? 1500 : 1200;
            if (st.max_datagram <= least) r += ", datagrams of " + std::to_string(st.max_datagram) + " bytes";
            co_return r;
        }(),
        60000ms, "8 MiB echo");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "intact");
}

INSTANTIATE_TEST_SUITE_P(Loopback, EndpointStreamSizing, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "LargeDatagrams" : "DiscoveredSize"; });

TEST(EndpointStream, StreamCreditRenewsAsStreamsClose) {
    endpoint::Options o;
    o.max_streams = 3;
    Linked l(o);
    asio::co_spawn(l.rt.ioc(), echo_conn(*l.server), asio::detached);
    auto out = l.rt.run(
        [&]() -> asio::awaitable<int> {
            int done = 0;
            for (int i = 0; i < 40; ++i) {
                auto p = co_await l.client->open_bi();
                if (!p.ok()) break;
                auto [tx, rx] = std::move(p).value();
                std::string msg = "message " + std::to_string(i);
                if (!(co_await tx.write_all(msg)).ok() || !(co_await tx.finish()).ok()) break;
                auto back = co_await read_all(rx);
                if (!back.ok() || back.value() != msg) break;
                ++done;
            }
            co_return done;
        }(),
        20000ms, "sequential streams");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, 40) << "with 3 streams allowed at once, 40 in a row need renewed credit";
}

// Under a label whose stream credit the application renews, streams that closed give the
// peer nothing back: its next open waits until the application grants one more.
TEST(EndpointStream, CreditGrantedByTheApplicationRenewsOnlyWhenGranted) {
    endpoint::Options o;
    o.max_streams = 2;
    o.streams_granted_by_app = {kAlpn};
    Linked l(o);
    asio::co_spawn(l.rt.ioc(), echo_conn(*l.server), asio::detached);
    using namespace asio::experimental::awaitable_operators;
    auto echo_once = [&](int i) -> asio::awaitable<bool> {
        auto p = co_await l.client->open_bi();
        if (!p.ok()) co_return false;
        auto [tx, rx] = std::move(p).value();
        std::string msg = "message " + std::to_string(i);
        if (!(co_await tx.write_all(msg)).ok() || !(co_await tx.finish()).ok()) co_return false;
        auto back = co_await read_all(rx);
        co_return back.ok() && back.value() == msg;
    };
    auto out = l.rt.run(
        [&]() -> asio::awaitable<std::string> {
            for (int i = 0; i < 2; ++i)
                if (!co_await echo_once(i)) co_return "echo " + std::to_string(i) + " failed";
            co_await sleep_for(200ms);  // the closes have reached both sides
            auto early = co_await (l.client->open_bi() || sleep_for(bound(500)));
            if (early.index() == 0) co_return "a third stream opened before any credit was granted";
            l.server->grant_streams(1);
            auto granted = co_await (echo_once(2) || sleep_for(bound(5000)));
            if (granted.index() != 0 || !std::get<0>(granted)) co_return "the granted stream did not echo";
            co_return "";
        }(),
        20000ms, "streams under granted credit");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "");
}

TEST(EndpointStream, UnreadDataHoldsTheWriterBack) {
    auto o = fixed_windows(64 * 1024, 128 * 1024);
    o.send_buffer = 64 * 1024;
    Linked l(o);
    const std::string data = pattern(2 << 20, 3);
    constexpr size_t kPiece = 16 * 1024;
    size_t written = 0;  // bytes whose write_all completed (both coroutines run on one thread)
    auto out = l.rt.run(
        [&]() -> asio::awaitable<std::string> {
            auto p = co_await l.client->open_bi();
            if (!p.ok()) co_return "open failed";
            auto streams = std::move(p).value();
            auto& tx = streams.first;
            auto writer = [&]() -> asio::awaitable<std::string> {
                for (size_t off = 0; off < data.size(); off += kPiece) {
                    if (auto w = co_await tx.write_all(data.substr(off, kPiece)); !w.ok())
                        co_return "write: " + w.error().to_string();
                    written += kPiece;
                }
                auto f = co_await tx.finish();
                co_return f.ok() ? std::string() : "finish: " + f.error().to_string();
            };
            auto late_reader = [&]() -> asio::awaitable<std::string> {
                auto in = co_await l.server->accept_bi();
                if (!in.ok()) co_return "accept failed";
                // Nobody reads for a while: the writer gets no further than the stream window
                // and its own send buffer allow, plus the piece it is writing.
                co_await sleep_for(300ms);
                if (written > o.stream_window + o.send_buffer + kPiece)
                    co_return "writer was not held: " + std::to_string(written) + " bytes written unread";
                if (written == 0) co_return "writer wrote nothing";
                auto& srx = in.value().second;
                auto first = co_await srx.read_exact(1000);
                if (!first.ok() || *first != data.substr(0, 1000)) co_return "first bytes wrong";
                auto rest = co_await read_all(srx);
                if (!rest.ok()) co_return "read: " + rest.error().to_string();
                co_return first.value() + rest.value() == data ? std::string("intact") : std::string("corrupted");
            };
            auto [sent, got] = co_await (writer() && late_reader());
            co_return sent.empty() ? got : sent;
        }(),
        30000ms, "back-pressure");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "intact");
}

TEST(EndpointStream, WriterWaitsWhileThePeerDoesNotRead) {
    endpoint::Options o;
    o.stream_window = 64 * 1024;
    o.send_buffer = 64 * 1024;
    Linked l(o);
    auto out = l.rt.run(
        [&]() -> asio::awaitable<int> {
            auto p = co_await l.client->open_bi();
            if (!p.ok()) co_return -1;
            auto [tx, rx] = std::move(p).value();
            // Cancelled by the timer because it cannot complete: the peer reads nothing.
            auto r = co_await (tx.write_all(pattern(1 << 20)) || sleep_for(500ms));
            co_return static_cast<int>(r.index());
        }(),
        10000ms, "blocked writer");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, 1) << "1 MiB must not fit through a 64 KiB window nobody drains";
}

TEST(EndpointStream, ReadsEndWithTheStream) {
    Linked l;
    auto out = l.rt.run(
        [&]() -> asio::awaitable<std::string> {
            auto p = co_await l.client->open_bi();
            if (!p.ok()) co_return "open failed";
            auto [tx, rx] = std::move(p).value();
            (void)co_await tx.write_all(pattern(70000));
            (void)co_await tx.finish();
            auto in = co_await l.server->accept_bi();
            if (!in.ok()) co_return "accept failed";
            auto& srx = in.value().second;
            auto ready = co_await srx.read_chunk(0);
            if (!ready.ok() || !ready.value() || !ready.value()->empty()) co_return "a read of 0 bytes took some";
            auto chunk = co_await srx.read_chunk(100000);
            if (!chunk.ok() || !chunk.value()) co_return "no chunk";
            if (chunk.value()->size() > endpoint::kMaxReadChunk) co_return "chunk larger than 65536";
            size_t got = chunk.value()->size();
            auto exact = co_await srx.read_exact(200000);
            if (exact.ok()) co_return "read_exact past the end succeeded";
            if (exact.error().kind != StreamError::Kind::FinishedEarly) co_return exact.error().to_string();
            if (exact.error().got + got != 70000) co_return "wrong count " + exact.error().to_string();
            auto end = co_await srx.read_chunk();
            if (!end.ok() || end.value()) co_return "end of stream not reported";
            auto end0 = co_await srx.read_chunk(0);
            if (!end0.ok() || end0.value()) co_return "end of stream not reported to a read of 0 bytes";
            co_return "ok";
        }(),
        10000ms, "reads at the end");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "ok");
}

// The peer stops reading but keeps its sending side open: a writer waiting for room fails
// with Stopped, carrying the code the peer stopped with (0 when it just dropped its receiving
// half), instead of waiting for ever.
TEST(EndpointStream, StopSendingFailsTheWaitingWriterWithThePeersCode) {
    struct Case {
        const char* name;
        std::optional<uint64_t> stop_code;  // none: the peer drops its RecvStream
        uint64_t want_code;
    };
    const Case cases[] = {{"dropped", std::nullopt, 0}, {"stopped with 66", 66, 66}, {"stopped with 2^40", 1ull << 40, 1ull << 40}};
    auto o = fixed_windows(64 * 1024, 1 << 20);
    o.send_buffer = 64 * 1024;
    Linked l(o);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = l.rt.run(
            [&]() -> asio::awaitable<std::string> {
                auto p = co_await l.client->open_bi();
                if (!p.ok()) co_return "open failed";
                auto [tx, rx] = std::move(p).value();
                // The server's sending half stays open (unfinished) until the end of the case.
                std::optional<endpoint::SendStream> server_tx;
                auto stopper = [&]() -> asio::awaitable<std::string> {
                    auto in = co_await l.server->accept_bi();
                    if (!in.ok()) co_return "accept failed";
                    auto first = co_await in.value().second.read_exact(1000);
                    if (!first.ok()) co_return "first read: " + first.error().to_string();
                    // Stop reading; keep sending.
                    if (c.stop_code)
                        std::move(in.value().second).stop(*c.stop_code);
                    else {
                        auto gone = std::move(in.value().second);
                    }
                    server_tx.emplace(std::move(in.value().first));
                    auto back = co_await server_tx->write_all("still here");
                    co_return back.ok() ? std::string() : "server write: " + back.error().to_string();
                };
                auto [w, s] = co_await (tx.write_all(pattern(4 << 20)) && stopper());
                if (!s.empty()) co_return s;
                if (w.ok()) co_return "4 MiB written into a 64 KiB window nobody reads";
                if (w.error().kind != StreamError::Kind::Stopped || w.error().code != c.want_code)
                    co_return "the writer's error: " + w.error().to_string();
                // A later write fails the same way.
                auto again = co_await tx.write_all("more");
                if (again.ok() || again.error().code != c.want_code)
                    co_return "a later write: " + (again.ok() ? std::string("ok") : again.error().to_string());
                // The other direction still works.
                auto got = co_await rx.read_exact(10);
                co_return got.ok() ? got.value() : got.error().to_string();
            }(),
            10000ms, "stopped writer");
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, "still here");
    }
}

// A reset while the writer waits for room: the writer fails at once, and so does every later
// write or finish; the peer's reader, after the bytes it already took, gets the reset with its
// code instead of waiting for the connection to close. Both kinds of read see it.
TEST(EndpointStream, ResetFailsTheWriterAndEndsThePeersRead) {
    constexpr uint64_t kCode = 7;
    auto o = fixed_windows(64 * 1024, 1 << 20);
    o.send_buffer = 64 * 1024;
    Linked l(o);
    const std::string data = pattern(4 << 20);
    for (bool exact : {false, true}) {
        SCOPED_TRACE(exact ? "read_exact" : "read_chunk");
        auto out = l.rt.run(
            [&]() -> asio::awaitable<std::string> {
                auto p = co_await l.client->open_bi();
                if (!p.ok()) co_return "open failed";
                // Not a structured binding: the peer's lambda below uses `tx`.
                auto halves = std::move(p).value();
                auto& tx = halves.first;
                auto is_reset = [&](const StreamError& e, StreamError::Kind k) {
                    return e.kind == k && e.code == kCode;
                };
                auto peer = [&]() -> asio::awaitable<std::string> {
                    auto in = co_await l.server->accept_bi();
                    if (!in.ok()) co_return "accept failed";
                    auto& srx = in.value().second;
                    auto first = co_await srx.read_exact(1000);
                    if (!first.ok() || first.value() != data.substr(0, 1000)) co_return "first read wrong";
                    tx.reset(kCode);
                    // Bytes that arrived before the reset may still come; they continue the
                    // stream. Then the reset, never the end of the stream.
                    size_t off = 1000;
                    for (;;) {
                        if (exact) {
                            auto got = co_await srx.read_exact(data.size());
                            if (got.ok()) co_return "read_exact got the whole stream after a reset";
                            co_return is_reset(got.error(), StreamError::Kind::Reset) ? std::string()
                                                                                      : got.error().to_string();
                        }
                        auto got = co_await srx.read_chunk();
                        if (!got.ok())
                            co_return is_reset(got.error(), StreamError::Kind::Reset) ? std::string()
                                                                                      : got.error().to_string();
                        if (!got.value()) co_return "the stream ended cleanly after a reset";
                        if (data.compare(off, got.value()->size(), *got.value()) != 0) co_return "bytes out of order";
                        off += got.value()->size();
                    }
                };
                auto [w, r] = co_await (tx.write_all(data) && peer());
                if (!r.empty()) co_return "peer: " + r;
                if (w.ok()) co_return "4 MiB written into a 64 KiB window after a reset";
                if (!is_reset(w.error(), StreamError::Kind::LocallyReset)) co_return "writer: " + w.error().to_string();
                auto again = co_await tx.write_all("more");
                if (again.ok() || !is_reset(again.error(), StreamError::Kind::LocallyReset))
                    co_return "a write after the reset did not fail with it";
                auto fin = co_await tx.finish();
                if (fin.ok() || !is_reset(fin.error(), StreamError::Kind::LocallyReset))
                    co_return "a finish after the reset did not fail with it";
                co_return "ok";
            }(),
            10000ms, "reset writer");
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, "ok");
    }
}

// Streams reset after the peer stopped reading them, with bytes in flight that never arrive:
// the library credits those bytes itself, so the endpoint must not credit them again. The
// dialer's allowance may then never exceed the connection window.
TEST(EndpointStream, ResetStreamsGiveNoExtraConnectionCredit) {
    constexpr uint64_t kConnWindow = 16 * 1024;
    Linked l(fixed_windows(1 << 20, kConnWindow), true);
    auto out = l.rt.run(
        [&]() -> asio::awaitable<std::string> {
            for (int i = 0; i < 4; ++i) {
                auto p = co_await l.client->open_bi();
                if (!p.ok()) co_return "open: " + p.error().to_string();
                auto [tx, rx] = std::move(p).value();
                (void)co_await tx.write_all(pattern(1000));
                auto in = co_await l.server->accept_bi();
                if (!in.ok()) co_return "accept: " + in.error().to_string();
                if (!(co_await in.value().second.read_exact(1000)).ok()) co_return "first read failed";
                // What is written now is sent and lost.
                l.relay->drop_to_server = true;
                (void)co_await tx.write_all(pattern(12000));
                co_await sleep_for(50ms);
                { auto gone = std::move(in.value().second); }  // STOP_SENDING; the dialer resets
                co_await sleep_for(50ms);
                l.relay->drop_to_server = false;
            }
            co_return co_await allowance_within(l, kConnWindow);
        }(),
        20000ms, "reset credit");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "ok");
}

// A chunk read takes the full blocks already there ahead, for the chunk reads after it. Every
// other kind of read that follows gets the stream's bytes in order all the same; the credit of
// what was taken ahead goes back once it is read, so a stream larger than its window flows to
// its end; and nothing stays counted as buffered once the stream is read.
TEST(EndpointStream, ReadsOfEveryKindAfterChunksTakenAheadKeepTheStreamsOrder) {
    constexpr uint64_t kWindow = 512 * 1024;
    Linked l(fixed_windows(kWindow, 2 * kWindow));
    const std::string data = pattern(6 << 20, 9);
    struct Step {
        const char* name;
        std::function<asio::awaitable<Result<std::optional<std::string>, StreamError>>(endpoint::RecvStream&)> read;
    };
    const std::vector<Step> after = {
        {"read_exact", [](endpoint::RecvStream& r) -> asio::awaitable<Result<std::optional<std::string>, StreamError>> {
             auto got = co_await r.read_exact(70000);
             if (!got.ok()) co_return err(got.error());
             co_return std::optional<std::string>(std::move(got).value());
         }},
        {"read_some", [](endpoint::RecvStream& r) { return r.read_some(100000); }},
        {"a short read_chunk", [](endpoint::RecvStream& r) { return r.read_chunk(1000); }},
        {"read_chunk(0)", [](endpoint::RecvStream& r) { return r.read_chunk(0); }},
        {"read_chunk", [](endpoint::RecvStream& r) { return r.read_chunk(); }},
    };
    auto out = l.rt.run(
        [&]() -> asio::awaitable<std::string> {
            auto p = co_await l.client->open_bi();
            if (!p.ok()) co_return "open failed";
            auto [tx, rx] = std::move(p).value();
            auto reader = [&]() -> asio::awaitable<std::string> {
                auto in = co_await l.server->accept_bi();
                if (!in.ok()) co_return "accept failed";
                auto& srx = in.value().second;
                std::string got;
                for (size_t i = 0;; ++i) {
                    // The window fills while the reader waits: several full blocks are there
                    // for the chunk read to take ahead.
                    for (auto until = std::chrono::steady_clock::now() + bound(5000);;) {
                        if ((co_await l.a.stats()).receive_buffered >= kWindow / 2) break;
                        if (got.size() + kWindow >= data.size()) break;
                        if (std::chrono::steady_clock::now() > until) co_return "the window never filled";
                        co_await sleep_for(1ms);
                    }
                    auto first = co_await srx.read_chunk();
                    if (!first.ok()) co_return "read_chunk: " + first.error().to_string();
                    if (!first.value()) break;
                    got += *first.value();
                    const auto& step = after[i % after.size()];
                    auto next = co_await step.read(srx);
                    if (!next.ok()) {
                        if (next.error().kind == StreamError::Kind::FinishedEarly) break;
                        co_return std::string(step.name) + ": " + next.error().to_string();
                    }
                    if (!next.value()) break;
                    got += *next.value();
                    if (got.size() > data.size() || data.compare(0, got.size(), got) != 0)
                        co_return std::string("out of order after ") + step.name;
                }
                if (auto rest = co_await read_all(srx); rest.ok()) got += rest.value();
                if (got != data) co_return "short: " + std::to_string(got.size()) + " bytes";
                auto st = co_await l.a.stats();
                if (st.receive_buffered != 0)
                    co_return std::to_string(st.receive_buffered) + " bytes still counted as buffered";
                co_return "intact";
            };
            auto [sent, got] = co_await (send_all(tx, data) && reader());
            if (got != "intact") co_return got;  // a reader that gave up stops the writer
            if (!sent.empty()) co_return sent;
            co_return co_await allowance_within(l, 2 * kWindow);
        }(),
        60000ms, "reads after chunks taken ahead");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "ok");
}

// Bytes a reader took from the chunks taken ahead give their connection credit back although
// it reads that stream no more: a brain that read one stream to a message's end and now waits
// on another stream of the same connection is not left without the credit the other needs.
TEST(EndpointStream, ChunksTakenAheadAndReadGiveTheirConnectionCreditBack) {
    constexpr uint64_t kWindow = 512 * 1024;
    Linked l(fixed_windows(kWindow, kWindow));
    auto out = l.rt.run(
        [&]() -> asio::awaitable<std::string> {
            auto a = co_await l.client->open_bi();
            if (!a.ok()) co_return "open failed";
            if (auto w = co_await a.value().first.write_all(pattern(kWindow)); !w.ok()) co_return "write: " + w.error().to_string();
            auto in_a = co_await l.server->accept_bi();
            if (!in_a.ok()) co_return "accept failed";
            // The connection's whole window waits in full blocks; eight chunk reads take it all,
            // the first from the endpoint and the other seven from the blocks it took ahead.
            if (auto e = co_await buffered_at_least(l.a, kWindow); !e.empty()) co_return e;
            size_t got = 0;
            for (int i = 0; i < 8; ++i) {
                auto c = co_await in_a.value().second.read_chunk();
                if (!c.ok() || !c.value()) co_return "chunk read failed";
                got += c.value()->size();
            }
            if (got != kWindow) co_return "read " + std::to_string(got) + " bytes of the first stream";
            // The first stream is read no more; the second needs the credit of what was read.
            auto b = co_await l.client->open_bi();
            if (!b.ok()) co_return "open failed";
            const std::string second = pattern(128 * 1024, 4);
            auto send = [&]() -> asio::awaitable<std::string> { co_return co_await send_all(b.value().first, second); };
            auto take = [&]() -> asio::awaitable<std::string> {
                auto in_b = co_await l.server->accept_bi();
                if (!in_b.ok()) co_return "accept failed";
                auto all = co_await read_all(in_b.value().second);
                co_return all.ok() && all.value() == second ? "ok" : "the second stream arrived changed";
            };
            auto both = [&]() -> asio::awaitable<std::string> {
                auto [sent, taken] = co_await (send() && take());
                co_return sent.empty() ? taken : sent;
            };
            auto r = co_await (both() || sleep_for(bound(5000)));
            if (r.index() == 1) co_return "the second stream never came: the first's read bytes kept the connection's credit";
            co_return std::get<0>(r);
        }(),
        20000ms, "credit of chunks taken ahead");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "ok");
}

TEST(EndpointStream, CancelledReadLosesNoBytes) {
    Linked l;
    auto out = l.rt.run(
        [&]() -> asio::awaitable<std::string> {
            auto p = co_await l.client->open_bi();
            if (!p.ok()) co_return "open failed";
            auto [tx, rx] = std::move(p).value();
            (void)co_await tx.write_all("abc");
            auto in = co_await l.server->accept_bi();
            if (!in.ok()) co_return "accept failed";
            auto& srx = in.value().second;
            // Three bytes are there, six are asked for: the timer ends the read.
            auto r = co_await (srx.read_exact(6) || sleep_for(200ms));
            if (r.index() != 1) co_return "read_exact completed early";
            (void)co_await tx.write_all("def");
            auto all = co_await srx.read_exact(6);
            co_return all.ok() ? all.value() : all.error().to_string();
        }(),
        10000ms, "cancelled read");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "abcdef");
}

// A cancelled read_exact credited what it gathered; reading those bytes again must not
// credit them a second time.
TEST(EndpointStream, CancelledReadCreditsItsBytesOnce) {
    constexpr uint64_t kConnWindow = 64 * 1024;
    Linked l(fixed_windows(1 << 20, kConnWindow));
    const std::string data = pattern(50000, 5);
    auto out = l.rt.run(
        [&]() -> asio::awaitable<std::string> {
            auto p = co_await l.client->open_bi();
            if (!p.ok()) co_return "open failed";
            auto [tx, rx] = std::move(p).value();
            (void)co_await tx.write_all(data.substr(0, 40000));
            auto in = co_await l.server->accept_bi();
            if (!in.ok()) co_return "accept failed";
            auto& srx = in.value().second;
            auto r = co_await (srx.read_exact(data.size()) || sleep_for(200ms));
            if (r.index() != 1) co_return "read_exact completed early";
            (void)co_await tx.write_all(data.substr(40000));
            auto all = co_await srx.read_exact(data.size());
            if (!all.ok() || all.value() != data) co_return "bytes lost";
            co_return co_await allowance_within(l, kConnWindow);
        }(),
        10000ms, "cancelled read credit");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "ok");
}

}  // namespace

