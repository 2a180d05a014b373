// The soak test's side of the wire and of the process: a brain link that can also write
// bytes that are not a frame, the bookkeeping of one session's stream as a brain sees it,
// and snapshots of the process's descriptors and threads.
//
// A link belongs to the thread that uses it. Every read takes a deadline; a read that times
// out loses nothing, and the next read goes on where it stopped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "brainclient.hpp"
#include "common/jsonrec.hpp"
#include "common/result.hpp"
#include "timing.hpp"
#include "wire/codec.hpp"
#include "wire/frame.hpp"
#include "wire/local_socket.hpp"

namespace soak {

using Json = jsonrec::Json;
using frame::Envelope;
using e2e::Deadline;

// The 4-byte big-endian length and then `body`, whatever the body holds.
std::string frame_bytes(std::string_view body);
// The frame of a version-1 envelope {kind, payload}.
std::string envelope_frame(std::string_view kind, const Json& payload);

// A brain link over the shared brain client.
class Link {
public:
    // Connects (retrying a refused or busy connect for a short while) and, when `hello`,
    // greets as a brain. Errors: "connect: ...", "send hello: ...".
    static Result<Link, std::string> open(const std::string& socket_path, bool hello = true);

    // Writes the bytes as they are. Error: "send: ..." with the cause.
    Status<std::string> send_raw(std::string_view bytes);
    // One envelope frame.
    Status<std::string> send(std::string_view kind, const Json& payload);
    template <class R>
    Status<std::string> send_record(std::string_view kind, const R& rec) {
        return send(kind, jsonrec::to_json(rec));
    }

    // The next frame by `until`. Errors: "end of stream", "timed out waiting for a frame",
    // or the codec's text for an undecodable frame.
    Result<Envelope, std::string> read(Deadline until);
    // Reads until the broker closes the connection, skipping frames `skip` accepts.
    // Error: "connection not closed by the broker: ..." when a frame is refused or the
    // deadline passes first.
    template <class Skip>
    Status<std::string> expect_closed(Deadline until, Skip skip);

    // Drops the connection at once: the broker sees the end of the stream.
    void close() { c_.close(); }

    brainclient::Client& client() { return c_; }

private:
    explicit Link(brainclient::Client c) : c_(std::move(c)) {}
    brainclient::Client c_;
};

template <class Skip>
Status<std::string> Link::expect_closed(Deadline until, Skip skip) {
    for (;;) {
        auto f = read(until);
        if (!f.ok()) {
            if (f.error() == "end of stream") return Unit{};
            return err("connection not closed by the broker: " + f.error());
        }
        if (!skip(*f)) return err("connection not closed by the broker: got a \"" + f->kind + "\" frame");
    }
}

// One session's stream as one brain receives it: the output in order, the exit, an eviction.
// Output must come in consecutive sequence numbers from `next_seq` (set before the first).
// The exit event is written past the subscriber queues, so output may still follow it.
struct StreamView {
    uint64_t session_id = 0;
    uint64_t next_seq = 0;
    std::string bytes;
    std::optional<int32_t> exit_code;
    bool exited = false;
    bool evicted = false;
    std::string fault;  // the first ordering fault seen, empty when none

    // Takes "output", "exit" and "viewer_evicted" of this session: true when the frame was
    // one of them. Error: a payload that does not read.
    Result<bool, std::string> take(const Envelope& env);
};

// The process's open descriptors (number -> what it names) and its thread count.
struct ProcessSnapshot {
    std::map<int, std::string> fds;
    size_t threads = 0;

    static ProcessSnapshot take();
    // The descriptors of `now` that `base` does not hold (or that name something else now),
    // one per line.
    static std::string new_fds(const ProcessSnapshot& base, const ProcessSnapshot& now);
    // Every thread with what it waits in (kernel wait channel), one per line.
    static std::string thread_waits();
};

}  // namespace soak
