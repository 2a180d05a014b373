// Connecting: both ends learn each other's proved key, and a dial that reaches the wrong
// key, an unregistered protocol label or no dialable address fails with a clear text.
#include "net/endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "endpoint_support.hpp"

namespace {

using namespace endpoint_test;
using endpoint::Connection;
using endpoint::Endpoint;
using endpoint::EndpointAddr;
using endpoint::TransportAddr;

// Accepting and dialing run in one coroutine, and each side's view is compared with the other
// endpoint's own id and bound address.
TEST(EndpointConnect, BothEndsLearnTheProvedKeys) {
    Runtime rt;
    Endpoint a = bind_endpoint();
    Endpoint b = bind_endpoint();
    // The label has to be registered before the dial: RefusalsNameTheirCause shows that a dial for
    // a label not listened on fails with "no application protocol".
    a.listen(kAlpn);
    auto out = rt.run(
        [&]() -> asio::awaitable<bool> {
            // `&&` starts both operations and resumes when both are done. Awaiting accept on its
            // own first would suspend before the dial that it waits for has begun.
            auto [sp, cp] = co_await (opt(a.accept(kAlpn)) && opt(endpoint::connect_alpn(b, endpoint::own_addr(a), kAlpn)));
            auto& c = *cp;
            auto& s = *sp;
            EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().to_string());
            EXPECT_TRUE(s.ok());
            // A failed result must not be dereferenced below; returning false makes the ASSERT
            // after the run stop the test.
            if (!c.ok() || !s.ok()) co_return false;
            EXPECT_EQ(c->remote_id(), a.id()) << "the dialer learns the key it dialed";
            EXPECT_EQ(s->remote_id(), b.id()) << "the acceptor learns the dialer's key";
            EXPECT_EQ(c->alpn(), kAlpn);
            EXPECT_EQ(s->alpn(), kAlpn);
            auto ra = endpoint::remote_addr(c.value());
            EXPECT_EQ(ra.id, a.id());
            // Exactly one address is expected, the one the other endpoint is bound to. An
            // additional address would fail the comparison as well.
            EXPECT_EQ(ra.addrs, std::vector<TransportAddr>{TransportAddr::ip(a.local_addr())});
            auto rb = endpoint::remote_addr(s.value());
            EXPECT_EQ(rb.addrs, std::vector<TransportAddr>{TransportAddr::ip(b.local_addr())});
            co_return true;
        }(),
        5000ms, "connect");
    ASSERT_TRUE(out && *out);
    EXPECT_EQ(endpoint::endpoint_id_hex(a), a.id().to_hex());
    // Two hex digits stand for each byte, so 64 digits are a key of 32 bytes.
    EXPECT_EQ(endpoint::endpoint_id_hex(a).size(), 64u);
    EXPECT_EQ(endpoint::endpoint_clone(a).id(), a.id());
}

// The dialed address carries a key and an empty address list, so the dial can reach `a` only with
// what the resolver returns for that key.
TEST(EndpointConnect, DialsThroughTheResolverWhenTheAddressHasNone) {
    Runtime rt;
    Endpoint a = bind_endpoint();
    Endpoint b = bind_endpoint();
    a.listen(kAlpn);
    std::map<std::string, std::vector<TransportAddr>> directory{{a.id().to_hex(), a.addr().addrs}};
    // The directory is captured by value, so the resolver owns its copy and does not depend on the
    // local variable. A key it does not know gives an empty list.
    b.set_resolver([directory](const endpoint::IdentityPublicKey& k) {
        auto it = directory.find(k.to_hex());
        return it == directory.end() ? std::vector<TransportAddr>{} : it->second;
    });
    auto out = rt.run(
        [&]() -> asio::awaitable<std::string> {
            asio::co_spawn(rt.ioc(), echo_server(a), asio::detached);
            auto c = co_await b.connect(EndpointAddr{a.id(), {}}, kAlpn);
            // Success and failure both come back as text, so a failed dial shows its reason in the
            // comparison with the expected id.
            co_return c.ok() ? c->remote_id().to_hex() : c.error().to_string();
        }(),
        5000ms, "resolved connect");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, a.id().to_hex());
}

