// The output reader of a hosted session: a thread that reads what the child writes, in
// chunks of at most 8192 bytes, hands each chunk unchanged to a sink, and answers every
// cursor-position query (ESC [ 6 n) in the output at once on the child's input with
// ESC [ 1 ; 1 R (row 1, column 1), whether or not anyone is attached.
//
// Threads and locks: the sink is called on the reader thread only, one chunk at a time, in
// order, never with an empty chunk and never with a lock held. The replies never make the
// thread wait (pty::LockedWriter::write_reply): when the writer mutex is free they are
// written before the chunk reaches the sink, as far as the terminal has room (the rest is
// dropped); while an input write holds it they are left for that writer to send right after
// its bytes. A child that asks without reading its input therefore cannot stop its output.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "term/pty.hpp"

namespace reader {

inline constexpr std::string_view kCursorQuery = "\x1b[6n";
inline constexpr std::string_view kCursorReply = "\x1b[1;1R";
inline constexpr size_t kChunkSize = 8192;
// The name the reader thread gives itself (as the system lists threads).
inline constexpr const char* kThreadName = "output reader";

// Receives one chunk; the view is valid only during the call (copy to keep it). A Sink
// keeps nothing past its call: a sink that does is a HoldingSink.
using Sink = std::function<void(std::string_view chunk)>;
// Told, on the reader thread, that the chunks handed to the sink since it was last called
// are all there is for now: no more output was ready when the thread looked (it is about to
// wait for some), or the thread is ending. After each chunk the thread looks without
// waiting, so a sink learns whether a chunk ended what the program wrote for now (the hook
// comes before the next chunk) or more came at once (the next chunk comes first).
using Idle = std::function<void()>;

// A sink that keeps what it was handed past the call (frames it claimed on subscribers'
// lanes, to write them together with the next chunk's), with the hook that lets go of it.
// Both are required: held without the hook, what was kept would wait for output that may
// never come. Called on the reader thread only, as Sink and Idle.
class HoldingSink {
public:
    virtual ~HoldingSink() = default;
    virtual void chunk(std::string_view chunk) = 0;
    // Must end whatever `chunk` left open: the thread may wait for output next.
    virtual void idle() = 0;
};

// The handle of a started reader. The thread is detached at once and holds its own
// references to the atomics, so they stay valid after the handle is gone.
struct ReaderHandle {
    // When set, the thread ends before its next read (a blocked read is not interrupted).
    std::shared_ptr<std::atomic<bool>> stop;
    // Queries answered (counted also when the reply could not be written).
    std::shared_ptr<std::atomic<uint64_t>> cursor_replies;
    // Bytes read and handed to the sink.
    std::shared_ptr<std::atomic<uint64_t>> bytes_read;
    // Ready once the thread has ended and released the reader, writer handle and sink.
    std::shared_future<void> finished;
};

// Takes the session's reader and starts the thread with the session's writer handle, handing
// the output to `sink` (and telling `idle` of each pause), or to a HoldingSink.
// Errors: ReaderTaken ("the surface reader was already taken") when a reader was already
// taken, or spawn_pty_reader's; no thread runs and the sink is released uncalled.
Result<ReaderHandle, pty::PtyError> start_pty_reader(const std::shared_ptr<pty::PtySession>& session, Sink sink);
Result<ReaderHandle, pty::PtyError> start_pty_reader(const std::shared_ptr<pty::PtySession>& session, Sink sink,
                                                     Idle idle);
Result<ReaderHandle, pty::PtyError> start_pty_reader(const std::shared_ptr<pty::PtySession>& session,
                                                     std::shared_ptr<HoldingSink> sink);

// Starts the thread on an output reader and a writer handle (`idle` may be empty only for a
// sink that keeps nothing). The thread ends at end of output, on a read error other than an
// interrupted read, or when `stop` is seen.
// Error: Thread ("cannot start the output reader thread: {reason}") when the system starts no
// thread; the reader, the writer handle and the sink are released then.
Result<ReaderHandle, pty::PtyError> spawn_pty_reader(pty::PtyReader reader, pty::WriterHandle writer, Sink sink, Idle idle);

// Advances the query matcher `position` (0..3, leading query bytes matched so far, kept
// across chunks) over `chunk`: the number of queries that bytes of this chunk complete.
// An ESC that breaks a partial match starts a new one.
uint64_t count_cursor_queries(unsigned& position, std::string_view chunk);

}  // namespace reader
