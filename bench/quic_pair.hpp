// Two QUIC endpoints on loopback, each on the network thread it starts, linked once before any
// timing, with a thread of their own for the coroutines that use the link: the endpoint's
// stream at its best, with neither the handshake nor a shared thread in its way. Endpoint `a`
// accepts and reads; `b` dials and writes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "endpoint/endpoint.hpp"

namespace quic_pair {

template <class T>
asio::awaitable<std::optional<T>> opt(asio::awaitable<T> a) {
    co_return co_await std::move(a);
}

// How the reader takes the stream: chunk by chunk (at most 64 KiB each), in reads of exactly
// `bytes`, or in reads of whatever is there up to `bytes` (as the network host's reader takes
// it, several chunks' worth at once).
struct ReadMode {
    enum class Kind { Chunk, Exact, Some } kind = Kind::Chunk;
    size_t bytes = 0;
};

class QuicPair {
public:
    // `bind` makes each endpoint, `a` first (so a caller may note the thread each starts).
    // Ends the process when the two cannot be linked: nothing can be measured then.
    QuicPair(const std::function<endpoint::Endpoint()>& bind, std::string alpn)
        : a(bind()), b(bind()), alpn_(std::move(alpn)), guard_(ioc.get_executor()), thread_([this] { ioc.run(); }) {
        a.listen(alpn_);
        auto f = asio::co_spawn(ioc, link(), asio::use_future);
        if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready || !f.get()) {
            std::fprintf(stderr, "bench: the endpoints could not be linked\n");
            std::abort();
        }
    }
    ~QuicPair() {
        client.reset();
        server.reset();
        guard_.reset();
        ioc.stop();
        thread_.join();
    }

    // `total` bytes on a new stream, written in pieces of `piece` (the last one cut short);
    // the reader takes them all as `mode` says, and answers one byte, which ends the transfer.
    asio::awaitable<bool> transfer(const std::string& piece, size_t total, ReadMode mode = {}) {
        using namespace asio::experimental::awaitable_operators;
        auto sender = [&]() -> asio::awaitable<bool> {
            auto p = co_await client->open_bi();
            if (!p.ok()) co_return false;
            auto& [tx, rx] = p.value();
            for (size_t sent = 0; sent < total; sent += piece.size()) {
                // Made before the co_await: a temporary of a conditional inside one is destroyed
                // twice by the compilers this builds with.
                std::string bytes = total - sent >= piece.size() ? piece : piece.substr(0, total - sent);
                if (!(co_await tx.write_all(std::move(bytes))).ok()) co_return false;
            }
            if (!(co_await tx.finish()).ok()) co_return false;
            auto ack = co_await rx.read_exact(1);
            co_return ack.ok();
        };
        auto receiver = [&]() -> asio::awaitable<bool> {
            auto p = co_await server->accept_bi();
            if (!p.ok()) co_return false;
            auto& [tx, rx] = p.value();
            size_t got = 0;
            while (mode.kind == ReadMode::Kind::Exact && got < total) {
                auto c = co_await rx.read_exact(std::min(mode.bytes, total - got));
                if (!c.ok()) co_return false;
                got += c.value().size();
            }
            const bool some = mode.kind == ReadMode::Kind::Some;
            for (;;) {
                // Not a conditional inside the co_await: see the sender above.
                Result<std::optional<std::string>, endpoint::StreamError> c = std::optional<std::string>();
                if (some) {
                    c = co_await rx.read_some(mode.bytes);
                } else {
                    c = co_await rx.read_chunk();
                }
                if (!c.ok()) co_return false;
                if (!c.value()) break;
                got += c.value()->size();
            }
            if (!(co_await tx.write_all("k")).ok()) co_return false;
            (void)co_await tx.finish();
            co_return got == total;
        };
        auto [x, y] = co_await (sender() && receiver());
        co_return x && y;
    }

    asio::io_context ioc;
    endpoint::Endpoint a, b;
    std::optional<endpoint::Connection> client, server;

private:
    asio::awaitable<bool> link() {
        using namespace asio::experimental::awaitable_operators;
        auto [s, c] = co_await (opt(a.accept(alpn_)) && opt(b.connect(a.addr(), alpn_)));
        if (!s->ok() || !c->ok()) co_return false;
        server.emplace(s->value());
        client.emplace(c->value());
        co_return true;
    }

    std::string alpn_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace quic_pair
