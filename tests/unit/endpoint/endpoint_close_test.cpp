// Ending connections: the peer reads the code and reason of a close, a vanished peer is
// noticed by the idle time-out, and an endpoint that goes closes its connections.
#include "endpoint/endpoint.hpp"

#include "support/endpoint_support.hpp"

namespace {

using namespace endpoint_test;
using endpoint::Connection;
using endpoint::ConnectionError;
using endpoint::Endpoint;

TEST(EndpointClose, PeerReadsCodeAndReason) {
    Runtime rt;
    Endpoint a = bind_endpoint();
    Endpoint b = bind_endpoint();
    a.listen(kAlpn);
    auto out = rt.run(
        [&]() -> asio::awaitable<std::optional<std::pair<ConnectionError, ConnectionError>>> {
            auto l = co_await link(a, b, a.addr());
            if (!l) co_return std::nullopt;
            auto& [client, server] = *l;
            client.close(42, "going away now");
            auto seen = co_await server.closed();
            auto own = co_await client.closed();
            // Operations on an ended connection fail with its reason.
            auto open = co_await server.open_bi();
            EXPECT_FALSE(open.ok());
            co_return std::make_pair(seen, own);
        }(),
        5000ms, "close");
    ASSERT_TRUE(out && *out);
    auto [seen, own] = **out;
    EXPECT_EQ(seen.kind, ConnectionError::Kind::ApplicationClosed) << seen.to_string();
    EXPECT_EQ(seen.code, 42u);
    EXPECT_EQ(seen.reason, "going away now");
    EXPECT_EQ(own.kind, ConnectionError::Kind::LocallyClosed);
    EXPECT_EQ(own.code, 42u);
}

// While a connection closes it repeats its close to packets that still come, but only on its
// own path and ever more rarely: a known connection id in forged datagrams from elsewhere
// draws nothing, and a flood on the path draws a handful.
TEST(EndpointClose, ClosingConnectionReflectsNoFlood) {
    Runtime rt;
    Endpoint a = bind_endpoint();
    Endpoint b = bind_endpoint();
    a.listen(kAlpn);
    Relay relay(port_of(a), 0, 0);
    auto l = rt.run(link(a, b, via(a, relay.port())), 5000ms, "link");
    ASSERT_TRUE(l && *l);
    // A short-header packet of the connection, as anyone on the path could copy it.
    auto deadline = std::chrono::steady_clock::now() + bound(2000);
    std::string pkt;
    while (std::chrono::steady_clock::now() < deadline) {
        pkt = relay.last_to_server();
        if (!pkt.empty() && !(static_cast<uint8_t>(pkt[0]) & 0x80)) break;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(!pkt.empty() && !(static_cast<uint8_t>(pkt[0]) & 0x80)) << "no short-header packet seen";
    relay.blackhole = true;  // the dialer hears nothing more: the acceptor stays closing
    int forger = udp_socket_on("127.0.0.2");
    const sockaddr_in to = loopback_to(port_of(a));
    const int before = relay.from_server;
    (*l)->second.close(1, "done");
    std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 500; ++i) {
        ::sendto(forger, pkt.data(), pkt.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        relay.send_to_server(pkt, 1);
    }
    const int forged_replies = count_datagrams(forger, bound(300));
    ::close(forger);
    const int path_replies = relay.from_server - before;
    EXPECT_EQ(forged_replies, 0) << "a close repeated to a forged source is a reflection";
    // The close itself, then the 1st, 2nd, 4th … of 500: at most 10 repeats, plus the odd
    // acknowledgement the acceptor still had to send when `before` was read (seen under load).
    // Without back-off it would be 501.
    EXPECT_LE(path_replies, 14) << "repeats of the close must back off";
    EXPECT_GE(path_replies, 1) << "the close must go out";
}

TEST(EndpointClose, VanishedPeerIsNoticedByTheIdleTimeout) {
    endpoint::Options o;
    // Stretched with the test bounds: under a sanitizer a live peer answers slowly.
    o.idle_timeout = bound(600);
    o.keep_alive = bound(150);
    Runtime rt;
    Endpoint a = bind_endpoint(o);
    Endpoint b = bind_endpoint(o);
    a.listen(kAlpn);
    Relay relay(port_of(a), 0, 0);
    auto out = rt.run(
        [&]() -> asio::awaitable<std::optional<std::pair<ConnectionError, ConnectionError>>> {
            auto l = co_await link(a, b, via(a, relay.port()));
            if (!l) co_return std::nullopt;
            auto& [client, server] = *l;
            // Keep-alive holds a quiet connection open well past the idle time-out.
            auto early = co_await (client.closed() || sleep_for(bound(1500)));
            EXPECT_EQ(early.index(), 1u) << "a live but quiet connection must stay open";
            relay.blackhole = true;  // the peer is gone without a word
            auto seen_by_client = co_await client.closed();
            auto seen_by_server = co_await server.closed();
            co_return std::make_pair(seen_by_client, seen_by_server);
        }(),
        15000ms, "idle time-out");
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->first.kind, ConnectionError::Kind::TimedOut) << (*out)->first.to_string();
    EXPECT_EQ((*out)->second.kind, ConnectionError::Kind::TimedOut) << (*out)->second.to_string();
    auto deadline = std::chrono::steady_clock::now() + bound(2000);
    while ((a.connection_count() || b.connection_count()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(a.connection_count() + b.connection_count(), 0u);
}

TEST(EndpointClose, ClosedEndpointClosesItsConnections) {
    Runtime rt;
    Endpoint a = bind_endpoint();
    std::optional<Endpoint> b = bind_endpoint();
    a.listen(kAlpn);
    auto l = rt.run(link(a, *b, a.addr()), 5000ms, "link");
    ASSERT_TRUE(l && *l);
    Connection server = (*l)->second;
    Connection client = (*l)->first;
    l.reset();
    b.reset();  // the dialer's endpoint goes; its connection handle stays
    auto out = rt.run(
        [&]() -> asio::awaitable<std::pair<ConnectionError, ConnectionError>> {
            auto s = co_await server.closed();
            auto c = co_await client.closed();
            co_return std::make_pair(s, c);
        }(),
        5000ms, "endpoint gone");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->first.kind, ConnectionError::Kind::ApplicationClosed) << out->first.to_string();
    EXPECT_EQ(out->second.kind, ConnectionError::Kind::EndpointClosed) << out->second.to_string();
}

TEST(EndpointClose, DroppingEveryHandleClosesTheConnection) {
    Runtime rt;
    Endpoint a = bind_endpoint();
    Endpoint b = bind_endpoint();
    a.listen(kAlpn);
    auto out = rt.run(
        [&]() -> asio::awaitable<std::optional<ConnectionError>> {
            auto l = co_await link(a, b, a.addr());
            if (!l) co_return std::nullopt;
            Connection server = l->second;
            l.reset();  // the dialer's only handle goes
            co_return co_await server.closed();
        }(),
        5000ms, "implicit close");
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->kind, ConnectionError::Kind::ApplicationClosed) << (*out)->to_string();
    EXPECT_EQ((*out)->code, 0u);
}

}  // namespace

