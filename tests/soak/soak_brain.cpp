/*
 * Gives a soak test a client link to a socket, a per-session check on what arrives, and a view of
 * the process's own descriptors and threads. Outgoing payloads are wrapped in an envelope, framed
 * and written as bytes; incoming envelopes come back from read and can be handed to a StreamView,
 * which keeps the running state of one session. Snapshots are taken separately and compared later,
 * so a baseline must exist before growth can be measured.
 */
#include "soak_brain.hpp"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "wire/codec.hpp"
#include "wire/msg.hpp"
#include "wire/transport.hpp"

namespace soak {

std::string frame_bytes(std::string_view body) { return codec::frame_of_body(body); }

std::string envelope_frame(std::string_view kind, const Json& payload) {
    return frame_bytes(Envelope(kind, payload).to_text());
}

Result<Link, std::string> Link::open(const std::string& socket_path, bool hello) {
    // Hundreds of brains connect at once: a full backlog refuses for a moment.
    brainclient::Retry retry{0, std::chrono::milliseconds(5), Deadline::in(std::chrono::seconds(5)).at()};
    // The retry window ends after 5 seconds, while the separate 10 second deadline is passed for
    // the connect call as a whole.
    auto c = brainclient::Client::connect(socket_path, retry, hello, Deadline::in(std::chrono::seconds(10)).at());
    if (!c.ok()) return err(std::move(c).error());
    return Link(std::move(c).value());
}

// Bytes go out exactly as given, with no framing added, so a caller can also send partial or
// malformed frames. Each call gets its own 10 second deadline.
Status<std::string> Link::send_raw(std::string_view bytes) {
    if (!c_.is_open()) return err(std::string("send: link closed"));
    auto w = c_.send_raw(bytes, Deadline::in(std::chrono::seconds(10)).at());
    if (!w.ok()) return err("send: " + w.error().to_string());
    return Unit{};
}

Status<std::string> Link::send(std::string_view kind, const Json& payload) {
    return send_raw(envelope_frame(kind, payload));
}

Result<Envelope, std::string> Link::read(Deadline until) {
    auto f = c_.read(until.at());
    if (f.ok()) return std::move(f).value();
    if (f.error().kind == brainclient::ReadFail::NotOpen) return err(std::string("link closed"));
    if (f.error().at_end()) return err(std::string("end of stream"));
    return err(std::move(f).error().text);
}

// True means the envelope belonged to this session and was applied; false means another session or
// another kind, with nothing changed. An error is kept for payloads that do not decode, while
// ordering problems go into fault.
Result<bool, std::string> StreamView::take(const Envelope& env) {
    if (env.kind == msg::kind::OUTPUT) {
        auto chunk = brainclient::decode_output(env);
        if (!chunk.ok()) return err(std::move(chunk).error());
        if (chunk->session_id != session_id) return false;
        if (chunk->seq != next_seq && fault.empty())
            fault = fmt::format("output seq {} where {} was due", chunk->seq, next_seq);
        // Resyncs to the received number so one gap is not reported again for each later chunk. If
        // 4 was due and 6 arrives, fault records that, 7 is due next, and the bytes of 6 are still
        // appended. Only the first fault is kept.
        next_seq = chunk->seq + 1;
        this->bytes += chunk->bytes;
        return true;
    }
    if (env.kind == msg::kind::EXIT) {
        auto ev = msg::read<msg::ExitEvent>(env.payload);
        if (!ev.ok()) return err("bad exit payload: " + ev.error());
        if (ev->session_id != session_id) return false;
        if (exited && fault.empty()) fault = "a second exit event";
        exited = true;
        exit_code = ev->code;
        return true;
    }
    if (env.kind == msg::kind::VIEWER_EVICTED) {
        auto ev = msg::read<msg::ViewerEvictedEvent>(env.payload);
        if (!ev.ok()) return err("bad viewer_evicted payload: " + ev.error());
        if (ev->session_id != session_id) return false;
        evicted = true;
        return true;
    }
    return false;
}

ProcessSnapshot ProcessSnapshot::take() {
    ProcessSnapshot s;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (auto* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            int fd = std::atoi(e->d_name);
            // Listing the directory opens a descriptor of its own, which would otherwise appear in
            // the snapshot although it is closed before returning.
            if (fd == own) continue;
            char buf[512];
            auto path = fmt::format("/proc/self/fd/{}", fd);
            ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
            // readlink adds no terminator, so the string is built from the returned length. A
            // failed read still records the descriptor, as "?".
            s.fds[fd] = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?");
        }
        ::closedir(d);
    }
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (auto* e = ::readdir(d))
            if (e->d_name[0] != '.') ++s.threads;
        ::closedir(d);
    }
    return s;
}

std::string ProcessSnapshot::new_fds(const ProcessSnapshot& base, const ProcessSnapshot& now) {
    std::string out;
    for (const auto& [fd, what] : now.fds) {
        auto it = base.fds.find(fd);
        // Comparing targets as well as numbers catches a descriptor that was closed and reused for
        // something else. Descriptors that have since closed are not listed.
        if (it == base.fds.end() || it->second != what) out += fmt::format("  fd {} -> {}\n", fd, what);
    }
    return out;
}

std::string ProcessSnapshot::thread_waits() {
    std::map<std::string, size_t> waits;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (auto* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(fmt::format("/proc/self/task/{}/wchan", e->d_name));
            std::string w;
            std::getline(in, w);
            // A thread that exits before its file is opened yields an empty line and is counted
            // under "?".
            ++waits[w.empty() ? "?" : w];
        }
        ::closedir(d);
    }
    std::string out;
    for (const auto& [w, n] : waits) out += fmt::format("  {} thread(s) waiting in {}\n", n, w);
    return out;
}

}  // namespace soak
