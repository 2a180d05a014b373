// Connecting: both ends learn each other's proved key, and a dial that reaches the wrong
// key, an unregistered protocol label or no dialable address fails with a clear text.
#include "endpoint/endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>

#include "support/endpoint_support.hpp"

namespace {

using namespace endpoint_test;
using endpoint::Connection;
using endpoint::Endpoint;
using endpoint::EndpointAddr;
using endpoint::TransportAddr;

TEST(EndpointConnect, BothEndsLearnTheProvedKeys) {
    Runtime rt;
    Endpoint a = bind_endpoint();
    Endpoint b = bind_endpoint();
    a.listen(kAlpn);
    auto out = rt.run(
        [&]() -> asio::awaitable<bool> {
            auto [sp, cp] = co_await (opt(a.accept(kAlpn)) && opt(endpoint::connect_alpn(b, endpoint::own_addr(a), kAlpn)));
            auto& c = *cp;
            auto& s = *sp;
            EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().to_string());
            EXPECT_TRUE(s.ok());
            if (!c.ok() || !s.ok()) co_return false;
            EXPECT_EQ(c->remote_id(), a.id()) << "the dialer learns the key it dialed";
            EXPECT_EQ(s->remote_id(), b.id()) << "the acceptor learns the dialer's key";
            EXPECT_EQ(c->alpn(), kAlpn);
            EXPECT_EQ(s->alpn(), kAlpn);
            auto ra = endpoint::remote_addr(c.value());
            EXPECT_EQ(ra.id, a.id());
            EXPECT_EQ(ra.addrs, std::vector<TransportAddr>{TransportAddr::ip(a.local_addr())});
            auto rb = endpoint::remote_addr(s.value());
            EXPECT_EQ(rb.addrs, std::vector<TransportAddr>{TransportAddr::ip(b.local_addr())});
            co_return true;
        }(),
        5000ms, "connect");
    ASSERT_TRUE(out && *out);
    EXPECT_EQ(endpoint::endpoint_id_hex(a), a.id().to_hex());
    EXPECT_EQ(endpoint::endpoint_id_hex(a).size(), 64u);
    EXPECT_EQ(endpoint::endpoint_clone(a).id(), a.id());
}

TEST(EndpointConnect, DialsThroughTheResolverWhenTheAddressHasNone) {
    Runtime rt;
    Endpoint a = bind_endpoint();
    Endpoint b = bind_endpoint();
    a.listen(kAlpn);
    std::map<std::string, std::vector<TransportAddr>> directory{{a.id().to_hex(), a.addr().addrs}};
    b.set_resolver([directory](const endpoint::IdentityPublicKey& k) {
        auto it = directory.find(k.to_hex());
        return it == directory.end() ? std::vector<TransportAddr>{} : it->second;
    });
    auto out = rt.run(
        [&]() -> asio::awaitable<std::string> {
            asio::co_spawn(rt.ioc(), echo_server(a), asio::detached);
            auto c = co_await b.connect(EndpointAddr{a.id(), {}}, kAlpn);
            co_return c.ok() ? c->remote_id().to_hex() : c.error().to_string();
        }(),
        5000ms, "resolved connect");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, a.id().to_hex());
}

struct Refusal {
    const char* name;
    std::function<EndpointAddr(const Endpoint& target)> addr;
    std::string alpn;
    std::vector<std::string> must_say;
};

