/*
 * Passes chunks and pauses from one producing thread to the sink and idle hook, by a direct call
 * or through a queue served by a second thread. The mutex guards the queue, the free slots and the
 * flags, but is released around each hook call and each copy into a slot. Order rests on `chunk`,
 * `idle` and `finish` being called from one thread.
 */
#include "term/sink_pipe.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>

#include "common/result.hpp"
#include "common/threads.hpp"

namespace reader {

// Zero slots become one: with none, `chunk` would wait forever for a free slot.
SinkPipe::SinkPipe(Sink& sink, Idle& idle, size_t slots) : sink_(sink), idle_(idle), slots_(slots ? slots : 1) {}

SinkPipe::~SinkPipe() { finish(); }

bool SinkPipe::threaded() const {
    std::lock_guard l(mu_);
    return thread_.joinable() || closed_;
}

void SinkPipe::wake_if(bool now, std::unique_lock<std::mutex>&) {
    if (now && sink_waiting_) items_cv_.notify_one();
}

void SinkPipe::chunk(std::string_view bytes, bool at_once) {
    if (bytes.size() > kChunkSize) fatal("output reader: a chunk larger than a read");
    std::unique_lock l(mu_);
    if (!no_thread_ && !at_once && !thread_.joinable() && !start()) no_thread_ = true;
    // An empty queue is not enough: the sink thread pops an item before its call, so `busy_` alone
    // shows a call still running.
    if ((at_once || no_thread_) && queue_.empty() && !busy_) {
        busy_ = true;
        l.unlock();
        sink_(bytes);
        l.lock();
        busy_ = false;
        return;
    }
    if (no_thread_) {
        // Only after finish, with the calls all made: nothing waits, so the branch above ran.
        fatal("output reader: a chunk handed over after the sink thread ended");
    }
    while (free_.empty()) {
        wake_if(true, l);
        room_cv_.wait(l);
    }
    const size_t slot = free_.back();
    free_.pop_back();
    // The slot is this thread's until it is queued.
    l.unlock();
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!bytes.empty()) std::memcpy(buffers_[slot].data(), bytes.data(), bytes.size());
    l.lock();
    queue_.push_back(Item{slot, bytes.size()});
    // With 16 slots a sleeping sink thread is woken by the fourth waiting chunk; with 2 slots the
    // second takes the last one and wakes it.
    wake_if(queue_.size() >= kWakeAt || free_.empty(), l);
}

void SinkPipe::idle() {
    std::unique_lock l(mu_);
    if (queue_.empty() && !busy_) {
        if (!idle_) return;
        busy_ = true;
        l.unlock();
        idle_();
        l.lock();
        busy_ = false;
        return;
    }
    // After the chunks still waiting; and the pause is when they must all go.
    queue_.push_back(Item{std::nullopt, 0});
    wake_if(true, l);
}

void SinkPipe::finish() {
    std::unique_lock l(mu_);
    no_thread_ = true;
    if (!thread_.joinable()) return;
    closed_ = true;
    items_cv_.notify_one();
    // The sink thread needs the mutex to drain the queue, so joining with it held would deadlock.
    l.unlock();
    thread_.join();
}

bool SinkPipe::start() {
    buffers_.assign(slots_, std::vector<char>(kChunkSize));
    free_.clear();
    for (size_t i = slots_; i-- > 0;) free_.push_back(i);
    auto t = threads::start(kSinkThreadName, [this] {
        (void)::pthread_setname_np(::pthread_self(), kSinkThreadName);
        try {
            run();
        } catch (const std::exception& e) {
            fatal(std::string("output sink: ") + e.what());
        } catch (...) {
            fatal("output sink: unknown exception");
        }
    });
    if (!t.ok()) {
        buffers_.clear();
        free_.clear();
        return false;
    }
    thread_ = std::move(*t);
    return true;
}

void SinkPipe::call(const Item& item) {
    if (item.slot) {
        sink_(std::string_view(buffers_[*item.slot].data(), item.size));
    } else if (idle_) {
        idle_();
    }
}

void SinkPipe::run() {
    std::unique_lock l(mu_);
    for (;;) {
        while (queue_.empty() && !closed_) {
            sink_waiting_ = true;
            items_cv_.wait(l);
            sink_waiting_ = false;
        }
        if (queue_.empty()) return;  // finished, and every call made
        const Item item = queue_.front();
        queue_.pop_front();
        busy_ = true;
        l.unlock();
        call(item);
        l.lock();
        busy_ = false;
        // The slot goes back only after the call, since the sink's view points into its buffer.
        if (item.slot) free_.push_back(*item.slot);
        // Costs no system call while the reader does not wait.
        room_cv_.notify_one();
    }
}

}  // namespace reader
