// Streams: bulk data arrives intact and in order, stream credit renews as streams close,
// a reader that does not read holds the writer back, and reads end as the stream does.
#include "net/endpoint.hpp"

#include "endpoint_support.hpp"

namespace {

using namespace endpoint_test;
using endpoint::Connection;
using endpoint::Endpoint;
using endpoint::StreamError;

// Two endpoints and one connection between them; the acceptor's side is `server`.
struct Linked {
    // Both endpoints get the same options, so a limit set by a test applies to either direction.
    // The constructor returns only with a live connection on both sides.
    explicit Linked(endpoint::Options o = {}) : a(bind_endpoint(o)), b(bind_endpoint(o)) {
        a.listen(kAlpn);
        auto pair = rt.run(link(a, b, a.addr()), 5000ms, "link");
        // Two layers are checked: the outer optional is empty when the run gave no result, the
        // inner one when linking failed.
        if (!pair || !*pair) {
            ADD_FAILURE() << "no connection";
            // A constructor cannot return a failure and gtest's ASSERT macros do not work in one,
            // so the process stops before a test can dereference empty connections.
            std::abort();
        }
        client.emplace((*pair)->first);
        server.emplace((*pair)->second);
    }
    // Members are destroyed in reverse order, so the connections go first, then the endpoints, and
    // the runtime they were used with goes last.
    Runtime rt;
    Endpoint a, b;
    // Optional because the connections exist only after the link in the constructor's body; tests
    // may dereference them without a check.
    std::optional<Connection> client, server;
};

TEST(EndpointStream, EchoesEightMebibytesIntact) {
    Linked l;
    asio::co_spawn(l.rt.ioc(), echo_conn(*l.server), asio::detached);
    // 8 << 20 is 8,388,608 bytes.
    const std::string data = pattern(8 << 20);
    auto out = l.rt.run(
        [&]() -> asio::awaitable<std::string> {
            auto p = co_await l.client->open_bi();
            if (!p.ok()) co_return "open: " + p.error().to_string();
            auto [tx, rx] = std::move(p).value();
            // The streams are locals of this coroutine, so the round trip is awaited here and not
            // handed out.
            co_return co_await round_trip(tx, rx, data);
        }(),
        60000ms, "8 MiB echo");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "intact");
}

TEST(EndpointStream, StreamCreditRenewsAsStreamsClose) {
    endpoint::Options o;
    // The loop below opens 40 streams, so from the fourth on each one depends on credit returned
    // by an earlier stream.
    o.max_streams = 3;
    Linked l(o);
    asio::co_spawn(l.rt.ioc(), echo_conn(*l.server), asio::detached);
    auto out = l.rt.run(
        [&]() -> asio::awaitable<int> {
            int done = 0;
            for (int i = 0; i < 40; ++i) {
                auto p = co_await l.client->open_bi();
                // Each failure leaves the loop, so `done` tells how many streams worked: a result
                // of 3 would mean that credit was never renewed.
                if (!p.ok()) break;
                auto [tx, rx] = std::move(p).value();
                std::string msg = "message " + std::to_string(i);
                // The stream is finished before the echo is read, since read_all reads until the
                // other side ends its direction too.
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

TEST(EndpointStream, UnreadDataHoldsTheWriterBack) {
    endpoint::Options o;
    // Send buffer and stream window together give 128 KiB, while the data is 2 MiB (2,097,152
    // bytes), so most of it has to wait for the reader.
    o.stream_window = 64 * 1024;
    o.conn_window = 128 * 1024;
    o.send_buffer = 64 * 1024;
    Linked l(o);
    const std::string data = pattern(2 << 20, 3);
    auto out = l.rt.run(
        [&]() -> asio::awaitable<std::string> {
            auto p = co_await l.client->open_bi();
            if (!p.ok()) co_return "open failed";
            auto [tx, rx] = std::move(p).value();
            // The closure is a named local because its coroutine uses the captured references
            // after suspending, and the closure must still exist then.
            auto late_reader = [&]() -> asio::awaitable<std::string> {
                auto in = co_await l.server->accept_bi();
                if (!in.ok()) co_return "accept failed";
                // Nobody reads for a while: 2 MiB cannot fit into the windows and buffers.
                co_await sleep_for(300ms);
                // A reference into `in`, which therefore has to live until the last read.
                auto& srx = in.value().second;
                auto first = co_await srx.read_exact(1000);
                // Reading exactly 1000 bytes first checks that the remainder is left for read_all,
                // with nothing lost or repeated at the seam.
                if (!first.ok() || *first != data.substr(0, 1000)) co_return "first bytes wrong";
                auto rest = co_await read_all(srx);
                if (!rest.ok()) co_return "read: " + rest.error().to_string();
                co_return first.value() + rest.value() == data ? std::string("intact") : std::string("corrupted");
            };
            // Writer and reader must run together: awaiting the writer alone would not end, as the
            // reader that frees the window would not have started.
            auto [sent, got] = co_await (send_all(tx, data) && late_reader());
            // An empty `sent` means the writer had no error; otherwise its text is reported ahead
            // of the reader's.
            co_return sent.empty() ? got : sent;
        }(),
        30000ms, "back-pressure");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "intact");
}

TEST(EndpointStream, WriterWaitsWhileThePeerDoesNotRead) {
    endpoint::Options o;
    // 64 KiB of window and 64 KiB of send buffer hold 128 KiB at most, an eighth of the 1 MiB
    // written. The server does not even accept the stream.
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
            // 1 means the timer ended the write, 0 that the write completed, and -1 above that no
            // stream could be opened.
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
            // The stream is accepted only after all 70000 bytes were written and the stream was
            // finished, so the reads start with the end already sent.
            auto in = co_await l.server->accept_bi();
            if (!in.ok()) co_return "accept failed";
            auto& srx = in.value().second;
            auto chunk = co_await srx.read_chunk(100000);
            // A chunk is an optional inside a result: ok but empty means the end of the stream,
            // which would be too early here.
            if (!chunk.ok() || !chunk.value()) co_return "no chunk";
            if (chunk.value()->size() > endpoint::kMaxReadChunk) co_return "chunk larger than 65536";
            // A chunk may be any size up to the limit, so its size is kept for the sum below.
            size_t got = chunk.value()->size();
            auto exact = co_await srx.read_exact(200000);
            if (exact.ok()) co_return "read_exact past the end succeeded";
            if (exact.error().kind != StreamError::Kind::FinishedEarly) co_return exact.error().to_string();
            // The error carries the bytes seen before the end. If the first chunk had 65536 bytes,
            // it must report 4464, making 70000 together.
            if (exact.error().got + got != 70000) co_return "wrong count " + exact.error().to_string();
            auto end = co_await srx.read_chunk();
            // After the failed read_exact the end is still reported in the normal way, as an ok
            // result without a chunk.
            if (!end.ok() || end.value()) co_return "end of stream not reported";
            co_return "ok";
        }(),
        10000ms, "reads at the end");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "ok");
}

// The stream is never finished here, so only new bytes or the timer can end a read.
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
            // Index 0 would mean that read_exact returned although only three of its six bytes had
            // been sent.
            if (r.index() != 1) co_return "read_exact completed early";
            (void)co_await tx.write_all("def");
            // The same six bytes are asked for again. Had the cancelled read kept "abc", only
            // "def" would be left and this read would wait until the run's limit.
            auto all = co_await srx.read_exact(6);
            co_return all.ok() ? all.value() : all.error().to_string();
        }(),
        10000ms, "cancelled read");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "abcdef");
}

}  // namespace

