#include "soak_brain.hpp"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "daemon/codec.hpp"
#include "daemon/msg.hpp"
#include "daemon/transport.hpp"

namespace soak {

std::string frame_bytes(std::string_view body) { return codec::frame_of_body(body); }

std::string envelope_frame(std::string_view kind, const Json& payload) {
    return frame_bytes(Envelope(kind, payload).to_text());
}

Result<Link, std::string> Link::open(const std::string& socket_path, bool hello) {
    std::optional<local_socket::LocalStream> stream;
    std::string last;
    // Hundreds of brains connect at once: a full backlog refuses for a moment.
    const auto until = Deadline::in(std::chrono::seconds(5));
    for (;;) {
        auto c = transport::connect(socket_path);
        if (c.ok()) {
            stream.emplace(std::move(c).value());
            break;
        }
        last = c.error().to_string();
        if (until.passed()) return err("connect: " + last);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Link link(std::move(*stream));
    if (hello) {
        auto h = transport::send_hello(*link.s_, frame::Role::Brain, Deadline::in(std::chrono::seconds(10)).at());
        if (!h.ok()) return err("send hello: " + h.error().to_string());
    }
    return link;
}

Status<std::string> Link::send_raw(std::string_view bytes) {
    if (!s_) return err(std::string("send: link closed"));
    auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    auto w = codec::write_all(*s_, span, Deadline::in(std::chrono::seconds(10)).at());
    if (!w.ok()) return err("send: " + w.error().to_string());
    return Unit{};
}

Status<std::string> Link::send(std::string_view kind, const Json& payload) {
    return send_raw(envelope_frame(kind, payload));
}

Result<Envelope, std::string> Link::read(Deadline until) {
    if (!s_) return err(std::string("link closed"));
    auto f = frames_.read(*s_, until.at());
    if (f.ok()) return std::move(f).value();
    if (f.error().kind == frame::IoKind::TimedOut) return err(std::string("timed out waiting for a frame"));
    if (f.error().kind == frame::IoKind::UnexpectedEof) return err(std::string("end of stream"));
    return err(f.error().to_string());
}

Result<bool, std::string> StreamView::take(const Envelope& env) {
    if (env.kind == msg::kind::OUTPUT) {
        auto ev = msg::read<msg::OutputEvent>(env.payload);
        if (!ev.ok()) return err("bad output payload: " + ev.error());
        if (ev->session_id != session_id) return false;
        auto bytes = encoding::base64_decode(ev->data_b64);
        if (!bytes) return err(std::string("bad output payload: invalid base64"));
        if (ev->seq != next_seq && fault.empty())
            fault = fmt::format("output seq {} where {} was due", ev->seq, next_seq);
        next_seq = ev->seq + 1;
        this->bytes += *bytes;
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
            if (fd == own) continue;
            char buf[512];
            auto path = fmt::format("/proc/self/fd/{}", fd);
            ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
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
            ++waits[w.empty() ? "?" : w];
        }
        ::closedir(d);
    }
    std::string out;
    for (const auto& [w, n] : waits) out += fmt::format("  {} thread(s) waiting in {}\n", n, w);
    return out;
}

}  // namespace soak
