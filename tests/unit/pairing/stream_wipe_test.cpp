// A stream may carry a secret (a subnet's seed in a ceremony): bytes that arrived and were
// never read are wiped when the stream goes, even when its endpoint closed first and the
// handle that held them is the last thing to let go.
#include <sodium.h>

#include <cstring>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "endpoint/endpoint.hpp"
#include "pairing/memscan.hpp"
#include "support/endpoint_support.hpp"

namespace {

using namespace endpoint_test;

// Two endpoints on one runtime and a connection between them; `a` accepts (`server`).
struct Linked {
    explicit Linked(endpoint::Options a_opts = {}) : a(bind_endpoint(a_opts)), b(bind_endpoint()) {
        a->listen(kAlpn);
        auto pair = rt.run(link(*a, *b, a->addr()), Ms(5000), "link");
        if (pair && *pair) conns.emplace(std::move(**pair));
    }
    endpoint::Connection& client() { return conns->first; }
    endpoint::Connection& server() { return conns->second; }
    Runtime rt;
    std::optional<endpoint::Endpoint> a, b;
    std::optional<std::pair<endpoint::Connection, endpoint::Connection>> conns;
};

TEST(WipedStreams, BytesLeftUnreadAreWipedWhenTheLastHandleGoesAfterItsEndpoint) {
    struct Row {
        const char* name;
        size_t read_first;  // bytes the reader takes before it stops reading
    };
    const Row rows[] = {{"none read", 0}, {"a part read", 16}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        uint8_t secret[48];
        randombytes_buf(secret, sizeof secret);
        // What stays unread; it spans both writes, so only the receiver ever holds it whole.
        memscan::Masked unread;
        unread.append(secret + row.read_first, sizeof secret - row.read_first);
        std::optional<endpoint::RecvStream> held;
        {
            Linked l;
            ASSERT_TRUE(l.conns);
            auto& client = l.client();
            auto& server = l.server();
            auto sent = l.rt.run(
                [&]() -> asio::awaitable<std::string> {
                    auto p = co_await client.open_bi();
                    if (!p.ok()) co_return "open: " + p.error().to_string();
                    auto [tx, rx] = std::move(p).value();
                    // Cut inside the secret: neither write holds it whole.
                    for (auto [from, to] : {std::pair<size_t, size_t>{0, 24}, {24, sizeof secret}}) {
                        auto w = co_await tx.write_all(std::string(secret + from, secret + to));
                        if (!w.ok()) co_return "write: " + w.error().to_string();
                    }
                    auto in = co_await server.accept_bi();
                    if (!in.ok()) co_return "accept: " + in.error().to_string();
                    auto got = co_await in.value().second.read_exact(row.read_first);
                    if (!got.ok()) co_return "read: " + got.error().to_string();
                    sodium_memzero(got.value().data(), got.value().size());
                    if (auto e = co_await buffered_at_least(*l.a, sizeof secret - row.read_first); !e.empty())
                        co_return e;
                    held.emplace(std::move(in.value().second));
                    co_return std::string();
                }(),
                Ms(10000), "send");
            ASSERT_TRUE(sent);
            ASSERT_EQ(*sent, "");
            client.close(0, "");
            server.close(0, "");
            l.a.reset();
            l.b.reset();
        }
        // The endpoint is gone, so the handle's own clean-up can no longer run on its thread.
        held.reset();
        sodium_memzero(secret, sizeof secret);
        EXPECT_TRUE(memscan::find(unread).empty()) << "unread stream bytes were left in memory";
    }
}

// A chunk read takes the full blocks already there ahead, for the reads after it: a secret in
// one of those that the reader never gets to is wiped as any unread byte is, when the
// connection is closed and forgotten, and when the last handle goes after its endpoint.
TEST(WipedStreams, BytesTakenAheadAndNeverReadAreWiped) {
    struct Row {
        const char* name;
        bool forget;  // close_and_forget; else the endpoint goes first, then the handle
    };
    const Row rows[] = {{"closed and forgotten", true}, {"the last handle goes after its endpoint", false}};
    constexpr size_t kBlock = endpoint::kMaxReadChunk, kAt = kBlock + 1000, kAll = 3 * kBlock;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        uint8_t secret[48];
        randombytes_buf(secret, sizeof secret);
        memscan::Masked needle;
        needle.append(secret, sizeof secret);
        std::optional<endpoint::RecvStream> held;
        {
            Linked l;
            ASSERT_TRUE(l.conns);
            auto& client = l.client();
            auto& server = l.server();
            auto got = l.rt.run(
                [&]() -> asio::awaitable<std::string> {
                    auto p = co_await client.open_bi();
                    if (!p.ok()) co_return "open: " + p.error().to_string();
                    auto [tx, rx] = std::move(p).value();
                    // The secret in the stream's second block, cut between two writes.
                    std::string first(kAt, 'f');
                    first.append(reinterpret_cast<const char*>(secret), 24);
                    std::string second(reinterpret_cast<const char*>(secret) + 24, sizeof secret - 24);
                    second.append(kAll - kAt - sizeof secret, 'g');
                    for (auto* part : {&first, &second}) {
                        auto w = co_await tx.write_all(*part);
                        sodium_memzero(part->data(), part->size());
                        if (!w.ok()) co_return "write: " + w.error().to_string();
                    }
                    auto in = co_await server.accept_bi();
                    if (!in.ok()) co_return "accept: " + in.error().to_string();
                    if (auto e = co_await buffered_at_least(*l.a, kAll); !e.empty()) co_return e;
                    auto chunk = co_await in.value().second.read_chunk();
                    if (!chunk.ok() || !chunk.value()) co_return "no chunk";
                    if (chunk.value()->size() != kBlock) co_return "the first chunk is not the first block";
                    sodium_memzero(chunk.value()->data(), chunk.value()->size());
                    held.emplace(std::move(in.value().second));
                    co_return std::string();
                }(),
                Ms(10000), "send");
            ASSERT_TRUE(got);
            ASSERT_EQ(*got, "");
            sodium_memzero(secret, sizeof secret);
            if (row.forget) {
                ASSERT_FALSE(memscan::find(needle).empty()) << "the set-up left no copy of the secret to wipe";
                auto forgot = l.rt.run(server.close_and_forget(0, ""), Ms(5000), "close_and_forget");
                ASSERT_TRUE(forgot);
                EXPECT_TRUE(memscan::find(needle).empty()) << "a block taken ahead was left in memory";
            }
            client.close(0, "");
            server.close(0, "");
            l.a.reset();
            l.b.reset();
        }
        held.reset();
        EXPECT_TRUE(memscan::find(needle).empty()) << "a block taken ahead was left in memory";
    }
}

