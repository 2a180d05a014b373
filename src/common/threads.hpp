// Thread starts that report a shortage as an error value. A process may be refused a thread
// (EAGAIN under a task limit such as a pids cgroup or RLIMIT_NPROC): the work that needed it
// is refused with that reason, and everything else goes on.
//
// Each thread has a name, "output reader" or "connection" for example, used in the error
// ("cannot start the output reader thread: Resource temporarily unavailable (os error 11)",
// kind WouldBlock) and by the test seam that makes the next starts of a name fail.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/ioerr.hpp"
#include "common/result.hpp"

namespace threads {

using ioerr::IoError;
using result::Result;
using result::Status;

// The error of a thread named `what` that the system would not start (`code` from errno).
IoError start_error(std::string_view what, int code);

// For tests: the next `count` starts of threads named `what` fail as the system fails them
// when the process may start no more threads (EAGAIN); 0 ends that. Starts of other names
// are not touched. Any thread may call it.
void fail_next_starts(std::string_view what, size_t count);

namespace detail {
// Takes one failure set up by fail_next_starts for `what`: the errno to fail with, or 0.
int injected_failure(std::string_view what);
}  // namespace detail

// Starts `fn` on a new thread. When the thread cannot start, `fn` is not run and is released
// on the calling thread before this returns. Error: start_error ("cannot start the {what}
// thread", with the system's errno, EAGAIN when the process may start no more).
template <class F>
Result<std::thread, IoError> start(std::string_view what, F&& fn) {
    if (int e = detail::injected_failure(what)) return result::err(start_error(what, e));
    try {
        return std::thread(std::forward<F>(fn));
    } catch (const std::system_error& e) {
        return result::err(start_error(what, e.code().value()));
    }
}

// As start, and the thread is detached at once; the same error.
template <class F>
Status<IoError> start_detached(std::string_view what, F&& fn) {
    auto t = start(what, std::forward<F>(fn));
    if (!t.ok()) return result::err(std::move(t).error());
    t->detach();
    return result::Unit{};
}

// A detached thread started before its work is known: for a change that must not be made
// unless its thread runs. Reserve the thread, make the change, then hand the thread its work,
// which cannot fail. Dropped without work, the thread ends at once.
class Standby {
public:
    // Error: start_error when the thread cannot start.
    static Result<Standby, IoError> start(std::string_view what);

    Standby(Standby&&) noexcept = default;
    Standby& operator=(Standby&&) noexcept;
    ~Standby();

    // The thread runs `fn` and ends. Once per Standby.
    template <class F>
    void run(F&& fn) && {
        // Shared, so that a callable that can only be moved fits a copyable function.
        auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
        hand([held]() mutable {
            auto own = std::move(held);
            (*own)();
        });
    }

private:
    struct Slot;
    explicit Standby(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    void hand(std::function<void()> work);
    void drop();
    std::shared_ptr<Slot> slot_;
};

}  // namespace threads