// One row of the refusal table: what to dial, with which label, and the pieces of text the error
// must contain.
struct Refusal {
    const char* name;
    // A function and not a value, because the target's id and addresses are known only once it is
    // bound.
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
             // The address is the target's real one but the key is a fresh one, so the dial
             // reaches an endpoint that proves a different key.
             return EndpointAddr{endpoint::IdentitySecretKey::generate().public_key(), t.addr().addrs};
         },
         kAlpn, {"connect failed: ", "peer id mismatch"}},
        {"unregistered label", [](const Endpoint& t) { return t.addr(); }, "orvo-test/other",
         {"connect failed: ", "no application protocol"}},
        {"relay only",
         [](const Endpoint& t) {
             // The id is right, but the only address given is a relay, and the error has to name
             // that as the cause.
             return EndpointAddr{t.id(), {TransportAddr::relay("https://relay.invalid/")}};
         },
         kAlpn, {"connect failed: ", "relay"}},
        {"no address, no resolver", [](const Endpoint& t) { return EndpointAddr{t.id(), {}}; }, kAlpn,
         {"connect failed: ", "no resolver"}},
    };
    // All rows share the same two endpoints, so a refusal must also leave both usable for the next
    // dial.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = rt.run(
            [&]() -> asio::awaitable<std::string> {
                auto r = co_await b.connect(c.addr(a), c.alpn);
                // An unexpected success yields "connected", which contains none of the required
                // pieces, so the searches below fail.
                co_return r.ok() ? std::string("connected") : r.error().to_string();
            }(),
            5000ms, c.name);
        ASSERT_TRUE(out);
        for (const auto& part : c.must_say) EXPECT_NE(out->find(part), std::string::npos) << *out;
    }
    // A refused handshake hands the acceptor nothing.
    auto none = rt.run(
        [&]() -> asio::awaitable<bool> {
            // `||` ends with whichever operation finishes first: index 0 means a connection was
            // accepted, index 1 that 300 ms passed without one.
            auto r = co_await (a.accept(kAlpn) || sleep_for(300ms));
            co_return r.index() == 0;
        }(),
        5000ms, "accept after refusals");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << "a refused peer must never become an accepted connection";
}

TEST(EndpointConnect, UnresponsiveAddressIsBoundedByTheCallerAndLeavesNothing) {
    Runtime rt;
    Endpoint b = bind_endpoint();
    // A socket that receives and never answers.
    int mute = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then writes it into
    // `sa` for the dial address below.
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
            // The caller's timer wins with index 1 and cancels the dial, which the mute socket
            // would otherwise leave waiting.
            auto r = co_await (b.connect(silent, kAlpn) || sleep_for(300ms));
            co_return static_cast<int>(r.index());
        }(),
        5000ms, "bounded connect");
    ::close(mute);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, 1) << "the caller's timer must end the dial";
    // The connection may be released slightly after the cancelled await returns, so the count is
    // polled up to a deadline and not read just once.
    auto deadline = std::chrono::steady_clock::now() + bound(2000);
    while (b.connection_count() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(b.connection_count(), 0u) << "a cancelled dial must leave no connection behind";
}

// Unlike the test before, the caller sets no timer of its own: the endpoint's handshake timeout
// has to end the dial.
TEST(EndpointConnect, HandshakeThatNeverCompletesIsDropped) {
    Runtime rt;
    endpoint::Options o;
    // Far below the 5000 ms limit of the run, so the dial's own error arrives before the run gives
    // up.
    o.handshake_timeout = 300ms;
    Endpoint b = bind_endpoint(o);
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
        [&]() -> asio::awaitable<std::string> {
            auto r = co_await b.connect(silent, kAlpn);
            co_return r.ok() ? std::string("connected") : r.error().to_string();
        }(),
        5000ms, "connect without answer");
    ::close(mute);
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("connect failed: timed out"), std::string::npos) << *out;
    // Read without polling: once connect has returned its error, the connection must already be
    // gone.
    EXPECT_EQ(b.connection_count(), 0u);
}

TEST(EndpointConnect, BindFailureIsABindError) {
    auto r = Endpoint::bind("not an address", endpoint::IdentitySecretKey::generate());
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match only at the very start, so this checks a prefix.
    EXPECT_EQ(r.error().to_string().rfind("endpoint bind failed: ", 0), 0u) << r.error().to_string();
    Endpoint a = bind_endpoint();
    // `a` is still alive and holds its port, so a second bind to the same concrete address must
    // fail.
    auto taken = Endpoint::bind(a.local_addr(), endpoint::IdentitySecretKey::generate());
    ASSERT_FALSE(taken.ok()) << "the port is in use";
    EXPECT_EQ(taken.error().to_string().rfind("endpoint bind failed: ", 0), 0u);
}

}  // namespace

