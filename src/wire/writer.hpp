// A blocking byte sink (`Writer`), the interface frames are written to: local sockets and
// their sending halves implement it, and tests write frames into in-memory buffers through
// it. Every operation may take a deadline: a sink that supports deadlines fails with
// IoKind::TimedOut once it passes; a sink that does not ignores it.
//
// A sink also remembers a frame that could not be written whole (`mark_desynchronised`): the
// peer may then hold part of a frame, and a sink that can tell refuses every later write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "wire/deadline.hpp"
#include "wire/frame.hpp"

namespace codec {

using frame::IoError;
using frame::IoKind;

// A blocking byte sink.
class Writer {
public:
    virtual ~Writer() = default;
    // Writes at least one byte of `buf` (non-empty) and says how many, 0 when the sink takes
    // nothing. Retries interruptions itself. Errors: TimedOut when a deadline passed with
    // nothing written; the system's write error otherwise (BrokenPipe, for one).
    virtual Result<size_t, IoError> write_some(std::span<const uint8_t> buf, std::optional<Deadline> deadline) = 0;
    // Writes at least one byte of the pieces in order (not all empty), as if they were one
    // buffer, and says how many. The default writes from the first non-empty piece only; a
    // socket gathers them into one system call. Errors: as write_some.
    virtual Result<size_t, IoError> write_some_vectored(std::span<const std::string_view> pieces,
                                                        std::optional<Deadline> deadline);
    // Writes what the sink takes of the pieces right now, without waiting for room, and says
    // how many bytes: 0 when it has none. For a writer that must not be held up by a peer
    // that reads slowly and hands the rest to someone who may wait. Errors: the sink's write
    // error (never TimedOut: it does not wait).
    Result<size_t, IoError> write_now(std::span<const std::string_view> pieces);
    // Hands on what the sink buffers. Errors: the sink's write error.
    virtual Status<IoError> flush() = 0;
    // Called by write_frame when a frame could not be written whole: the peer may hold part of
    // a frame, so nothing written after it could be framed correctly. A sink that can tell
    // refuses every later write at once (see `desync_error`); the default ignores it.
    virtual void mark_desynchronised() {}
    // Ends the underlying connection in both directions, so a thread blocked reading it
    // sees end of stream; streams without such a notion do nothing.
    virtual void shutdown() {}
    // Whether an earlier frame write failed part-way (see above).
    virtual bool desynchronised() const { return false; }
};

// The error of a write refused because an earlier frame write failed part-way.
// Kind BrokenPipe, message "stream unusable: an earlier frame write failed part-way".
IoError desync_error();

// Writes `buf` whole. Errors: WriteZero "failed to write whole buffer" when the sink takes
// nothing; the writer's own (TimedOut past the deadline).
Status<IoError> write_all(Writer& w, std::span<const uint8_t> buf, std::optional<Deadline> deadline = std::nullopt);

// Writes every byte of `pieces`, in order, as write_all would their concatenation, gathering
// them into as few writes as the sink takes. With `each_within`, every piece must be written
// whole within that time from the moment the piece before it was (or the start): the sink's
// TimedOut otherwise. `whole`, when given, is set to the number of leading pieces written
// whole, also when the write fails part-way.
Status<IoError> write_all_vectored(Writer& w, std::span<const std::string_view> pieces,
                                   std::optional<Clock::duration> each_within = std::nullopt,
                                   size_t* whole = nullptr);

}  // namespace codec
