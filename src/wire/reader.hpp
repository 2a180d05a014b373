// A blocking byte source (`Reader`), the interface the frame readers read from: local
// sockets and their receiving halves implement it, and tests read frames from in-memory
// buffers through it. Every operation may take a deadline: a stream that supports deadlines
// fails with IoKind::TimedOut once it passes; a stream that does not ignores it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "wire/deadline.hpp"
#include "wire/frame.hpp"

namespace codec {

using frame::IoError;
using frame::IoKind;

// A blocking byte source.
class Reader {
public:
    virtual ~Reader() = default;
    // Reads at least one byte into `buf` (non-empty), or 0 at end of stream. Retries
    // interruptions itself. Errors: TimedOut when a deadline passed with nothing arrived; the
    // system's read error otherwise (ConnectionReset, for one).
    virtual Result<size_t, IoError> read_some(std::span<uint8_t> buf, std::optional<Deadline> deadline) = 0;
    // Waits, without reading, until the descriptor `wake` is readable, `until` passes, or the
    // peer is gone for good: it hung up, and what it left unread in the stream is less than
    // `want` bytes (the frame under way can never be whole). True: the peer is gone. A stream
    // that cannot tell waits for `wake` or `until` alone.
    virtual bool wait_gone(int wake, size_t want, std::optional<Deadline> until);
    // Waits, without reading, until the stream has bytes to read (or its end), the descriptor
    // `wake` is readable, or `until` passes. A stream that cannot wait so says Readable at once.
    enum class Ready { Readable, Woken, TimedOut };
    virtual Ready wait_ready(int wake, std::optional<Deadline> until);
};

// Fills `buf` whole. Errors: UnexpectedEof "failed to fill whole buffer" when the stream ends
// first; the reader's own (TimedOut past the deadline).
Status<IoError> read_exact(Reader& r, std::span<uint8_t> buf, std::optional<Deadline> deadline = std::nullopt);

// Waits until the descriptor `fd` is readable or `until` passes (`fd` -1: until then), as a
// stream that cannot tell more does.
void wait_readable(int fd, std::optional<Deadline> until);

}  // namespace codec
