// The exit watcher of a session (`exit_watcher`), which ends the session once its program
// has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

#include "broker/session_output.hpp"
#include "broker/session_table.hpp"
#include "term/pty.hpp"

namespace broker {

// The exit watcher's thread body. When the child has ended, the row leaves the table at once
// (the session is no longer listed, and input, kill, resize and subscriptions find no such
// session); once the reader has reached the end of the output (`output_done`, waited for at
// most `drain_bound`: a program the child left behind may hold the terminal open), the output
// is finished with the "exit" event, which each subscriber receives after its queued output.
// When the bound passed first, the session lets its terminal go (its process group hung up,
// the master closed, the reader ended). The session counts against the session limit until
// its reader has ended.
void exit_watcher(std::shared_ptr<pty::PtySession> pty, uint64_t session_id, OutputPtr output,
                  std::shared_ptr<SessionTable> table, std::shared_future<void> output_done,
                  std::chrono::milliseconds drain_bound);

}  // namespace broker