TEST(EndpointConnect, RefusalsNameTheirCause) {
    Runtime rt;
    Endpoint a = bind_endpoint();
    Endpoint b = bind_endpoint();
    a.listen(kAlpn);
    const Refusal cases[] = {
        {"wrong id",
         [](const Endpoint& t) {
             return EndpointAddr{endpoint::IdentitySecretKey::generate().public_key(), t.addr().addrs};
         },
         kAlpn, {"connect failed: ", "peer id mismatch"}},
        {"unregistered label", [](const Endpoint& t) { return t.addr(); }, "orvo-test/other",
         {"connect failed: ", "no application protocol"}},
        {"relay only",
         [](const Endpoint& t) {
             return EndpointAddr{t.id(), {TransportAddr::relay("https://relay.invalid/")}};
         },
         kAlpn, {"connect failed: ", "relay"}},
        {"no address, no resolver", [](const Endpoint& t) { return EndpointAddr{t.id(), {}}; }, kAlpn,
         {"connect failed: ", "no resolver"}},
        // The kernel's "port unreachable" ends the dial; only the handshake time-out could
        // end it otherwise, with another text.
        {"closed port",
         [](const Endpoint& t) {
             return EndpointAddr{t.id(), {TransportAddr::ip("127.0.0.1:" + std::to_string(closed_udp_port()))}};
         },
         kAlpn, {"connect failed: 127.0.0.1:", "unreachable: Connection refused"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = rt.run(
            [&]() -> asio::awaitable<std::string> {
                auto r = co_await b.connect(c.addr(a), c.alpn);
                co_return r.ok() ? std::string("connected") : r.error().to_string();
            }(),
            5000ms, c.name);
        ASSERT_TRUE(out);
        for (const auto& part : c.must_say) EXPECT_NE(out->find(part), std::string::npos) << *out;
    }
    // A refused handshake hands the acceptor nothing: the first connection it is handed is one
    // dialed from another endpoint after the refusals.
    Endpoint c = bind_endpoint();
    auto first = rt.run(
        [&]() -> asio::awaitable<std::string> {
            auto both = co_await (a.accept(kAlpn) && c.connect(a.addr(), kAlpn));
            auto& accepted = std::get<0>(both);
            auto& dialed = std::get<1>(both);
            if (!dialed.ok()) co_return "dial: " + dialed.error().to_string();
            if (!accepted.ok()) co_return "accept: " + accepted.error().to_string();
            co_return accepted->remote_id().to_hex();
        }(),
        5000ms, "accept after refusals");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, c.id().to_hex()) << "a refused peer must never become an accepted connection";
}

// A "port unreachable" for the address of an established connection (its peer's port closed
// for a while) leaves the connection up: only dials still in their handshake give up on it.
TEST(EndpointConnect, AnUnreachablePortEndsDialsButNoEstablishedConnection) {
    Runtime rt;
    Endpoint a = bind_endpoint();
    Endpoint b = bind_endpoint();
    a.listen(kAlpn);
    auto relay = std::make_unique<Relay>(port_of(a), 0, 0);
    const EndpointAddr through = via(a, relay->port());
    auto out = rt.run(
        [&]() -> asio::awaitable<std::string> {
            auto pair = co_await link(a, b, through);
            if (!pair) co_return "no connection";
            Connection& c = pair->first;
            relay.reset();  // the address the connection sends to is a closed port now
            auto p = co_await c.open_bi();
            if (!p.ok()) co_return "open_bi: " + p.error().to_string();
            // Datagrams to the closed port, each answered with "port unreachable". They leave
            // before the dial's first one, and the answers come back in the order sent: once
            // the dial has heard its own, the endpoint has handled the connection's.
            (void)co_await p.value().first.write_all(pattern(3000));
            auto dial = co_await b.connect(through, kAlpn);
            if (dial.ok()) co_return "the second dial connected";
            const std::string refused = dial.error().to_string();
            if (refused.find("Connection refused") == std::string::npos) co_return "second dial: " + refused;
            // The answers were heard (the dial got one); the connection is still up.
            auto again = co_await c.open_bi();
            co_return again.ok() ? std::string("up") : "connection ended: " + again.error().to_string();
        }(),
        20000ms, "refusals beside a connection");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "up");
}

