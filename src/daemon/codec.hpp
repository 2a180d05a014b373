// Frames on a byte stream: a 4-byte big-endian body length, then the compact JSON text of one
// `Envelope`. Bodies of up to MAX_FRAME_LEN bytes (inclusive) are written and accepted.
//
// The codec keeps no state and takes no locks. A stream is read by one thread; a stream that
// several threads write to needs a lock of its own around each whole `write_frame`, because a
// frame goes out as two writes and a flush.
//
// Streams are the two small interfaces below, so the same functions serve local sockets,
// their halves and in-memory buffers in tests. Every operation may take a deadline: a stream
// that supports deadlines fails with IoKind::TimedOut once it passes; a stream that does not
// ignores it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "daemon/frame.hpp"

namespace codec {

using frame::Envelope;
using frame::IoError;
using frame::IoKind;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Largest body length written or accepted, inclusive; the 4 length bytes are not counted.
inline constexpr uint32_t MAX_FRAME_LEN = 16'777'216;

// A blocking byte source.
class Reader {
public:
    virtual ~Reader() = default;
    // Reads at least one byte into `buf` (non-empty), or 0 at end of stream. Retries
    // interruptions itself. With a deadline: TimedOut when nothing arrived by then.
    virtual Result<size_t, IoError> read_some(std::span<uint8_t> buf, std::optional<Deadline> deadline) = 0;
};

// A blocking byte sink.
class Writer {
public:
    virtual ~Writer() = default;
    // Writes at least one byte of `buf` (non-empty) and says how many, 0 when the sink takes
    // nothing. Retries interruptions itself. With a deadline: TimedOut when nothing could be
    // written by then.
    virtual Result<size_t, IoError> write_some(std::span<const uint8_t> buf, std::optional<Deadline> deadline) = 0;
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

// Fills `buf` whole. The stream ending first is UnexpectedEof "failed to fill whole buffer".
Status<IoError> read_exact(Reader& r, std::span<uint8_t> buf, std::optional<Deadline> deadline = std::nullopt);

// Writes `buf` whole. A sink that takes nothing is WriteZero "failed to write whole buffer".
Status<IoError> write_all(Writer& w, std::span<const uint8_t> buf, std::optional<Deadline> deadline = std::nullopt);

// Reads exactly one frame and nothing beyond it.
// Errors: the stream's own errors unchanged (end of stream anywhere, including before the
// first byte: UnexpectedEof "failed to fill whole buffer"; TimedOut past the deadline);
// InvalidData "frame too large: {} bytes" for an announced length above MAX_FRAME_LEN (the
// body is left unread); InvalidData with the JSON reader's text for a body that is not one
// envelope. After any error the stream's framing is lost: stop reading frames from it.
// Memory: the body's buffer grows with the bytes received (64 KiB at a time), never ahead of
// them to the announced length.
Result<Envelope, IoError> read_frame(Reader& r, std::optional<Deadline> deadline = std::nullopt);
// read_frame bounded by `timeout` from now.
Result<Envelope, IoError> read_frame_for(Reader& r, std::chrono::milliseconds timeout);

// Writes exactly one frame (length, then body, then flush).
// Errors: InvalidData "frame too large: {} bytes" for a body above MAX_FRAME_LEN, with nothing
// written; the sink's own errors unchanged (TimedOut past the deadline). A failure after the
// size check marks the sink desynchronised; a desynchronised sink fails at once with
// `desync_error()` and writes nothing.
Status<IoError> write_frame(Writer& w, const Envelope& env, std::optional<Deadline> deadline = std::nullopt);
// write_frame bounded by `timeout` from now.
Status<IoError> write_frame_for(Writer& w, const Envelope& env, std::chrono::milliseconds timeout);

}  // namespace codec
