// The brain side of the end-to-end tests: socket names, binding and running brokers on
// threads, connecting and greeting, writing requests, reading frames with a deadline, the
// echoing session, and the searches on collected output.
//
// Every helper that can fail returns its failure as the step's text ("connect to broker",
// "frame before spawned: ..."); a test ends with that text through E2E_ASSIGN / E2E_STEP,
// a brain thread passes it on with E2E_BIND / ORVO_TRY. Nothing here takes a lock or keeps
// state beyond the socket-name counter; a stream belongs to the thread that uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "brainclient.hpp"
#include "broker/broker.hpp"
#include "common/channel.hpp"
#include "common/jsonrec.hpp"
#include "common/result.hpp"
#include "timing.hpp"
#include "wire/codec.hpp"
#include "wire/frame.hpp"
#include "wire/local_socket.hpp"
#include "wire/msg.hpp"

namespace e2e {

using Json = jsonrec::Json;
using frame::Envelope;
using BrokerRef = std::shared_ptr<broker::Broker>;
// Bytes collected from "output" frames, in arrival order.
using Bytes = std::string;

// How long one frame read may wait when its step has no shorter bound. A healthy broker
// answers in milliseconds; this only turns a silent one into a failed read.
inline constexpr std::chrono::seconds kReadTimeout{10};

// ---- failing a step ----

#define E2E_CAT_(a, b) a##b
#define E2E_CAT(a, b) E2E_CAT_(a, b)

// In a test body: `decl` takes the step's value, or the test ends with the step's text.
#define E2E_ASSIGN(decl, expr) E2E_ASSIGN_(E2E_CAT(e2e_step_, __LINE__), decl, expr)
#define E2E_ASSIGN_(tmp, decl, expr) \
    auto tmp = (expr);               \
    if (!tmp.ok()) {                 \
        GTEST_FAIL() << tmp.error(); \
    }                                \
    decl = std::move(tmp).value()

// In a test body: the step must succeed, or the test ends with its text.
#define E2E_STEP(expr)                           \
    do {                                         \
        auto e2e_step_ = (expr);                 \
        if (!e2e_step_.ok()) {                   \
            GTEST_FAIL() << e2e_step_.error();   \
        }                                        \
    } while (0)

// In a function returning Result<_, std::string>: `decl` takes the value, or the function
// returns the error.
#define E2E_BIND(decl, expr) E2E_BIND_(E2E_CAT(e2e_bind_, __LINE__), decl, expr)
#define E2E_BIND_(tmp, decl, expr)              \
    auto tmp = (expr);                          \
    if (!tmp.ok()) return err(std::move(tmp).error()); \
    decl = std::move(tmp).value()

// ---- output ----

// Non-overlapping occurrences of `needle` ("aaaa" holds "aa" twice); 0 for an empty needle.
size_t count_occurrences(std::string_view haystack, std::string_view needle);

// Whether `needle` (non-empty) occurs in `haystack`.
bool contains_bytes(std::string_view haystack, std::string_view needle);

// The buffer read as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string output_text(const Bytes& out);

// The output text in quoted form, as failure messages show it.
std::string quoted_output(const Bytes& out);

// Whether "ACK-LINE" shows up on its own, not only as the tail of "NOACK-LINE".
bool has_own_ack_line(std::string_view text);

// A consumer of the controller stream that takes output only forward in sequence order:
// replays of what it has are skipped, and a chunk that jumps ahead is taken (the chunks it
// jumped over are then skipped if they come later, so a lost chunk shows as a lost marker).
struct ConsumerView {
    std::vector<uint64_t> accepted;  // strictly increasing
    uint64_t next_seq = 0;           // last accepted + 1

    // Error: a seq with no successor (the view cannot go on).
    Status<std::string> accept(uint64_t seq, std::string_view bytes, Bytes& buffer);
};

// ---- the brain's stream ----

// A brain's connection over the shared brain client, which keeps the bytes received but not
// yet framed, so a read that times out between two frames, or in the middle of one, loses
// nothing and the next read goes on where it stopped.
class BrainStream {
public:
    explicit BrainStream(local_socket::LocalStream s) : c_(std::move(s)) {}
    explicit BrainStream(brainclient::Client c) : c_(std::move(c)) {}
    BrainStream(BrainStream&&) = default;
    BrainStream& operator=(BrainStream&&) = default;

    // The next frame, waiting until `until` and never longer than kReadTimeout.
    // Errors: the stream's (end of stream, "timed out waiting for a frame") or the codec's.
    Result<Envelope, std::string> read_frame(Deadline until = Deadline::in(kReadTimeout));

    // One frame holding {kind, payload}. Error: "send frame: " and the cause.
    Status<std::string> send_frame(std::string_view kind, Json payload);

    // Whether the last read failed because its deadline passed (nothing is lost then).
    bool timed_out() const { return c_.timed_out(); }

    // Ends the connection; the broker's handler sees the end of the stream.
    void close() { c_.close(); }
    bool is_open() const { return c_.is_open(); }

