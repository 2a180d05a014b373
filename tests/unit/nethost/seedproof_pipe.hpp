// An in-process duplex pipe for the seed-proof exchange: two one-way channels whose halves
// implement the exchange's stream interface, run on one io_context in the test's thread.
// Every byte written is also logged, so a test can count and inspect the frames each side
// sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "nethost/seedproof_exchange.hpp"
#include "support/endpoint_support.hpp"

namespace pipetest {

using Ms = std::chrono::milliseconds;
using endpoint_test::bound;

// One direction of the pipe.
struct Channel {
    explicit Channel(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    std::string buf;         // written, not yet read
    std::string log;         // everything ever written
    bool finished = false;   // the writer finished: reads past `buf` fail
    bool write_fails = false;  // every write fails (a broken stream)
    asio::steady_timer wake;   // cancelled to wake a waiting reader
};
using ChannelPtr = std::shared_ptr<Channel>;

class PipeSend final : public seedproofx::SendHalf {
public:
    explicit PipeSend(ChannelPtr c) : c_(std::move(c)) {}
    asio::awaitable<Status<seedproofx::StreamFault>> write_all(std::string bytes) override {
        if (c_->finished || c_->write_fails) co_return err(seedproofx::StreamFault{"write on a closed pipe"});
        c_->buf += bytes;
        c_->log += bytes;
        c_->wake.cancel();
        co_return Unit{};
    }
    asio::awaitable<Status<seedproofx::StreamFault>> finish() override {
        c_->finished = true;
        c_->wake.cancel();
        co_return Unit{};
    }

private:
    ChannelPtr c_;
};

class PipeRecv final : public seedproofx::RecvHalf {
public:
    explicit PipeRecv(ChannelPtr c) : c_(std::move(c)) {}
    asio::awaitable<Result<std::string, seedproofx::StreamFault>> read_exact(size_t n) override {
        while (c_->buf.size() < n) {
            if (c_->finished) co_return err(seedproofx::StreamFault{"pipe ended early"});
            c_->wake.expires_at(asio::steady_timer::time_point::max());
            asio::error_code ec;
            co_await c_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) {
                co_return err(seedproofx::StreamFault{"cancelled"});
            }
        }
        std::string out = c_->buf.substr(0, n);
        c_->buf.erase(0, n);
        co_return out;
    }

private:
    ChannelPtr c_;
};

// Both directions; side A's halves write to `a_to_b` and read `b_to_a`.
struct Duplex {
    explicit Duplex(asio::any_io_executor ex)
        : a_to_b(std::make_shared<Channel>(ex)), b_to_a(std::make_shared<Channel>(ex)),
          a_tx(a_to_b), a_rx(b_to_a), b_tx(b_to_a), b_rx(a_to_b) {}
    ChannelPtr a_to_b, b_to_a;
    PipeSend a_tx;
    PipeRecv a_rx;
    PipeSend b_tx;
    PipeRecv b_rx;
};

// The frame bodies in a channel's log (a torn tail is left out).
inline std::vector<std::string> frames_of(const std::string& log) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (log.size() - pos >= 4) {
        size_t len = 0;
        for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<uint8_t>(log[pos + i]);
        if (log.size() - pos - 4 < len) break;
        out.push_back(log.substr(pos + 4, len));
        pos += 4 + len;
    }
    return out;
}

// Runs `a` on a fresh io_context in this thread within `limit` (scaled); none, and a test
// failure naming `what`, past it.
template <class T>
std::optional<T> run_bounded(asio::io_context& ioc, asio::awaitable<T> a, Ms limit, const char* what) {
    std::optional<T> out;
    bool done = false;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
        out.emplace(co_await std::move(a));
        done = true;
    }, asio::detached);
    ioc.restart();
    ioc.run_for(bound(limit.count()));
    if (!done) ADD_FAILURE() << what << ": did not finish within " << bound(limit.count()).count() << " ms";
    return out;
}

}  // namespace pipetest
