// The in-process queue between threads: bounded or unbounded, a send that never blocks and
// tells a full queue from a closed one, and a blocking receive with or without a time-out.
// The queue is closed for senders once its receiver is gone, and for the receiver once the
// last sender is gone and nothing is left in it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "common/result.hpp"

namespace channel {

enum class SendError { Full, Closed };
enum class RecvError { Timeout, Closed };

namespace detail {
template <class T>
struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> items;
    size_t capacity = 0;  // 0: unbounded
    size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
    Sender(const Sender& o) : s_(o.s_) {
        if (s_) {
            std::lock_guard l(s_->m);
            ++s_->senders;
        }
    }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `item` unless the queue is full or its receiver is gone; never blocks.
    // Errors: SendError::Full (the item is dropped), SendError::Closed (the receiver is gone).
    Status<SendError> try_send(T item) {
        {
            std::lock_guard l(s_->m);
            if (!s_->receiver_alive) return err(SendError::Closed);
            if (s_->capacity != 0 && s_->items.size() >= s_->capacity) return err(SendError::Full);
            s_->items.push_back(std::move(item));
        }
        s_->cv.notify_one();
        return Unit{};
    }

    bool is_closed() const {
        std::lock_guard l(s_->m);
        return !s_->receiver_alive;
    }

    size_t len() const {
        std::lock_guard l(s_->m);
        return s_->items.size();
    }

    // Whether two senders feed the same queue.
    bool same_channel(const Sender& o) const { return s_ == o.s_; }

private:
    void release() {
        if (!s_) return;
        bool last;
        {
            std::lock_guard l(s_->m);
            last = --s_->senders == 0;
        }
        if (last) s_->cv.notify_all();
        s_.reset();
    }
    std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        s_ = std::move(o.s_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Blocks until an item arrives; none once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        std::unique_lock l(s_->m);
        s_->cv.wait(l, [&] { return !s_->items.empty() || s_->senders == 0; });
        return pop(l);
    }

    // Waits at most `timeout` for an item. Errors: RecvError::Timeout (none came in time),
    // RecvError::Closed (every sender is gone and the queue is empty).
    Result<T, RecvError> recv_timeout(std::chrono::nanoseconds timeout) {
        std::unique_lock l(s_->m);
        bool ready = s_->cv.wait_for(l, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
        if (!ready) return err(RecvError::Timeout);
        auto v = pop(l);
        if (!v) return err(RecvError::Closed);
        return std::move(*v);
    }

    // Never waits, not even for the lock's condition: a timed wait of zero still costs a
    // trip through the condition variable. Errors: RecvError::Timeout (the queue is empty
    // now), RecvError::Closed (empty, and every sender is gone).
    Result<T, RecvError> try_recv() {
        std::unique_lock l(s_->m);
        if (auto v = pop(l)) return std::move(*v);
        return err(s_->senders == 0 ? RecvError::Closed : RecvError::Timeout);
    }

    // Ends the queue for its senders; items still queued are dropped.
    void close() {
        if (!s_) return;
        std::deque<T> dropped;
        {
            std::lock_guard l(s_->m);
            s_->receiver_alive = false;
            dropped.swap(s_->items);
        }
        s_.reset();
    }

private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
        if (s_->items.empty()) return std::nullopt;
        T v = std::move(s_->items.front());
        s_->items.pop_front();
        return v;
    }
    std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make(size_t capacity) {
    auto s = std::make_shared<detail::State<T>>();
    s->capacity = capacity;
    s->senders = 1;
    return {Sender<T>(s), Receiver<T>(s)};
}

// A queue that holds at most `capacity` items (capacity > 0).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity) {
    if (capacity == 0) fatal("channel::bounded: capacity 0");
    return make<T>(capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    return make<T>(0);
}

}  // namespace channel