// Closing a connection with close_and_forget leaves nothing the peer sent in this process: not
// in the transport's own buffers (it decrypted every packet into them), nor in a stream's
// unread bytes. The secret travels whole in one packet, far enough into it that the small
// packets which follow (acknowledgements) cannot overwrite it in the buffer it was decrypted
// into: the stream's window is full when it is written, so both of its halves wait and go out
// together once the reader makes room.
TEST(WipedStreams, ClosingAndForgettingLeavesNothingThePeerSentInMemory) {
    struct Row {
        const char* name;
        bool read_secret;  // the reader takes the secret (and wipes its copy) before the close
        bool peer_closes;  // the peer closes first, so this side only drains
    };
    const Row rows[] = {
        {"read, then closed", true, false},
        {"left unread, then closed", false, false},
        {"read, the peer closed first", true, true},
    };
    constexpr size_t kWindow = 1024, kFiller = 900;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        uint8_t secret[48];
        randombytes_buf(secret, sizeof secret);
        memscan::Masked needle;
        needle.append(secret, sizeof secret);
        endpoint::Options small;
        small.stream_window = kWindow;
        Linked l(small);
        ASSERT_TRUE(l.conns);
        auto& client = l.client();
        auto& server = l.server();
        std::optional<endpoint::RecvStream> held;
        auto got = l.rt.run(
            [&]() -> asio::awaitable<std::string> {
                auto p = co_await client.open_bi();
                if (!p.ok()) co_return "open: " + p.error().to_string();
                auto [tx, rx] = std::move(p).value();
                // The first write fills the window; the two after it wait for room.
                std::string head(kFiller, 'f');
                head.append(reinterpret_cast<const char*>(secret), 24);
                std::string parts[] = {std::string(kWindow, 'w'), std::move(head),
                                       std::string(reinterpret_cast<const char*>(secret) + 24, sizeof secret - 24)};
                for (auto& part : parts) {
                    auto r = co_await tx.write_all(part);
                    sodium_memzero(part.data(), part.size());
                    if (!r.ok()) co_return "write: " + r.error().to_string();
                }
                auto in = co_await server.accept_bi();
                if (!in.ok()) co_return "accept: " + in.error().to_string();
                auto& srx = in.value().second;
                auto first = co_await srx.read_exact(kWindow);
                if (!first.ok()) co_return "read: " + first.error().to_string();
                const size_t rest = kFiller + sizeof secret;
                if (row.read_secret) {
                    auto r = co_await srx.read_exact(rest);
                    if (!r.ok()) co_return "read: " + r.error().to_string();
                    const bool same = std::memcmp(r.value().data() + kFiller, secret, sizeof secret) == 0;
                    sodium_memzero(r.value().data(), r.value().size());
                    if (!same) co_return std::string("the secret arrived changed");
                } else {
                    if (auto e = co_await buffered_at_least(*l.a, rest); !e.empty()) co_return e;
                }
                held.emplace(std::move(srx));
                if (row.peer_closes) {
                    client.close(0, "");
                    (void)co_await server.closed();
                }
                co_return std::string();
            }(),
            Ms(10000), "send");
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, "");
        sodium_memzero(secret, sizeof secret);
        // A connection still open holds it; one the peer closed may have let it go already.
        if (!row.peer_closes) {
            ASSERT_FALSE(memscan::find(needle).empty()) << "the set-up left no copy of the secret to wipe";
        }
        auto forgot = l.rt.run(server.close_and_forget(0, ""), Ms(5000), "close_and_forget");
        ASSERT_TRUE(forgot);
        EXPECT_TRUE(*forgot);
        EXPECT_TRUE(memscan::find(needle).empty())
            << "what the peer sent is still in memory: " << ::testing::PrintToString(memscan::find(needle));
        held.reset();
        client.close(0, "");
        l.a.reset();
        l.b.reset();
    }
}

}  // namespace
