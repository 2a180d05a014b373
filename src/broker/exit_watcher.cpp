// The exit watcher of a session.
#include "broker/exit_watcher.hpp"

#include <optional>
#include <utility>

namespace broker {

void exit_watcher(std::shared_ptr<pty::PtySession> pty, uint64_t session_id, OutputPtr output,
                  std::shared_ptr<SessionTable> table, std::shared_future<void> output_done,
                  std::chrono::milliseconds drain_bound) {
    // Not reaped yet: until the reap the child's process group can be hung up safely.
    auto code = pty->wait_ended();
    // The program is gone: the session leaves the table before anything else happens, so it
    // is neither listed nor given input (which it could never read) while its last output
    // is still on its way to the subscribers. Its terminal and reader still count against
    // the session bound until they are let go.
    std::optional<HostedSession> gone;
    {
        ranked::Lock l(table->mu);
        auto it = table->rows.find(session_id);
        if (it != table->rows.end()) {
            it->second.input->end();
            gone = std::move(it->second);
            table->rows.erase(it);
        }
        ++table->lingering;
        if (code.ok()) table->ending.emplace(session_id, output);
    }
    // Released outside the table lock: dropping its translation ends the worker.
    gone.reset();
    // "exit" is built only once the reader has read the output to its end, and it goes
    // through each subscriber's own queue, behind the output queued there: a brain that
    // reads until "exit" has seen everything, and a brain that reads slowly delays no other.
    // A program the child left behind that holds the terminal open is hung up once the drain
    // bound has passed, and the terminal let go, so its reader ends and no descriptor stays.
    const bool drained = !output_done.valid() || output_done.wait_for(drain_bound) == std::future_status::ready;
    if (!drained) pty->let_go();
    (void)pty->wait();
    // The reader ends within moments of being let go; only then is the place given back,
    // and before "exit" goes out, so that a brain told "exit" finds the place free.
    if (output_done.valid()) output_done.wait();
    {
        ranked::Lock l(table->mu);
        --table->lingering;
    }
    if (code.ok()) {
        auto frame = encode_shared(msg::to_envelope(msg::ExitEvent{session_id, static_cast<int32_t>(*code)}));
        ranked::Lock l(output->mu);
        output->finish(frame);
    }
    ranked::Lock l(table->mu);
    table->ending.erase(session_id);
}

}  // namespace broker
