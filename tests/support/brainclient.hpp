// The brain side of the broker's protocol, shared by every test and benchmark that talks to a
// broker over its local socket: connecting with retries and greeting, writing requests,
// reading frames with a deadline, decoding output, waiting for a kind of frame, and spawning.
//
// Reads go through a resumable frame reader: a read that times out between two frames or in
// the middle of one loses nothing, and the next read goes on where it stopped. A client
// belongs to the thread that uses it; nothing here takes a lock.
//
// Failures are values. The callers (the unit tests, the end-to-end suite, the soak test, the
// benchmarks) turn them into their own step texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/jsonrec.hpp"
#include "common/result.hpp"
#include "wire/codec.hpp"
#include "wire/frame.hpp"
#include "wire/local_socket.hpp"
#include "wire/msg.hpp"

namespace brainclient {

using Clock = codec::Clock;
using Deadline = codec::Deadline;
using frame::Envelope;
using Json = jsonrec::Json;

// How connect_stream retries a refused connect.
struct Retry {
    int attempts = 200;                     // 0: no limit but `until`
    std::chrono::milliseconds pause{10};    // after every failed attempt, the last one included
    std::optional<Deadline> until;          // no further attempt once this has passed
};

// Connects to `name`, retrying as `retry` says. Error: the last attempt's.
Result<local_socket::LocalStream, frame::IoError> connect_stream(const std::string& name, const Retry& retry = {});

// Why a read gave no frame.
enum class ReadFail {
    NotOpen,         // the client's stream was closed (or never opened)
    TimedOut,        // the deadline passed; nothing received is lost
    EndOfStream,     // the broker closed the stream between two frames
    EndInsideFrame,  // ... or in the middle of one
    Broken,          // a frame could not be decoded: nothing more can be framed
    Io,              // the stream's own error
};

struct ReadError {
    ReadFail kind;
    // "stream closed", "timed out waiting for a frame", "end of stream", "end of stream inside
    // a frame", the codec's text for an undecodable frame (and "framing lost after an
    // undecodable frame" on every read after it), or the stream's error.
    std::string text;
    bool at_end() const { return kind == ReadFail::EndOfStream || kind == ReadFail::EndInsideFrame; }
};

// One "output" frame, decoded.
struct OutputChunk {
    uint64_t session_id = 0;
    uint64_t seq = 0;
    std::string bytes;
};

// The payload of an "output" frame with its bytes decoded.
// Errors: "bad output payload: ..." (a payload that does not read, invalid base64).
Result<OutputChunk, std::string> decode_output(const Envelope& env);

class Client {
public:
    // `read_ahead`: how much one read may take beyond the frame it completes.
    explicit Client(local_socket::LocalStream s, size_t read_ahead = 64 * 1024);
    Client(Client&&) = default;
    Client& operator=(Client&&) = default;

    // connect_stream, then (with `hello`) the brain's hello by `hello_until`.
    // Errors: "connect: {last error}", "send hello: {error}".
    static Result<Client, std::string> connect(const std::string& name, const Retry& retry, bool hello,
                                               Deadline hello_until, size_t read_ahead = 64 * 1024);

    // The brain's hello. Error: the transport's.
    Status<frame::IoError> send_hello(std::optional<Deadline> until);

    // One frame holding the version-1 envelope {kind, payload}. Errors: the codec's
    // ("frame too large: {} bytes", nothing written) or the stream's.
    Status<frame::IoError> send(std::string_view kind, Json payload, std::optional<Deadline> until);
    // A record as a frame of its own kind.
    template <class R>
    Status<frame::IoError> send_record(const R& rec, std::optional<Deadline> until) {
        return send(msg::KindOf<R>::value, msg::to_value(rec), until);
    }
    // Bytes as they are, a frame or not.
    Status<frame::IoError> send_raw(std::string_view bytes, std::optional<Deadline> until);

    // The next frame: one put back first, else one read from the stream by `until`.
    Result<Envelope, ReadError> read(Deadline until);
    // Frames read ahead that the next reads hand out first, in order.
    void put_back(Envelope env) { pending_.push_back(std::move(env)); }

    // Reads until a frame satisfies `pred`; every frame before it goes to `skipped` (when
    // given) and is dropped otherwise.
    Result<Envelope, ReadError> wait_for(const std::function<bool(const Envelope&)>& pred, Deadline until,
                                         const std::function<void(Envelope&&)>& skipped = {});
    Result<Envelope, ReadError> wait_kind(std::string_view kind, Deadline until,
                                          const std::function<void(Envelope&&)>& skipped = {});

    // Whether the last read failed because its deadline passed.
    bool timed_out() const { return timed_out_; }

    // Ends the connection: the broker sees the end of the stream.
    void close() { s_.reset(); }
    bool is_open() const { return s_.has_value(); }
    local_socket::LocalStream& stream() { return *s_; }

private:
    std::optional<local_socket::LocalStream> s_;
    codec::FrameReader frames_;  // bytes received and not yet handed out as a frame
    std::deque<Envelope> pending_;
    bool timed_out_ = false;
};

// How a spawn ended without a session.
struct SpawnFail {
    // Send: the request could not be written; Read: no "spawned" or "error" by the deadline
    // or the stream failed; Refused: the broker answered "error"; BadReply: a reply that does
    // not read; Other: `other` stopped the wait.
    enum class Kind { Send, Read, Refused, BadReply, Other } kind;
    std::string text;                 // the cause; for Refused the "error" frame's message
    std::optional<Envelope> refusal;  // the "error" frame, for Refused
};

// Sends `req` as "spawn" and reads until "spawned" (the new session's id) or "error"; every
// other frame read on the way ("output" of the new session can come first) goes to `other`,
// whose error ends the wait.
Result<uint64_t, SpawnFail> spawn(Client& c, const msg::SpawnReq& req, Deadline until,
                                  const std::function<Status<std::string>(Envelope&&)>& other = {});

// One "input" request.
Status<frame::IoError> send_input(Client& c, uint64_t session_id, std::string_view bytes,
                                  std::optional<uint64_t> op_id, bool ack, std::optional<Deadline> until);

// Reads until `done(out)` holds, appending the bytes of every "output" frame of `session_id`
// (of every session when none) to `out`; output of other sessions is dropped, and every frame
// that is no output goes to `other`.
// Errors: the read's text, a bad output payload.
Status<std::string> collect_output(Client& c, std::optional<uint64_t> session_id, std::string& out,
                                   const std::function<bool(std::string_view)>& done, Deadline until,
                                   const std::function<void(Envelope&&)>& other = {});

}  // namespace brainclient
