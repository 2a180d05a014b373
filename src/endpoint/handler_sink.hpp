// The sink of an operation started from a caller's executor: the result goes back to that
// executor.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio.hpp>
#include <sodium.h>

#include "endpoint/op.hpp"
#include "endpoint/quic_transport.hpp"

namespace quic {

// Completes an awaitable's handler on its own executor, keeping that executor busy while the
// operation is parked.
template <class T, class H>
struct HandlerSink final : Op<T>::Sink {
    explicit HandlerSink(H&& h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
    void deliver(T v) override {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::move(handler), v = Carried{std::move(v)}, w = std::move(work)]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(std::move(v.value));
        });
    }
    // A result on its way to a waiter that may never run it (its executor stopped first):
    // received bytes it still holds then are wiped, as every received block is.
    struct Carried {
        T value;
        Carried(T v) : value(std::move(v)) {}
        Carried(Carried&&) = default;
        ~Carried() {
            if constexpr (std::is_same_v<T, Result<std::optional<std::string>, StreamError>>) {
                if (value.ok() && *value && !(*value)->empty()) sodium_memzero((*value)->data(), (*value)->size());
            }
        }
    };
    H handler;
    decltype(asio::prefer(std::declval<asio::associated_executor_t<H>>(),
                          asio::execution::outstanding_work.tracked)) work;
};

}  // namespace quic
