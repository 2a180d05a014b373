/*
 * Gives end-to-end tests a brain's side of the wire, brokers running on threads, and checks on
 * terminal output. A test binds a broker under a fresh name, serves it on a thread, connects a
 * stream that has already sent its hello, then spawns a program and feeds it input. Output frames
 * are gathered into a buffer the caller owns, and the settle step reads until a marker line shows
 * up there. Bound socket paths are shared by the whole process under a mutex, so they can be
 * unlinked in one go at the end.
 */
#include "brain.hpp"

#include <atomic>
#include <mutex>
#include <vector>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <span>

#include <fmt/format.h>
#include <unistd.h>

#include "common/encoding.hpp"
#include "common/text.hpp"
#include "wire/codec.hpp"
#include "wire/transport.hpp"

namespace e2e {

// ---- output ----

size_t count_occurrences(std::string_view haystack, std::string_view needle) {
    if (needle.empty() || haystack.size() < needle.size()) return 0;
    size_t count = 0;
    size_t i = 0;
    while (i + needle.size() <= haystack.size()) {
        if (haystack.compare(i, needle.size(), needle) == 0) {
            ++count;
            // Skips the whole match, so copies never overlap: "aa" occurs twice in "aaaa", not
            // three times.
            i += needle.size();
        } else {
            ++i;
        }
    }
    return count;
}

bool contains_bytes(std::string_view haystack, std::string_view needle) {
    // An empty needle counts as found here, while count_occurrences gives 0 for it.
    if (haystack.size() < needle.size()) return false;
    return haystack.find(needle) != std::string_view::npos;
}

std::string output_text(const Bytes& out) { return text::lossy_utf8(out); }

std::string quoted_output(const Bytes& out) { return text::debug_quote(output_text(out)); }

// "NOACK-LINE" holds the marker too, at offset 2, so a hit right after "NO" is passed over. In
// "NOACK-LINE ACK-LINE" the second hit, at 11, makes the answer true.
bool has_own_ack_line(std::string_view text) {
    constexpr std::string_view kAck = "ACK-LINE";
    for (size_t at = text.find(kAck); at != std::string_view::npos; at = text.find(kAck, at + 1)) {
        bool tail_of_noack = at >= 2 && text.substr(at - 2, 2) == "NO";
        if (!tail_of_noack) return true;
    }
    return false;
}

Status<std::string> ConsumerView::accept(uint64_t seq, std::string_view bytes, Bytes& buffer) {
    // A repeated chunk is dropped as a success, and gaps are let through. With next_seq at 5, seq
    // 4 changes nothing, while seq 7 is appended and moves next_seq to 8.
    if (seq < next_seq) return Unit{};
    // Adding one would wrap next_seq to 0, and every old chunk would then be accepted again.
    if (seq == UINT64_MAX) return err(fmt::format("seq {} leaves no next sequence number", seq));
    next_seq = seq + 1;
    accepted.push_back(seq);
    buffer += bytes;
    return Unit{};
}

// ---- the brain's stream ----

Result<Envelope, std::string> BrainStream::read_frame(Deadline until) {
    // The earlier deadline wins, so a single read stays within kReadTimeout even when the caller
    // allows more.
    auto f = c_.read(until.min(Deadline::in(kReadTimeout)).at());
    if (!f.ok()) return err(std::move(f).error().text);
    return std::move(f).value();
}

Status<std::string> BrainStream::send_frame(std::string_view kind, Json payload) {
    auto w = c_.send(kind, std::move(payload), Deadline::in(kReadTimeout).at());
    if (!w.ok()) return err("send frame: " + w.error().to_string());
    return Unit{};
}

// ---- the steps ----

std::string test_socket_name() {
    // Only uniqueness matters: relaxed is enough.
    static std::atomic<uint32_t> counter{0};
    uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
    // The process id keeps test runs going on at the same time apart, the counter the brokers
    // within one run.
    return fmt::format("orvo-daemon-b1-{}-{}.sock", ::getpid(), n);
}

namespace {

std::mutex& bound_mutex() {
    static std::mutex m;
    return m;
}

// Never destroyed: it is read at the very end of the run, after static destructors would be
// unsafe to rely on.
std::vector<std::string>& bound_paths() {
    static auto* paths = new std::vector<std::string>();
    return *paths;
}

Result<BrokerRef, std::string> bound(Result<BrokerRef, frame::IoError> b) {
    // A failed bind returns before its path is recorded, so the cleanup never unlinks a socket
    // this process did not bind.
    if (!b.ok()) return err("bind broker: " + b.error().to_string());
    std::lock_guard l(bound_mutex());
    bound_paths().push_back((*b)->socket_path());
    return std::move(b).value();
}

}  // namespace

Result<BrokerRef, std::string> bind_broker(const std::string& name) { return bound(broker::Broker::bind(name)); }

Result<BrokerRef, std::string> bind_broker_with_effects(const std::string& name,
                                                        const std::filesystem::path& journal) {
    return bound(broker::Broker::bind_with_effects(name, journal));
}

void remove_bound_socket_files() {
    std::lock_guard l(bound_mutex());
    for (const auto& p : bound_paths()) ::unlink(p.c_str());
    // Emptied under the same lock, so a later call does not unlink a path that someone else may
    // have bound since.
    bound_paths().clear();
}

Result<BrainStream, std::string> connect_brain(const std::string& name) {
    auto stream = brainclient::connect_stream(name, brainclient::Retry{200, std::chrono::milliseconds(10), {}});
    if (!stream.ok()) return err(std::string("connect to broker"));
    brainclient::Client c(std::move(stream).value());
    // The hello goes out before the stream is handed over, since the broker expects it as the
    // first frame.
    auto h = c.send_hello(Deadline::in(kReadTimeout).at());
    if (!h.ok()) return err("send hello: " + h.error().to_string());
    return BrainStream(std::move(c));
}

msg::SpawnReq findstr_spawn_req() {
    msg::SpawnReq req;
    req.program = "grep";
    req.args = {"--line-buffered", "."};
    req.rows = 24;
    req.cols = 80;
    return req;
}

Result<uint64_t, std::string> spawn_and_wait(BrainStream& s, Bytes& out, const msg::SpawnReq& req) {
    // One deadline covers both the request and the wait for its reply; frames arriving in between
    // do not extend it.
    const auto until = Deadline::in(kReadTimeout);
    auto id = brainclient::spawn(s.client(), req, until.at(), [&](Envelope&& f) -> Status<std::string> {
        // The program may print before the spawn reply is read; that output is kept in `out`, and
        // frames of other kinds are dropped.
        if (f.kind == msg::kind::OUTPUT) return append_output(f, out);
        return Unit{};
    });
    if (id.ok()) return *id;
    const auto& e = id.error();
    switch (e.kind) {
        case brainclient::SpawnFail::Kind::Send: return err("send frame: " + e.text);
        case brainclient::SpawnFail::Kind::Read: return err("frame before spawned: " + e.text);
        case brainclient::SpawnFail::Kind::Refused: return err("spawn failed: " + e.text);
        case brainclient::SpawnFail::Kind::BadReply:
        // These two carry a text that is returned without a prefix.
        case brainclient::SpawnFail::Kind::Other: break;
    }
    return err(e.text);
}

Result<uint64_t, std::string> spawn_and_wait(BrainStream& s, Bytes& out) {
    return spawn_and_wait(s, out, findstr_spawn_req());
}

Status<std::string> send_input(BrainStream& s, uint64_t session_id, std::optional<uint64_t> op_id,
                               std::string_view bytes, bool ack) {
    auto w = brainclient::send_input(s.client(), session_id, bytes, op_id, ack, Deadline::in(kReadTimeout).at());
    if (!w.ok()) return err("send frame: " + w.error().to_string());
    return Unit{};
}

Status<std::string> append_output(const Envelope& env, Bytes& out) {
    auto chunk = brainclient::decode_output(env);
    if (!chunk.ok()) return err(std::move(chunk).error());
    out += chunk->bytes;
    return Unit{};
}

Status<std::string> settle_with_sentinel(BrainStream& s, Bytes& out, uint64_t session_id,
                                         std::string_view line, Deadline until) {
    return settle_with_sentinel(s, out, session_id, line, until,
                                [&](const Envelope& f) { return append_output(f, out); });
}

// `take` must add the output to `out`, because the loop looks for the line only there; otherwise
// it runs until the deadline.
Status<std::string> settle_with_sentinel(BrainStream& s, Bytes& out, uint64_t session_id, std::string_view line,
                                         Deadline until,
                                         const std::function<Status<std::string>(const Envelope&)>& take) {
    ORVO_TRY(send_input(s, session_id, std::nullopt, std::string(line) + "\r", true));
    // The count covers all of `out`, earlier output included, so each call needs a line that has
    // not appeared before.
    while (count_occurrences(out, line) < kCopiesPerLine) {
        auto f = s.read_frame(until);
        if (!f.ok())
            return err("sentinel line " + text::debug_quote(line) + " never came back (" + f.error() +
                       "): " + quoted_output(out));
        if (f->kind == msg::kind::OUTPUT) ORVO_TRY(take(*f));
    }
    return Unit{};
}

// ---- broker threads ----

void serve_broker_thread(BrokerRef b) {
    // The thread holds its own BrokerRef, so the caller may let go of its reference while serving
    // goes on.
    std::thread([b = std::move(b)] {
        // Returns only when accepting fails; nothing waits for it.
        (void)broker::Broker::serve(b);
    }).detach();
}

AcceptOneThread AcceptOneThread::start(BrokerRef b) {
    std::promise<Status<std::string>> done;
    AcceptOneThread t;
    t.done_ = done.get_future();
    // The promise moves into the detached thread and is fulfilled after the connection handler has
    // ended, so join waits for the whole connection and not just for the accept.
    std::thread([b = std::move(b), done = std::move(done)]() mutable {
        Status<std::string> result = Unit{};
        auto handler = broker::Broker::accept_one(b);
        if (!handler.ok()) {
            result = err("accept brain: " + handler.error().to_string());
        } else if (handler->joinable()) {
            handler->join();
        } else {
            result = err(std::string("handler thread"));
        }
        done.set_value(std::move(result));
    }).detach();
    return t;
}

Status<std::string> AcceptOneThread::join() {
    if (!done_.valid()) return err(std::string("server thread: not started"));
    // The wait is bounded because get alone would block for as long as the handler hangs, and the
    // test with it.
    if (done_.wait_for(scaled(kReadTimeout)) != std::future_status::ready)
        return err(std::string("server thread: timed out waiting for the connection handler to end"));
    // Taking the result leaves the future invalid, so a second join reports "not started".
    auto r = done_.get();
    if (!r.ok()) return err("server thread: " + r.error());
    return Unit{};
}

bool wait_session_count_zero(const broker::Broker& b) {
    const auto until = Deadline::in(std::chrono::seconds(2));
    for (;;) {
        // Looked at before the deadline, so the count is read at least once, then about every 20
        // ms for up to two seconds.
        if (b.session_count() == 0) return true;
        if (until.passed()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ---- temporary folders ----

Result<TempDir, std::string> TempDir::make() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / "orvo-daemon-e2e-journal-XXXXXX").string();
    // mkdtemp writes the name it chose over the X characters, which is why `templ` is a mutable
    // string and is read only afterwards.
    if (::mkdtemp(templ.data()) == nullptr) return err("tempdir: " + std::string(std::strerror(errno)));
    return TempDir(std::filesystem::path(templ));
}

TempDir::~TempDir() {
    // An empty path means there is no folder to remove.
    if (path_.empty()) return;
    std::error_code ec;
    // The error code overload reports a failed removal without throwing, which a destructor must
    // not do; the result is ignored.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace e2e
