// Hostile networks: data stays intact through loss and reordering, and datagrams that are
// not QUIC leave the endpoint serving.
#include "endpoint/endpoint.hpp"

#include "support/endpoint_support.hpp"

namespace {

using namespace endpoint_test;
using endpoint::Endpoint;

// Failures to connect or open the stream come back as their error text, so a caller comparing the
// result with "intact" prints the cause. `b` and `data` are held by reference and must outlive the
// coroutine.
asio::awaitable<std::string> echo_once(endpoint::Endpoint& b, endpoint::EndpointAddr to, const std::string& data) {
    auto c = co_await b.connect(std::move(to), kAlpn);
    if (!c.ok()) co_return c.error().to_string();
    auto p = co_await c->open_bi();
    if (!p.ok()) co_return p.error().to_string();
    auto [tx, rx] = std::move(p).value();
    co_return co_await round_trip(tx, rx, data);
}

// With either packet sizing of a loopback path (see endpoint::Options).
class EndpointNetworkSizing : public ::testing::TestWithParam<bool> {};

TEST_P(EndpointNetworkSizing, DataIntactThroughLossAndReordering) {
    Runtime rt;
    endpoint::Options o;
    o.large_loopback_datagrams = GetParam();
    Endpoint a = bind_endpoint(o);
    Endpoint b = bind_endpoint(o);
    a.listen(kAlpn);
    Relay relay(port_of(a), 10, 10);
    // Spawned before the dial, so that something is there to accept the connection and echo its
    // stream.
    asio::co_spawn(rt.ioc(), echo_server(a), asio::detached);
    const std::string data = pattern(1 << 20, 11);
    auto out = rt.run(echo_once(b, via(a, relay.port()), data), 60000ms, "lossy echo");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "intact");
}

INSTANTIATE_TEST_SUITE_P(Loopback, EndpointNetworkSizing, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "LargeDatagrams" : "DiscoveredSize"; });

TEST(EndpointNetwork, RandomDatagramsLeaveTheEndpointServing) {
    Runtime rt;
    Endpoint a = bind_endpoint();
    Endpoint b = bind_endpoint();
    a.listen(kAlpn);
    asio::co_spawn(rt.ioc(), echo_server(a), asio::detached);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_of(a));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A fixed seed gives the same lengths and bytes on every run.
    std::mt19937 rng(99);
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 1 to 1400, so no datagram is empty.
        std::string d(1 + rng() % 1400, '\0');
        for (auto& ch : d) ch = static_cast<char>(rng());
        // Some look like long-header Initial packets of QUIC version 1.
        if (i % 3 == 0 && d.size() > 6) {
            // Sets the top two bits and clears the two type bits below them: 0x3a becomes 0xca.
            // The size check above keeps the writes up to index 5 in bounds.
            d[0] = static_cast<char>(0xc0 | (d[0] & 0x0f));
            d[1] = 0, d[2] = 0, d[3] = 0, d[4] = 1;
            // A connection ID length of 0 to 20, the range version 1 allows; in a short datagram
            // it can exceed the bytes that follow.
            d[5] = static_cast<char>(rng() % 21);
        }
        ::sendto(fd, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
    // The pattern is a temporary the coroutine refers to, so creating and running it must stay in
    // one full expression.
    auto out = rt.run(echo_once(b, a.addr(), pattern(100000)), 10000ms, "echo after noise");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "intact");
}

}  // namespace

