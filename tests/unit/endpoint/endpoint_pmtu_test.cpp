// Datagram sizes on the wire, as a relay between two endpoints sees them: nothing above 1200
// bytes before the handshake is confirmed (the client's Initial padded to 1200, the server's
// first flight and the loss probes included); after it, sizes that grow only by path size
// discovery, each used only once the peer has answered a probe of it; and a path that takes no
// datagram above 1500 bytes still carries a dial and bulk data both ways.
#include <algorithm>
#include <string>
#include <vector>

#include "support/endpoint_support.hpp"

namespace path_size_test {

using namespace endpoint_test;
using Seen = Relay::Seen;

constexpr size_t kInitial = 1200;

const char* dir_name(bool to_server) { return to_server ? "client to server" : "server to client"; }

// Every datagram that holds a long header packet (Initial, Handshake, and their loss probes)
// is at most 1200 bytes, and the client's first is padded to 1200: "" or what went wrong.
std::string handshake_datagrams_small(const std::vector<Seen>& seen) {
    if (seen.empty() || !seen[0].to_server) return "the client did not speak first";
    if (seen[0].size != kInitial) return "the client's first datagram has " + std::to_string(seen[0].size) + " bytes";
    for (size_t i = 0; i < seen.size(); ++i)
        if (seen[i].long_header && seen[i].size > kInitial)
            return std::string("handshake datagram #") + std::to_string(i) + " " + dir_name(seen[i].to_server) +
                   " has " + std::to_string(seen[i].size) + " bytes";
    return "";
}

// The client's handshake is confirmed only by a 1-RTT packet of the server: until one came,
// nothing it sends is above 1200 bytes.
std::string client_small_until_confirmed(const std::vector<Seen>& seen) {
    for (size_t i = 0; i < seen.size(); ++i) {
        if (!seen[i].to_server && seen[i].one_rtt) return "";
        if (seen[i].to_server && seen[i].size > kInitial)
            return "the client sent " + std::to_string(seen[i].size) + " bytes (#" + std::to_string(i) +
                   ") before any 1-RTT packet of the server";
    }
    return "";
}

// A size above any that was answered goes out only as a probe, alone: a second datagram above
// what was answered waits until the peer has sent something after the first.
std::string sizes_grow_by_answered_probes(const std::vector<Seen>& seen, bool to_server) {
    size_t proven = kInitial, pending = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].to_server != to_server) {
            proven = std::max(proven, pending);
            pending = 0;
        } else if (seen[i].size > proven) {
            if (pending)
                return std::string(dir_name(to_server)) + ": " + std::to_string(seen[i].size) + " bytes (#" +
                       std::to_string(i) + ") before the probe of " + std::to_string(pending) + " was answered";
            pending = seen[i].size;
        }
    }
    return "";
}

// Waits until `c` writes datagrams of at least `least` bytes: "" or the size it stayed at.
asio::awaitable<std::string> grown_to(endpoint::Connection& c, size_t least) {
    for (auto until = std::chrono::steady_clock::now() + bound(10000);;) {
        const auto st = co_await c.stats();
        if (st.max_datagram >= least) co_return std::string();
        if (std::chrono::steady_clock::now() > until)
            co_return "datagrams stayed at " + std::to_string(st.max_datagram) + " bytes";
        co_await sleep_for(Ms(5));
    }
}

struct Case {
    const char* name;
    bool large_loopback;
    size_t drop_above;           // the path's limit (0: none)
    int drop_first_from_server;  // the server's first datagrams lost, so that it probes again
    size_t least_after, most_after;  // the largest datagram carried each way after the transfer
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EndpointPathSize : public ::testing::TestWithParam<Case> {};

TEST_P(EndpointPathSize, HandshakeStaysSmallThenSizesGrowByProbing) {
    const Case& c = GetParam();
    endpoint::Options o;
    o.large_loopback_datagrams = c.large_loopback;
    Runtime rt;
    auto a = bind_endpoint(o);
    auto b = bind_endpoint(o);
    a.listen(kAlpn);
    Relay relay(port_of(a), 0, 0);
    relay.drop_above = c.drop_above;
    relay.drop_first_from_server = c.drop_first_from_server;
    auto pair = rt.run(link(a, b, via(a, relay.port())), 20000ms, "dial through the relay");
    ASSERT_TRUE(pair && *pair) << "no connection";
    auto client = (*pair)->first;
    auto server = (*pair)->second;
    asio::co_spawn(rt.ioc(), echo_conn(server), asio::detached);
    const std::string data = pattern(16 << 20);
    auto out = rt.run(
        [&]() -> asio::awaitable<std::string> {
            auto p = co_await client.open_bi();
            if (!p.ok()) co_return "open: " + p.error().to_string();
            auto [tx, rx] = std::move(p).value();
            co_return co_await round_trip(tx, rx, data);
        }(),
        120000ms, "16 MiB each way");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "intact") << "16 MiB each way";
    // Probes of a size the path does not take are declared lost only after a while: the
    // sizes are checked once both ends have found the one it takes.
    for (auto* conn : {&client, &server}) {
        auto g = rt.run(grown_to(*conn, c.least_after), 15000ms, "path size discovery");
        ASSERT_TRUE(g);
        EXPECT_EQ(*g, "") << (conn == &client ? "client" : "server");
    }

    const auto seen = relay.seen();
    EXPECT_EQ(handshake_datagrams_small(seen), "");
    EXPECT_EQ(client_small_until_confirmed(seen), "");
    for (bool to_server : {true, false}) {
        SCOPED_TRACE(dir_name(to_server));
        EXPECT_EQ(sizes_grow_by_answered_probes(seen, to_server), "");
        size_t carried = 0;
        int above_path = 0;
        for (const auto& s : seen) {
            if (s.to_server != to_server) continue;
            if (c.drop_above && s.size > c.drop_above)
                ++above_path;
            else
                carried = std::max(carried, s.size);
        }
        EXPECT_GE(carried, c.least_after);
        EXPECT_LE(carried, c.most_after);
        // A size the path does not take is only ever probed: a few times, never used.
        EXPECT_LE(above_path, 3) << "datagrams above the path's " << c.drop_above << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Relay, EndpointPathSize,
    ::testing::Values(Case{"LoopbackSizes", true, 0, 0, 1501, 32000},
                      Case{"LoopbackSizesFirstFlightLost", true, 0, 2, 1501, 32000},
                      Case{"LoopbackSizesBehind1500Path", true, 1500, 0, 1201, 1500},
                      Case{"DiscoveredSizes", false, 0, 0, 1201, 1452},
                      Case{"DiscoveredSizesBehind1500Path", false, 1500, 0, 1201, 1452}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace path_size_test