TEST(EndpointConnect, UnresponsiveAddressIsBoundedByTheCallerAndLeavesNothing) {
    Runtime rt;
    Endpoint b = bind_endpoint();
    // A socket that receives and never answers.
    int mute = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t l = sizeof sa;
    ::getsockname(mute, reinterpret_cast<sockaddr*>(&sa), &l);
    EndpointAddr silent{endpoint::IdentitySecretKey::generate().public_key(),
                        {TransportAddr::ip("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)))}};
    auto out = rt.run(
        [&]() -> asio::awaitable<int> {
            auto r = co_await (b.connect(silent, kAlpn) || sleep_for(300ms));
            co_return static_cast<int>(r.index());
        }(),
        5000ms, "bounded connect");
    ::close(mute);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, 1) << "the caller's timer must end the dial";
    auto deadline = std::chrono::steady_clock::now() + bound(2000);
    while (b.connection_count() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(b.connection_count(), 0u) << "a cancelled dial must leave no connection behind";
}

bool wait_for_count(const Endpoint& ep, size_t want, Ms within);

// A bound UDP socket on loopback that takes datagrams and never answers.
struct MuteSocket {
    int fd = endpoint_test::udp_socket_on("127.0.0.1");
    ~MuteSocket() { ::close(fd); }
    std::string addr() const {
        sockaddr_in sa{};
        socklen_t l = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l);
        return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    }
};

// A dial has no handshake limit of its own: the caller's bound ends it, whatever the endpoint's
// handshake time-out, so one silent address is given up with one text every time. A dial nobody
// bounds still ends once the peer has been silent for the idle time-out.
TEST(EndpointConnect, ASilentAddressIsGivenUpByTheCallersBoundOrAtTheIdleTimeOut) {
    Runtime rt;
    endpoint::Options o;
    o.handshake_timeout = 100ms;
    o.idle_timeout = bound(1500);
    Endpoint b = bind_endpoint(o);
    MuteSocket mute;
    EndpointAddr silent{endpoint::IdentitySecretKey::generate().public_key(), {TransportAddr::ip(mute.addr())}};
    auto bounded = rt.run(
        [&]() -> asio::awaitable<std::string> {
            auto r = co_await (b.connect(silent, kAlpn) || sleep_for(600ms));
            if (r.index() == 1) co_return "the caller's bound";
            auto& c = std::get<0>(r);
            co_return c.ok() ? std::string("connected") : c.error().to_string();
        }(),
        5000ms, "bounded connect");
    ASSERT_TRUE(bounded);
    EXPECT_EQ(*bounded, "the caller's bound") << "the dial must last until its caller gives up";
    auto unbounded = rt.run(
        [&]() -> asio::awaitable<std::string> {
            auto r = co_await b.connect(silent, kAlpn);
            co_return r.ok() ? std::string("connected") : r.error().to_string();
        }(),
        10000ms, "connect without answer");
    ASSERT_TRUE(unbounded);
    EXPECT_EQ(*unbounded, "connect failed: timed out: no answer from the peer");
    EXPECT_TRUE(wait_for_count(b, 0, bound(2000))) << b.connection_count() << " connections left";
}

// Every address of a peer is tried: a closed port fails at once and the next is tried then; a
// silent one is passed over after the attempt delay. The first handshake wins and the other
// attempts are closed.
TEST(EndpointConnect, EveryAddressOfAPeerIsTriedUntilOneConnects) {
    Runtime rt;
    Endpoint a = bind_endpoint();
    a.listen(kAlpn);
    asio::co_spawn(rt.ioc(), echo_server(a), asio::detached);
    MuteSocket mute;
    const std::string live = a.local_addr();
    const std::string closed = "127.0.0.1:" + std::to_string(closed_udp_port());
    const std::vector<std::vector<std::string>> cases{
        {closed, live}, {live, closed}, {mute.addr(), live}, {live, mute.addr()}, {closed, mute.addr(), live}};
    for (const auto& order : cases) {
        std::string name;
        EndpointAddr to{a.id(), {}};
        for (const auto& t : order) {
            name += (t == live ? "live " : t == closed ? "closed " : "silent ");
            to.addrs.push_back(TransportAddr::ip(t));
        }
        SCOPED_TRACE(name);
        Endpoint b = bind_endpoint();
        auto out = rt.run(
            [&]() -> asio::awaitable<std::string> {
                auto r = co_await (b.connect(to, kAlpn) || sleep_for(bound(5000)));
                if (r.index() == 1) co_return "no connection within the bound";
                auto& c = std::get<0>(r);
                if (!c.ok()) co_return c.error().to_string();
                auto p = co_await c->open_bi();
                if (!p.ok()) co_return p.error().to_string();
                auto [tx, rx] = std::move(p).value();
                co_return co_await round_trip(tx, rx, pattern(3000));
            }(),
            10000ms, "connect");
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, "intact");
        EXPECT_TRUE(wait_for_count(b, 0, bound(3000))) << "the losing attempts and the winner, once dropped, must go";
    }
}

// A dial fails only when every address has failed, and says why each did.
TEST(EndpointConnect, WhenEveryAddressFailsTheTextGivesTheCauseOfEach) {
    Runtime rt;
    endpoint::Options o;
    o.idle_timeout = bound(1000);
    Endpoint b = bind_endpoint(o);
    MuteSocket mute;
    const std::string closed1 = "127.0.0.1:" + std::to_string(closed_udp_port());
    const std::string closed2 = "127.0.0.1:" + std::to_string(closed_udp_port());
    EndpointAddr to{endpoint::IdentitySecretKey::generate().public_key(),
                    {TransportAddr::ip(closed1), TransportAddr::ip(mute.addr()), TransportAddr::ip(closed2),
                     TransportAddr::ip("[::1]:9")}};
    auto out = rt.run(
        [&]() -> asio::awaitable<std::string> {
            auto r = co_await b.connect(to, kAlpn);
            co_return r.ok() ? std::string("connected") : r.error().to_string();
        }(),
        10000ms, "connect");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "connect failed: every address failed: " + closed1 + " unreachable: Connection refused; " +
                        mute.addr() + ": timed out: no answer from the peer; " + closed2 +
                        " unreachable: Connection refused; [::1]:9: not of this socket's address family");
    EXPECT_TRUE(wait_for_count(b, 0, bound(2000)));
}

