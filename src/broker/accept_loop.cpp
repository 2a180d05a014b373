// The accept loop: a handler thread for each accepted connection.
#include <cerrno>
#include <optional>
#include <thread>

#include "broker/broker.hpp"
#include "broker/connection.hpp"
#include "broker/connection_bound.hpp"
#include "common/result.hpp"
#include "common/threads.hpp"

namespace broker {

namespace {

// How the start of one accepted connection went: its handler thread, or none when the
// connection was closed at once. `no_thread`: it was closed because no thread could be
// started for it.
struct Started {
    std::optional<std::thread> thread;
    bool no_thread = false;
};

// Starts the handler thread of one accepted connection, or closes it at once when the broker
// already serves its maximum number of connections and none gives way.
Started start_connection(const Broker::Ptr& self, local_socket::LocalStream stream) {
    auto live = std::make_shared<LiveConn>();
    live->hangup = stream.hangup();
    live->mark_done(self->now());
    const auto hello_by = Clock::now() + self->options().hello_timeout;
    if (!self->admit_connection(live)) return {};  // the stream is dropped: the brain sees the end before any frame
    auto& count = self->connection_count();
    count.fetch_add(1, std::memory_order_acq_rel);
    auto t = threads::start("connection", [b = self, s = std::move(stream), live, hello_by]() mutable {
        try {
            (void)run_connection(b, std::move(s), *live, hello_by);
        } catch (const std::exception& e) {
            fatal(std::string("connection thread: ") + e.what());
        }
        b->connection_left(live.get());
        b->connection_count().fetch_sub(1, std::memory_order_acq_rel);
    });
    if (!t.ok()) {
        // The stream has been closed with the thread's work.
        self->connection_left(live.get());
        count.fetch_sub(1, std::memory_order_acq_rel);
        return Started{std::nullopt, true};
    }
    return Started{std::move(t).value(), false};
}

// A shortage of descriptors, memory or threads that ends when connections close. The
// connection waiting to be accepted stays queued meanwhile, so the listener polls ready at
// once: pause rather than spin.
bool transient_accept_error(const IoError& e) {
    return e.os_code == EMFILE || e.os_code == ENFILE || e.os_code == ENOBUFS || e.os_code == ENOMEM;
}
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// The next accepted brain; transient shortages are waited out, so no number of open sessions
// ends serving for good.
Result<local_socket::LocalStream, IoError> accept_next(local_socket::LocalListener& listener) {
    for (;;) {
        auto s = listener.accept();
        if (s.ok() || !transient_accept_error(s.error())) return s;
        std::this_thread::sleep_for(kAcceptPause);
    }
}

}  // namespace

IoError Broker::serve(const Ptr& self) {
    for (;;) {
        auto s = accept_next(self->listener_);
        if (!s.ok()) return std::move(s).error();
        auto started = start_connection(self, std::move(s).value());
        if (started.thread)
            started.thread->detach();
        else if (started.no_thread)
            std::this_thread::sleep_for(kAcceptPause);  // a shortage of threads, waited out as any other
    }
}

Result<std::thread, IoError> Broker::accept_one(const Ptr& self) {
    for (;;) {
        auto s = accept_next(self->listener_);
        if (!s.ok()) return err(std::move(s).error());
        auto started = start_connection(self, std::move(s).value());
        if (started.thread) return std::move(*started.thread);
        if (started.no_thread) std::this_thread::sleep_for(kAcceptPause);
    }
}

}  // namespace broker
