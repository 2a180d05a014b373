// Memory the endpoint holds for its peers: the receive budget bounds the unread bytes of all
// connections together while their writers are held, and reading lets the flow go on; a
// socket whose send buffer is full keeps the packets until it drains.
#include "endpoint/endpoint.hpp"

#include "support/endpoint_support.hpp"

namespace {

using namespace endpoint_test;
using endpoint::Connection;
using endpoint::Endpoint;
using endpoint::EndpointStats;

// Completes once `fired` is set (the timer is cancelled then, waking who waits already).
asio::awaitable<void> wait_for_signal(asio::steady_timer& t, const bool& fired) {
    // Cancelling wakes only a wait that has already begun, so the flag is tested first; a late
    // caller would otherwise wait on a timer that never expires. redirect_error puts the
    // cancellation into `ec`, which is ignored, instead of throwing it.
    asio::error_code ec;
    if (!fired) co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Runs in two phases: first the readers accept their streams but read nothing, so the flow must
// come to a halt within the budget; then they are released, and the same limit is checked while
// everything drains.
TEST(EndpointBudget, UnreadDataOfManyConnectionsStaysWithinTheBudget) {
    constexpr int kConns = 8;
    constexpr size_t kEach = 2 << 20;  // 16 MiB in all, sixteen times the budget
    endpoint::Options so;
    so.receive_budget = 1 << 20;
    so.conn_window = 512 * 1024;  // two connections' first windows use the budget up
    so.stream_window = 512 * 1024;
    Runtime rt;
    // Only the accepting side, which receives the data, gets the small budget; the dialer keeps
    // the default options.
    Endpoint a = bind_endpoint(so), b = bind_endpoint();
    a.listen(kAlpn);
    // The handles are kept for the whole test, because dropping the last handle of a connection
    // closes it.
    std::vector<Connection> clients, servers;
    for (int i = 0; i < kConns; ++i) {
        auto pair = rt.run(link(a, b, a.addr()), 5000ms, "link");
        ASSERT_TRUE(pair && *pair);
        clients.push_back((*pair)->first);
        servers.push_back((*pair)->second);
    }
    std::vector<std::string> data;
    for (int i = 0; i < kConns; ++i) data.push_back(pattern(kEach, 100 + i));

    auto out = rt.run(
        [&]() -> asio::awaitable<std::string> {
            auto ex = co_await asio::this_coro::executor;
            // Set to the end of time, this timer completes only through cancel(), which makes it a
            // signal and not a delay.
            asio::steady_timer go(ex, asio::steady_timer::time_point::max());
            bool going = false;
            int sent = 0, intact = 0;
            std::string failure;
            auto writer = [&](int i) -> asio::awaitable<void> {
                auto p = co_await clients[i].open_bi();
                if (!p.ok()) {
                    failure = "open: " + p.error().to_string();
                    co_return;
                }
                // send_all gives an empty text on success. While the windows are shut it does not
                // return, so `sent` counts the writers that are no longer held.
                auto e = co_await send_all(p.value().first, data[i]);
                if (!e.empty()) failure = e;
                ++sent;
            };
            auto reader = [&](int i) -> asio::awaitable<void> {
                auto in = co_await servers[i].accept_bi();
                if (!in.ok()) {
                    failure = "accept: " + in.error().to_string();
                    co_return;
                }
                // The stream is accepted but left unread here, which is what makes its bytes pile
                // up in the endpoint.
                co_await wait_for_signal(go, going);
                auto all = co_await read_all(in.value().second);
                if (all.ok() && all.value() == data[i])
                    ++intact;
                else
                    failure = "stream " + std::to_string(i) + (all.ok() ? " corrupted" : " " + all.error().to_string());
            };
            for (int i = 0; i < kConns; ++i) {
                asio::co_spawn(ex, writer(i), asio::detached);
                asio::co_spawn(ex, reader(i), asio::detached);
            }
            // Nobody reads: wait until the peers have sent all they may.
            EndpointStats st{}, prev{};
            // The flow counts as halted after six samples in a row, 50 ms apart, with the same
            // nonzero amount unread; any change starts the count again. 200 samples, about 10 s,
            // are the limit.
            for (int quiet = 0, i = 0; quiet < 6 && i < 200; ++i) {
                co_await sleep_for(50ms);
                st = co_await a.stats();
                quiet = st.receive_buffered == prev.receive_buffered && st.receive_buffered > 0 ? quiet + 1 : 0;
                prev = st;
            }
            // Without this check the upper limits below would hold trivially with no data
            // received.
            if (st.receive_buffered == 0) co_return "nothing arrived";
            if (st.receive_buffered > so.receive_budget)
                co_return "unread " + std::to_string(st.receive_buffered) + " bytes, over the budget";
            // The committed figure is checked apart from the unread bytes: windows already granted
            // let peers send more, so they must fit the budget too.
            if (st.receive_committed > so.receive_budget)
                co_return "windows of " + std::to_string(st.receive_committed) + " bytes, over the budget";
            // With 16 MiB to send and 1 MiB of budget, all eight writers can finish unread only if
            // nothing held them back.
            if (sent == kConns) co_return "no writer was held";
            // Reading lets the flow go on, still within the budget.
            going = true;
            go.cancel();
            uint64_t most = 0;
            // A failure adds 8 to the count, so the condition is false at once and the loop does
            // not wait out its 4000 rounds.
            for (int i = 0; intact + (failure.empty() ? 0 : kConns) < kConns && i < 4000; ++i) {
                co_await sleep_for(5ms);
                auto now = co_await a.stats();
                most = std::max({most, now.receive_buffered, now.receive_committed});
            }
            // Reported before the count of intact streams, since a failed stream also leaves that
            // count short and its own text tells more.
            if (!failure.empty()) co_return failure;
            if (intact < kConns) co_return std::to_string(intact) + " of the streams arrived";
            if (most > so.receive_budget) co_return "while reading: " + std::to_string(most) + " bytes, over the budget";
            // A reader can have all its data before its writer has resumed, so the writers get
            // extra time. The sleeps of the three loops add up to about 50 s, below the 60 s given
            // to the whole run.
            for (int i = 0; i < 2000 && sent < kConns; ++i) co_await sleep_for(10ms);
            if (sent < kConns) co_return "a writer never completed";
            co_return "ok";
        }(),
        60000ms, "budgeted transfers");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "ok");
}

TEST(EndpointBudget, FullSendBufferKeepsPacketsUntilItDrains) {
    endpoint::Options full;
    full.send_full_every = 3;  // a third of the sends find the socket full
    Runtime rt;
    // The option goes to the dialer because it is the side that sends the data.
    Endpoint a = bind_endpoint(), b = bind_endpoint(full);
    a.listen(kAlpn);
    auto pair = rt.run(link(a, b, a.addr()), 5000ms, "link");
    ASSERT_TRUE(pair && *pair);
    Connection client = (*pair)->first, server = (*pair)->second;
    const std::string data = pattern(8 << 20, 9);
    auto out = rt.run(
        [&]() -> asio::awaitable<std::string> {
            auto p = co_await client.open_bi();
            if (!p.ok()) co_return "open: " + p.error().to_string();
            auto reader = [&]() -> asio::awaitable<std::string> {
                auto in = co_await server.accept_bi();
                if (!in.ok()) co_return "accept: " + in.error().to_string();
                auto all = co_await read_all(in.value().second);
                if (!all.ok()) co_return "read: " + all.error().to_string();
                co_return all.value() == data ? std::string() : std::string("corrupted");
            };
            // Both sides run at the same time, as the writer may need the reader to make room. An
            // error text is an ordinary result and cancels nothing, so both must end before either
            // is looked at.
            auto [sent, got] = co_await (send_all(p.value().first, data) && reader());
            if (!sent.empty()) co_return sent;
            if (!got.empty()) co_return got;
            auto st = co_await b.stats();
            // Proves that the transfer really met a full buffer; otherwise the test would pass
            // without exercising it.
            if (st.send_blocked == 0) co_return "the send buffer was never full";
            // Intact data alone would not show that packets were kept, since QUIC sends lost data
            // again; the drop counter has to be zero as well.
            if (st.send_dropped != 0)
                co_return std::to_string(st.send_dropped) + " packets dropped at a full buffer (" +
                          std::to_string(st.send_blocked) + " times full)";
            co_return "ok";
        }(),
        60000ms, "transfer through a full send buffer");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "ok");
}

}  // namespace
