// A time bound around one coroutine of the network runtime, and a way to run a blocking
// call off that runtime's thread. Include only in .cpp files: it pulls in Asio.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace bounded {

// `op`'s result, or none when `limit` passed first (or the caller was cancelled); `op` is
// then cancelled and awaited, so nothing of it runs on afterwards.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::nullopt;
}

// The helper threads for blocking calls of the network runtime (name resolution, the time
// server's round trip).
asio::thread_pool& blocking_pool();

template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F>>> call_on_pool(F f) {
    co_return f();
}

// Runs `f` on the helper threads and resumes on the caller's executor with its result. Not
// cancellable: a cancelled caller still waits for `f` to return.
template <class F>
asio::awaitable<std::invoke_result_t<F>> off_thread(F f) {
    // A named, lazily started task: g++ 12 destroys a capturing closure built inside a
    // co_await expression twice. The result travels in an optional because Asio's spawned
    // tasks need a default-constructible value.
    // The task gets no cancellation of its own: wired to the caller's, a cancel written on the
    // caller's thread would race with the helper thread reading the task's state.
    asio::awaitable<std::optional<std::invoke_result_t<F>>> task = call_on_pool(std::move(f));
    auto r = co_await asio::co_spawn(blocking_pool(), std::move(task),
                                     asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_return std::move(*r);
}

}  // namespace bounded