bool wait_for_count(const Endpoint& ep, size_t want, Ms within) {
    auto deadline = std::chrono::steady_clock::now() + bound(within.count());
    while (ep.connection_count() != want && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return ep.connection_count() == want;
}

// Starts a dial and forgets it; it ends when its endpoint goes.
void dial_and_forget(Runtime& rt, Endpoint& from, EndpointAddr to) {
    asio::co_spawn(
        rt.ioc(),
        [](asio::awaitable<Result<Connection, endpoint::EndpointError>> dial) -> asio::awaitable<void> {
            (void)co_await std::move(dial);
        }(from.connect(std::move(to), kAlpn)),
        asio::detached);
}

// A dial from the acceptor's side after `stalled` handshakes from elsewhere wait: whether it
// gets in within a few seconds ("intact"), or, with `while_up`, what that says once the
// round trip is done and while the connection is still up.
std::string connect_and_echo(Runtime& rt, Endpoint& from, const Endpoint& to,
                             const std::function<std::string()>& while_up = {}) {
    auto out = rt.run(
        [&]() -> asio::awaitable<std::string> {
            auto r = co_await (from.connect(to.addr(), kAlpn) || sleep_for(bound(10000)));
            if (r.index() == 1) co_return "locked out";
            auto& c = std::get<0>(r);
            if (!c.ok()) co_return c.error().to_string();
            auto p = co_await c->open_bi();
            if (!p.ok()) co_return p.error().to_string();
            auto [tx, rx] = std::move(p).value();
            auto echoed = co_await round_trip(tx, rx, pattern(5000));
            if (echoed != "intact" || !while_up) co_return echoed;
            co_return while_up();
        }(),
        30000ms, "connect from another source");
    return out ? *out : "no result";
}

// Clients at one address that start handshakes and never answer (the relay lets nothing but
// Retry packets reach them): past the Retry threshold a client must prove its address, and
// one address gets only `handshakes_per_source` handshakes at once, so a client at another
// address still gets in.
TEST(EndpointConnect, StalledHandshakesFromOneSourceLockNobodyOut) {
    Runtime rt;
    endpoint::Options o;
    o.retry_threshold = 4;
    o.handshakes_per_source = 2;
    // The stalled handshakes outlast the test: their expiry must not be what lets C in.
    o.handshake_timeout = bound(120000);
    Endpoint a = bind_endpoint(o);
    Endpoint b = bind_endpoint();
    Endpoint c = bind_endpoint();
    a.listen(kAlpn);
    asio::co_spawn(rt.ioc(), echo_server(a), asio::detached);
    Relay relay(port_of(a), 0, 0, "127.0.0.3");
    relay.only_retry_to_client = true;
    // What would break the cap comes first: every dial's first Initial and, for each dial past
    // the fourth (answered with a Retry), its Initial with the token, pass the relay. The dials
    // go in bursts that the relay's receive buffer holds: 300 Initials at once overflow it on a
    // busy machine, and a lost Initial waits for the dial's back-off to be sent again.
    constexpr int kDials = 300, kBurst = 20;
    const auto initials_of = [](int dials) { return dials + std::max(0, dials - 4); };
    for (int sent = 0; sent < kDials;) {
        for (int i = 0; i < kBurst; ++i, ++sent) dial_and_forget(rt, b, via(a, relay.port(), "127.0.0.3"));
        const auto deadline = std::chrono::steady_clock::now() + bound(20000);
        while (relay.from_client < initials_of(sent) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(relay.from_client, initials_of(sent))
            << "the Initials of " << sent << " dials did not reach the acceptor";
    }
    // The first four are taken as they come, two more after their Retry.
    EXPECT_TRUE(wait_for_count(a, 6, 10000ms)) << a.connection_count() << " handshakes from one source";
    // Then a dial from another source, which the acceptor reads after all of them: while it
    // is up, the acceptor holds it and the capped handshakes only.
    EXPECT_EQ(connect_and_echo(rt, c, a, [&] { return std::to_string(a.connection_count()) + " connections"; }),
              "7 connections")
        << "handshakes from one source must stay capped";
}

// With a threshold of 0 every client goes through a Retry and still connects.
TEST(EndpointConnect, RetryRoundTripEndsInAWorkingConnection) {
    Runtime rt;
    endpoint::Options o;
    o.retry_threshold = 0;
    Endpoint a = bind_endpoint(o);
    Endpoint c = bind_endpoint();
    a.listen(kAlpn);
    asio::co_spawn(rt.ioc(), echo_server(a), asio::detached);
    EXPECT_EQ(connect_and_echo(rt, c, a), "intact");
}

// The acceptor drops a handshake that its client never completes.
TEST(EndpointConnect, AcceptorDropsAnUnfinishedHandshake) {
    Runtime rt;
    endpoint::Options o;
    o.handshake_timeout = bound(1000);  // long enough to be seen before it ends the handshake
    Endpoint a = bind_endpoint(o);
    Endpoint b = bind_endpoint();
    a.listen(kAlpn);
    Relay relay(port_of(a), 0, 0);
    relay.only_retry_to_client = true;
    dial_and_forget(rt, b, via(a, relay.port()));
    ASSERT_TRUE(wait_for_count(a, 1, 5000ms)) << "the dial made no connection";
    relay.drop_to_server = true;  // the client falls silent
    EXPECT_TRUE(wait_for_count(a, 0, 3000ms)) << "the handshake outlived its time-out";
}

// Whether a datagram waits on `fd` now.
bool datagram_waiting(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Completes with true once a datagram waits on `fd`, or with false after `within`.
asio::awaitable<bool> datagram_arrives(int fd, Ms within) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!datagram_waiting(fd)) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
    }
    co_return true;
}

