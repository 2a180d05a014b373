// Errors are values: every fallible operation returns a Result holding either its value or
// its module's error. Exceptions are kept for broken invariants, which are fatal.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace result {

// Writes one line to standard error and aborts: the reaction to a broken invariant.
[[noreturn]] void fatal(std::string_view message);

template <class E>
struct Err {
    E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

struct Unit {
    bool operator==(const Unit&) const = default;
};

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Result> &&
                                                !std::is_same_v<std::decay_t<U>, T>>>
    Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
    template <class F>
    Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { check(); return std::get<0>(v_); }
    const T& value() const& { check(); return std::get<0>(v_); }
    T&& value() && { check(); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { check_err(); return std::get<1>(v_); }
    const E& error() const& { check_err(); return std::get<1>(v_); }
    E&& error() && { check_err(); return std::get<1>(std::move(v_)); }

    T value_or(T other) const& { return ok() ? std::get<0>(v_) : std::move(other); }

private:
    void check() const {
        if (!ok()) fatal("Result::value() called on an error");
    }
    void check_err() const {
        if (ok()) fatal("Result::error() called on a value");
    }
    std::variant<T, E> v_;
};

// Result of an operation that yields nothing but may fail.
template <class E>
using Status = Result<Unit, E>;

}  // namespace result

using result::err;
using result::Err;
using result::fatal;
using result::Result;
using result::Status;
using result::Unit;

// Propagates the error of a Result expression out of the enclosing function.
#define ORVO_TRY(expr)                                           \
    do {                                                         \
        auto&& orvo_try_r_ = (expr);                             \
        if (!orvo_try_r_.ok()) return err(std::move(orvo_try_r_).error()); \
    } while (0)
