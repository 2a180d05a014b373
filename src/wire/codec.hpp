// Frames on a byte stream: a 4-byte big-endian body length, then the compact JSON text of one
// `Envelope`. Bodies of up to MAX_FRAME_LEN bytes (inclusive) are written and accepted.
//
// The codec keeps no state and takes no locks. A stream is read by one thread; a stream that
// several threads write to needs a lock of its own around each whole `write_frame`, because a
// frame may go out in several writes before its flush.
//
// Frames are written on a direct path where the JSON is plain (integers, booleans, null,
// printable ASCII strings without escapes): the bytes are exactly those the general JSON
// writer gives. They are read on a direct path for the JSON that brains send (white space,
// escapes and UTF-8 included) that takes a text only as the general reader would; a body the
// direct reader does not take whole goes to the general reader, which decides what it means
// and words any refusal. Only the cost differs.
//
// This file is the envelope's encoding and decoding. What it stands on has a file of its own:
// the streams (`Reader`, reader.hpp; `Writer`, writer.hpp), so the same functions serve local
// sockets, their halves and in-memory buffers in tests; the length field and its limit
// (frame_length.hpp); frames built in place (`FrameBuilder`, frame_builder.hpp); the direct
// reader (`PlainReader`, plain_reader.hpp); the room shared by the frame readers of many
// streams (`FrameBudget`, frame_budget.hpp); and a stream's frames read as they arrive
// (`FrameReader`, frame_reader.hpp). Every operation may take a deadline: a stream that
// supports deadlines fails with IoKind::TimedOut once it passes; a stream that does not
// ignores it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/deadline.hpp"
#include "wire/frame.hpp"
#include "wire/frame_budget.hpp"
#include "wire/frame_length.hpp"
#include "wire/frame_reader.hpp"
#include "wire/reader.hpp"
#include "wire/writer.hpp"

namespace codec {

using frame::Envelope;
using frame::IoError;
using frame::IoKind;

// Reads exactly one frame and nothing beyond it.
// Errors: the stream's own errors unchanged (end of stream anywhere, including before the
// first byte: UnexpectedEof "failed to fill whole buffer"; TimedOut past the deadline);
// InvalidData "frame too large: {} bytes" for an announced length above MAX_FRAME_LEN (the
// body is left unread); InvalidData with the JSON reader's text for a body that is not one
// envelope. After any error the stream's framing is lost: stop reading frames from it.
// Memory: the body's buffer grows with the bytes received (64 KiB at a time), never ahead of
// them to the announced length.
Result<Envelope, IoError> read_frame(Reader& r, std::optional<Deadline> deadline = std::nullopt);
// read_frame bounded by `timeout` from now; its errors.
Result<Envelope, IoError> read_frame_for(Reader& r, std::chrono::milliseconds timeout);

// The whole frame of `env` as it goes on the wire: the 4 length bytes, then the body.
// Errors: as write_frame's before it writes (InvalidData "frame too large: {} bytes").
Result<std::string, IoError> encode_frame(const Envelope& env);
// The frame of any body text, checked for nothing (tests send frames no writer would).
std::string frame_of_body(std::string_view body);

// The frames of the broker's most frequent events, built without a JSON value in between;
// byte for byte what encode_frame gives for the envelope of the same msg builder.
std::string output_frame(uint64_t session_id, uint64_t seq, std::string_view bytes);
// The same frame written over `out`, whose capacity is reused: for a caller that keeps one
// buffer from frame to frame.
void output_frame_into(std::string& out, uint64_t session_id, uint64_t seq, std::string_view bytes);
// The most bytes the output frame of `n` bytes takes, whatever its ids.
size_t output_frame_room(size_t n);
std::string size_frame(uint64_t session_id, uint16_t rows, uint16_t cols);
std::string viewer_evicted_frame(uint64_t session_id);
std::string applied_frame(uint64_t session_id, uint64_t op_id, bool applied_now);

// The envelope of one frame body: Envelope::from_text's result, taken on the direct path when
// the body is plain JSON. Error: the JSON reader's text, as from_text's.
Result<Envelope, std::string> decode_body(std::string_view body);
// The direct path alone: none when the body is not JSON of an envelope that the direct reader
// takes (see PlainReader), or not as Envelope::from_text would take it (the caller then asks
// the general reader).
std::optional<Envelope> decode_plain_body(std::string_view body);

// Writes exactly one frame (length, then body, then flush).
// Errors: InvalidData "frame too large: {} bytes" for a body above MAX_FRAME_LEN, with nothing
// written; the sink's own errors unchanged (TimedOut past the deadline). A failure after the
// size check marks the sink desynchronised; a desynchronised sink fails at once with
// `desync_error()` and writes nothing.
Status<IoError> write_frame(Writer& w, const Envelope& env, std::optional<Deadline> deadline = std::nullopt);
// write_frame bounded by `timeout` from now; its errors.
Status<IoError> write_frame_for(Writer& w, const Envelope& env, std::chrono::milliseconds timeout);

}  // namespace codec