// While an address stays silent the dial tries the next one `attempt_delay` after it, and a
// dial its caller gave up tries no more. The given-up dial's next attempt was due before the
// later dial's: when the later one has reached its second address, the given-up one would
// have reached its own.
TEST(EndpointConnect, TheNextAddressIsTriedAfterTheAttemptDelayAndAGivenUpDialTriesNoMore) {
    Runtime rt;
    endpoint::Options o;
    o.attempt_delay = bound(1500);  // well past the time the first Initial takes to arrive
    o.idle_timeout = bound(60000);  // no attempt may end by itself while the test looks
    Endpoint b = bind_endpoint(o);
    MuteSocket given_up1, given_up2, later1, later2;
    const auto peer = endpoint::IdentitySecretKey::generate().public_key();
    auto to = [&](const MuteSocket& x, const MuteSocket& y) {
        return EndpointAddr{peer, {TransportAddr::ip(x.addr()), TransportAddr::ip(y.addr())}};
    };
    auto out = rt.run(
        [&]() -> asio::awaitable<std::string> {
            EndpointAddr first_to = to(given_up1, given_up2), later_to = to(later1, later2);
            auto first = co_await (b.connect(std::move(first_to), kAlpn) || datagram_arrives(given_up1.fd, bound(5000)));
            if (first.index() == 0) co_return "the first dial ended by itself";
            if (!std::get<1>(first)) co_return "the first dial's first address heard nothing";
            if (datagram_waiting(given_up2.fd)) co_return "the second address was tried before the delay";
            auto later = co_await (b.connect(std::move(later_to), kAlpn) || datagram_arrives(later2.fd, bound(10000)));
            if (later.index() == 0) co_return "the later dial ended by itself";
            if (!std::get<1>(later)) co_return "the later dial never tried its second address";
            if (!datagram_waiting(later1.fd)) co_return "the later dial skipped its first address";
            co_return "staggered";
        }(),
        30000ms, "staggered dials");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "staggered");
    EXPECT_FALSE(datagram_waiting(given_up2.fd)) << "a dial given up must start no attempt after it";
    EXPECT_TRUE(wait_for_count(b, 0, bound(2000))) << b.connection_count() << " attempts left after both dials";
}

