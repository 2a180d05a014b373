// A stream may carry a secret (a subnet's seed in a ceremony): bytes that arrived and were
// never read are wiped when the stream goes, even when its endpoint closed first and the
// handle that held them is the last thing to let go.
#include <sodium.h>

#include <optional>

#include <gtest/gtest.h>

#include "endpoint/endpoint.hpp"
#include "pairing/memscan.hpp"
#include "support/endpoint_support.hpp"

namespace {

using namespace endpoint_test;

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
            Runtime rt;
            std::optional<endpoint::Endpoint> a(bind_endpoint()), b(bind_endpoint());
            a->listen(kAlpn);
            auto pair = rt.run(link(*a, *b, a->addr()), Ms(5000), "link");
            ASSERT_TRUE(pair && *pair);
            // Named references, not a structured binding: clang 14 cannot capture one.
            auto& client = (*pair)->first;
            auto& server = (*pair)->second;
            auto sent = rt.run(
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
                    const size_t left = sizeof secret - row.read_first;
                    for (auto until = std::chrono::steady_clock::now() + bound(5000);;) {
                        if ((co_await a->stats()).receive_buffered >= left) break;
                        if (std::chrono::steady_clock::now() > until) co_return "the rest never arrived";
                        co_await sleep_for(Ms(2));
                    }
                    held.emplace(std::move(in.value().second));
                    co_return std::string();
                }(),
                Ms(10000), "send");
            ASSERT_TRUE(sent);
            ASSERT_EQ(*sent, "");
            client.close(0, "");
            server.close(0, "");
            a.reset();
            b.reset();
        }
        // The endpoint is gone, so the handle's own clean-up can no longer run on its thread.
        held.reset();
        sodium_memzero(secret, sizeof secret);
        EXPECT_TRUE(memscan::find(unread).empty()) << "unread stream bytes were left in memory";
    }
}

}  // namespace