    brainclient::Client& client() { return c_; }

private:
    brainclient::Client c_;
};

// ---- the steps ----

// "orvo-daemon-b1-{pid}-{n}.sock", n from a process-wide counter.
std::string test_socket_name();

// Binds a broker with the default effects journal. Error: "bind broker: ...".
Result<BrokerRef, std::string> bind_broker(const std::string& name);
// Binds a broker with the journal at `journal`. Error: "bind broker: ...".
Result<BrokerRef, std::string> bind_broker_with_effects(const std::string& name,
                                                        const std::filesystem::path& journal);

// Removes the socket files of every broker bound so far. The process ends without dropping
// the serve-forever brokers, so their listeners never remove their files themselves.
void remove_bound_socket_files();

// Up to 200 connects 10 ms apart, then the brain's hello.
// Errors: "connect to broker", "send hello: ...".
Result<BrainStream, std::string> connect_brain(const std::string& name);

// A record as a frame of `kind`.
template <class R>
Status<std::string> send_record(BrainStream& s, std::string_view kind, const R& record) {
    return s.send_frame(kind, jsonrec::to_json(record));
}

// The payload of `env` as record R. Error: "bad {kind} payload: ...".
template <class R>
Result<R, std::string> parse_payload(const Envelope& env) {
    auto r = jsonrec::from_json<R>(env.payload);
    if (!r.ok()) return err("bad " + env.kind + " payload: " + r.error());
    return std::move(r).value();
}

// The echoing session: a program that prints back every non-empty line it reads.
msg::SpawnReq findstr_spawn_req();

// Sends `req` as "spawn" and reads until "spawned", keeping "output" frames in `out`.
// Errors: "frame before spawned: ..." (a failed or timed-out read), "spawn failed: ..." (an
// "error" answer), a bad payload. Returns the new session's id.
Result<uint64_t, std::string> spawn_and_wait(BrainStream& s, Bytes& out, const msg::SpawnReq& req);
// As above with the echoing session.
Result<uint64_t, std::string> spawn_and_wait(BrainStream& s, Bytes& out);

// One "input" request; `op_id` none leaves it out.
Status<std::string> send_input(BrainStream& s, uint64_t session_id, std::optional<uint64_t> op_id,
                               std::string_view bytes, bool ack);

// Appends the decoded bytes of an "output" frame. Error: a bad payload or bad base64.
Status<std::string> append_output(const Envelope& env, Bytes& out);

// A line that goes into the session's queue behind everything sent before it on `s` and
// that an echoing session gives back once per delivery. Once it has come back, every
// earlier line has been delivered and printed too: what the output holds is then final for
// those lines. Sends `line` + "\r" as input without op_id and reads (keeping "output" in
// `out`) until `line` shows `kCopiesPerLine` times. Errors: a failed read (with the output
// so far), "send frame: ...".
inline constexpr size_t kCopiesPerLine = 2;  // the terminal's echo and the program's own
Status<std::string> settle_with_sentinel(BrainStream& s, Bytes& out, uint64_t session_id,
                                         std::string_view line, Deadline until);
// As above, with every "output" frame handed to `take`, which appends what it keeps to `out`.
Status<std::string> settle_with_sentinel(BrainStream& s, Bytes& out, uint64_t session_id, std::string_view line,
                                         Deadline until,
                                         const std::function<Status<std::string>(const Envelope&)>& take);

// ---- broker threads ----

// Runs Broker::serve on a detached thread that stays in accept until the process ends.
void serve_broker_thread(BrokerRef b);

// Serves exactly one connection to its end on a thread of its own; `join` waits for it.
class AcceptOneThread {
public:
    static AcceptOneThread start(BrokerRef b);
    // Waits (bounded) for the thread. Errors: "server thread: accept brain: ...",
    // "server thread: handler thread", "server thread: timed out".
    Status<std::string> join();

private:
    std::future<Status<std::string>> done_;
};

// Polls Broker::session_count for 0 for up to two seconds (scaled): the exit watcher removes
// a row only after it has sent the exit event.
bool wait_session_count_zero(const broker::Broker& b);

// ---- brain threads ----

// Starts `body` (returning Result<Report, std::string>) on a detached thread; its result
// arrives on the returned channel, which is closed without an item if the thread is gone.
template <class Report, class Body>
channel::Receiver<Result<Report, std::string>> start_brain_thread(Body body) {
    auto [tx, rx] = channel::bounded<Result<Report, std::string>>(1);
    std::thread([tx = std::move(tx), body = std::move(body)]() mutable {
        auto r = body();
        // The test may have stopped waiting; a refused report is dropped.
        (void)tx.try_send(std::move(r));
    }).detach();
    return std::move(rx);
}

// Waits up to 20 seconds (scaled) for the brain's report. Errors: "{watchdog}: timed out",
// "{watchdog}: disconnected" and, when the brain thread stopped on a failed step,
// "{watchdog}: disconnected (brain: {its text})".
template <class Report>
Result<Report, std::string> await_report(channel::Receiver<Result<Report, std::string>>& rx,
                                         std::string_view watchdog) {
    auto got = rx.recv_timeout(scaled(std::chrono::seconds(20)));
    if (!got.ok()) {
        bool timed_out = got.error() == channel::RecvError::Timeout;
        return err(std::string(watchdog) + (timed_out ? ": timed out" : ": disconnected"));
    }
    auto report = std::move(got).value();
    if (!report.ok()) return err(std::string(watchdog) + ": disconnected (brain: " + report.error() + ")");
    return std::move(report).value();
}

// A fresh temporary folder, removed with everything in it when dropped.
class TempDir {
public:
    static Result<TempDir, std::string> make();  // error: "tempdir: ..."
    TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

}  // namespace e2e