// An IP address whose text does not parse is passed over; when none parses, the dial says so
// rather than blaming the address family.
TEST(EndpointConnect, AddressesThatDoNotParseArePassedOverAndNamedWhenNoneParses) {
    Runtime rt;
    Endpoint a = bind_endpoint();
    Endpoint b = bind_endpoint();
    a.listen(kAlpn);
    asio::co_spawn(rt.ioc(), echo_server(a), asio::detached);
    const std::string id = a.id().to_hex();
    struct Row {
        const char* name;
        std::vector<TransportAddr> addrs;
        std::string want;
    };
    const Row rows[] = {
        {"none parses",
         {TransportAddr::ip("not an address"), TransportAddr::ip("127.0.0.1"), TransportAddr::ip("[::1")},
         "connect failed: no address of " + id + " could be parsed as an IP socket address"},
        {"none parses, beside a relay",
         {TransportAddr::relay("https://relay.invalid/"), TransportAddr::ip("host:1")},
         "connect failed: no address of " + id + " could be parsed as an IP socket address"},
        {"the one that parses is of the other family",
         {TransportAddr::ip("not an address"), TransportAddr::ip("[::1]:9")},
         "connect failed: no address of " + id + " is reachable from this socket's address family"},
        {"the one that parses answers", {TransportAddr::ip("not an address"), TransportAddr::ip(a.local_addr())},
         "intact"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto out = rt.run(
            [&]() -> asio::awaitable<std::string> {
                // Named first: g++ 12 mishandles a brace-initialised temporary across a co_await.
                EndpointAddr addr{a.id(), row.addrs};
                auto r = co_await b.connect(std::move(addr), kAlpn);
                if (!r.ok()) co_return r.error().to_string();
                auto p = co_await r->open_bi();
                if (!p.ok()) co_return p.error().to_string();
                auto [tx, rx] = std::move(p).value();
                co_return co_await round_trip(tx, rx, pattern(1000));
            }(),
            10000ms, row.name);
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, row.want);
    }
}

TEST(EndpointConnect, BindFailureIsABindError) {
    auto r = Endpoint::bind("not an address", endpoint::IdentitySecretKey::generate());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().rfind("endpoint bind failed: ", 0), 0u) << r.error().to_string();
    Endpoint a = bind_endpoint();
    auto taken = Endpoint::bind(a.local_addr(), endpoint::IdentitySecretKey::generate());
    ASSERT_FALSE(taken.ok()) << "the port is in use";
    EXPECT_EQ(taken.error().to_string().rfind("endpoint bind failed: ", 0), 0u);
}

}  // namespace

