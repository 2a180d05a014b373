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
#include "daemon/codec.hpp"
#include "daemon/transport.hpp"

namespace e2e {

// ---- output ----

size_t count_occurrences(std::string_view haystack, std::string_view needle) {
    if (needle.empty() || haystack.size() < needle.size()) return 0;
    size_t count = 0;
    size_t i = 0;
    while (i + needle.size() <= haystack.size()) {
        if (haystack.compare(i, needle.size(), needle) == 0) {
            ++count;
            i += needle.size();
        } else {
            ++i;
        }
    }
    return count;
}

bool contains_bytes(std::string_view haystack, std::string_view needle) {
    if (haystack.size() < needle.size()) return false;
    return haystack.find(needle) != std::string_view::npos;
}

std::string output_text(const Bytes& out) { return text::lossy_utf8(out); }

std::string quoted_output(const Bytes& out) { return text::debug_quote(output_text(out)); }

bool has_own_ack_line(std::string_view text) {
    constexpr std::string_view kAck = "ACK-LINE";
    for (size_t at = text.find(kAck); at != std::string_view::npos; at = text.find(kAck, at + 1)) {
        bool tail_of_noack = at >= 2 && text.substr(at - 2, 2) == "NO";
        if (!tail_of_noack) return true;
    }
    return false;
}

Status<std::string> ConsumerView::accept(uint64_t seq, std::string_view bytes, Bytes& buffer) {
    if (seq < next_seq) return Unit{};
    if (seq == UINT64_MAX) return err(fmt::format("seq {} leaves no next sequence number", seq));
    next_seq = seq + 1;
    accepted.push_back(seq);
    buffer += bytes;
    return Unit{};
}

// ---- the brain's stream ----

Result<Envelope, std::string> BrainStream::read_frame(Deadline until) {
    timed_out_ = false;
    if (!s_) return err(std::string("stream closed"));
    if (frames_.broken()) return err(std::string("framing lost after an undecodable frame"));
    const auto deadline = until.min(Deadline::in(kReadTimeout)).at();
    auto f = frames_.read(*s_, deadline);
    if (f.ok()) return std::move(f).value();
    if (frames_.broken()) return err(f.error().to_string());
    if (f.error().kind == frame::IoKind::TimedOut) {
        timed_out_ = true;
        return err(std::string("timed out waiting for a frame"));
    }
    if (f.error().kind == frame::IoKind::UnexpectedEof)
        return err(std::string(frames_.buffered() == 0 ? "end of stream" : "end of stream inside a frame"));
    return err(f.error().to_string());
}

Status<std::string> BrainStream::send_frame(std::string_view kind, Json payload) {
    if (!s_) return err(std::string("send frame: stream closed"));
    auto deadline = Deadline::in(kReadTimeout).at();
    auto w = codec::write_frame(*s_, Envelope(kind, std::move(payload)), deadline);
    if (!w.ok()) return err("send frame: " + w.error().to_string());
    return Unit{};
}

// ---- the steps ----

std::string test_socket_name() {
    // Only uniqueness matters: relaxed is enough.
    static std::atomic<uint32_t> counter{0};
    uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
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
    bound_paths().clear();
}

Result<BrainStream, std::string> connect_brain(const std::string& name) {
    std::optional<local_socket::LocalStream> stream;
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto c = transport::connect(name);
        if (c.ok()) {
            stream.emplace(std::move(c).value());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!stream) return err(std::string("connect to broker"));
    auto h = transport::send_hello(*stream, frame::Role::Brain, Deadline::in(kReadTimeout).at());
    if (!h.ok()) return err("send hello: " + h.error().to_string());
    return BrainStream(std::move(*stream));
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
    ORVO_TRY(s.send_frame(msg::kind::SPAWN, msg::to_value(req)));
    const auto until = Deadline::in(kReadTimeout);
    for (;;) {
        auto f = s.read_frame(until);
        if (!f.ok()) return err("frame before spawned: " + f.error());
        if (f->kind == msg::kind::SPAWNED) {
            E2E_BIND(auto spawned, parse_payload<msg::Spawned>(*f));
            return spawned.session_id;
        }
        if (f->kind == msg::kind::OUTPUT) {
            ORVO_TRY(append_output(*f, out));
        } else if (f->kind == msg::kind::ERROR) {
            // The broker refused the spawn: no "spawned" will follow.
            E2E_BIND(auto e, parse_payload<msg::ErrorEvent>(*f));
            return err("spawn failed: " + e.message);
        }
    }
}

Result<uint64_t, std::string> spawn_and_wait(BrainStream& s, Bytes& out) {
    return spawn_and_wait(s, out, findstr_spawn_req());
}

Status<std::string> send_input(BrainStream& s, uint64_t session_id, std::optional<uint64_t> op_id,
                               std::string_view bytes, bool ack) {
    msg::InputReq req;
    req.session_id = session_id;
    req.data_b64 = encoding::base64_encode(bytes);
    req.op_id = op_id;
    req.ack = ack;
    return s.send_frame(msg::kind::INPUT, msg::to_value(req));
}

Status<std::string> append_output(const Envelope& env, Bytes& out) {
    E2E_BIND(auto ev, parse_payload<msg::OutputEvent>(env));
    auto bytes = encoding::base64_decode(ev.data_b64);
    if (!bytes) return err("bad output payload: invalid base64 " + text::debug_quote(ev.data_b64));
    out += *bytes;
    return Unit{};
}

Status<std::string> settle_with_sentinel(BrainStream& s, Bytes& out, uint64_t session_id,
                                         std::string_view line, Deadline until) {
    return settle_with_sentinel(s, out, session_id, line, until,
                                [&](const Envelope& f) { return append_output(f, out); });
}

Status<std::string> settle_with_sentinel(BrainStream& s, Bytes& out, uint64_t session_id, std::string_view line,
                                         Deadline until,
                                         const std::function<Status<std::string>(const Envelope&)>& take) {
    ORVO_TRY(send_input(s, session_id, std::nullopt, std::string(line) + "\r", true));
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
    std::thread([b = std::move(b)] {
        // Returns only when accepting fails; nothing waits for it.
        (void)broker::Broker::serve(b);
    }).detach();
}

AcceptOneThread AcceptOneThread::start(BrokerRef b) {
    std::promise<Status<std::string>> done;
    AcceptOneThread t;
    t.done_ = done.get_future();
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
    if (done_.wait_for(scaled(kReadTimeout)) != std::future_status::ready)
        return err(std::string("server thread: timed out waiting for the connection handler to end"));
    auto r = done_.get();
    if (!r.ok()) return err("server thread: " + r.error());
    return Unit{};
}

bool wait_session_count_zero(const broker::Broker& b) {
    const auto until = Deadline::in(std::chrono::seconds(2));
    for (;;) {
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
    if (::mkdtemp(templ.data()) == nullptr) return err("tempdir: " + std::string(std::strerror(errno)));
    return TempDir(std::filesystem::path(templ));
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace e2e
