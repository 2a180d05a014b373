/*
 * Speaks the brain's half of the broker protocol over one local stream. Requests are encoded whole
 * and written through a single raw send, while reads take put-back frames first and then go to the
 * frame reader, which keeps partial bytes between calls. The waiting helpers are loops over that
 * one read, so they share its queue, its deadline handling and its error kinds. Deadlines are
 * absolute times, so frames passed over during a wait do not extend it.
 */
#include "brainclient.hpp"

#include <span>
#include <thread>
#include <utility>

#include "common/encoding.hpp"
#include "wire/transport.hpp"

namespace brainclient {

// The first attempt is made even when `until` has already passed. With the defaults, a name that
// keeps refusing costs 200 attempts and at least 200 x 10 ms = 2 s of pauses before the last error
// comes back. With `attempts` 0 and no `until`, the loop ends only on success.
Result<local_socket::LocalStream, frame::IoError> connect_stream(const std::string& name, const Retry& retry) {
    for (int attempt = 1;; ++attempt) {
        auto c = transport::connect(name);
        if (c.ok()) return std::move(c).value();
        if (retry.until && Clock::now() >= *retry.until) return err(std::move(c).error());
        std::this_thread::sleep_for(retry.pause);
        if (retry.attempts > 0 && attempt >= retry.attempts) return err(std::move(c).error());
    }
}

Result<OutputChunk, std::string> decode_output(const Envelope& env) {
    auto ev = msg::read<msg::OutputEvent>(env.payload);
    if (!ev.ok()) return err("bad output payload: " + ev.error());
    auto bytes = encoding::base64_decode_checked(ev->data_b64);
    if (!bytes.ok()) return err("bad output payload: " + bytes.error());
    return OutputChunk{ev->session_id, ev->seq, std::move(bytes).value()};
}

Client::Client(local_socket::LocalStream s, size_t read_ahead) : s_(std::move(s)), frames_(read_ahead) {}

Result<Client, std::string> Client::connect(const std::string& name, const Retry& retry, bool hello,
                                            Deadline hello_until, size_t read_ahead) {
    // Only `retry` bounds this step; `hello_until` covers the greeting alone, so a long connect
    // can use up the hello's time.
    auto s = connect_stream(name, retry);
    if (!s.ok()) return err("connect: " + s.error().to_string());
    Client c(std::move(s).value(), read_ahead);
    if (hello) {
        auto h = c.send_hello(hello_until);
        if (!h.ok()) return err("send hello: " + h.error().to_string());
    }
    return c;
}

Status<frame::IoError> Client::send_hello(std::optional<Deadline> until) {
    if (!s_) return err(frame::IoError::make(frame::IoKind::BrokenPipe, "stream closed"));
    return transport::send_hello(*s_, frame::Role::Brain, until);
}

Status<frame::IoError> Client::send(std::string_view kind, Json payload, std::optional<Deadline> until) {
    // The whole frame in one write: a brain that reads as fast as it can should not pay two
    // system calls a request.
    auto f = codec::encode_frame(Envelope(kind, std::move(payload)));
    // An encoding failure returns before a byte is written, so the stream is still at a frame
    // boundary and can carry the next request.
    if (!f.ok()) return err(std::move(f).error());
    return send_raw(*f, until);
}

Status<frame::IoError> Client::send_raw(std::string_view bytes, std::optional<Deadline> until) {
    if (!s_) return err(frame::IoError::make(frame::IoKind::BrokenPipe, "stream closed"));
    auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return codec::write_all(*s_, span, until);
}

Result<Envelope, ReadError> Client::read(Deadline until) {
    timed_out_ = false;
    // Put-back frames come before the open and broken checks, so they can still be read after
    // close(), after framing is lost or past the deadline.
    if (!pending_.empty()) {
        Envelope e = std::move(pending_.front());
        pending_.pop_front();
        return e;
    }
    if (!s_) return err(ReadError{ReadFail::NotOpen, "stream closed"});
    if (frames_.broken()) return err(ReadError{ReadFail::Broken, "framing lost after an undecodable frame"});
    auto f = frames_.read(*s_, until);
    if (f.ok()) return std::move(f).value();
    // Tested ahead of the error's kind, so that lost framing is reported as Broken whatever kind
    // the reader gave it.
    if (frames_.broken()) return err(ReadError{ReadFail::Broken, f.error().to_string()});
    if (f.error().kind == frame::IoKind::TimedOut) {
        timed_out_ = true;
        return err(ReadError{ReadFail::TimedOut, "timed out waiting for a frame"});
    }
    if (f.error().kind == frame::IoKind::UnexpectedEof) {
        // Leftover bytes tell the two endings apart: if the peer closes after 3 bytes of a 4-byte
        // length, buffered() is 3 and the stream ended inside a frame.
        if (frames_.buffered() == 0) return err(ReadError{ReadFail::EndOfStream, "end of stream"});
        return err(ReadError{ReadFail::EndInsideFrame, "end of stream inside a frame"});
    }
    return err(ReadError{ReadFail::Io, f.error().to_string()});
}

// The matching frame is returned and never reaches `skipped`. `skipped` must not put frames back
// on this client: read() would hand out the same frame again and the loop would not get to the
// stream. Collect them and put them back after the return.
Result<Envelope, ReadError> Client::wait_for(const std::function<bool(const Envelope&)>& pred, Deadline until,
                                             const std::function<void(Envelope&&)>& skipped) {
    for (;;) {
        auto f = read(until);
        if (!f.ok() || pred(*f)) return f;
        if (skipped) skipped(std::move(f).value());
    }
}

Result<Envelope, ReadError> Client::wait_kind(std::string_view kind, Deadline until,
                                              const std::function<void(Envelope&&)>& skipped) {
    return wait_for([&](const Envelope& e) { return e.kind == kind; }, until, skipped);
}

Result<uint64_t, SpawnFail> spawn(Client& c, const msg::SpawnReq& req, Deadline until,
                                  const std::function<Status<std::string>(Envelope&&)>& other) {
    if (auto s = c.send_record(req, until); !s.ok())
        return err(SpawnFail{SpawnFail::Kind::Send, s.error().to_string(), {}});
    auto f = c.read(until);
    // An "error" frame ends the wait whichever request caused it, so settle earlier requests that
    // may still fail before spawning.
    for (; f.ok() && f->kind != msg::kind::SPAWNED && f->kind != msg::kind::ERROR; f = c.read(until)) {
        // Without `other`, early output of the new session is dropped here; `continue` still runs
        // the loop's next read.
        if (!other) continue;
        if (auto o = other(std::move(f).value()); !o.ok()) return err(SpawnFail{SpawnFail::Kind::Other, o.error(), {}});
    }
    if (!f.ok()) return err(SpawnFail{SpawnFail::Kind::Read, f.error().text, {}});
    if (f->kind == msg::kind::ERROR) {
        // The broker refused the spawn: no "spawned" will follow.
        auto e = msg::read<msg::ErrorEvent>(f->payload);
        if (!e.ok()) return err(SpawnFail{SpawnFail::Kind::BadReply, "bad error payload: " + e.error(), {}});
        return err(SpawnFail{SpawnFail::Kind::Refused, e->message, std::move(f).value()});
    }
    auto s = msg::read<msg::Spawned>(f->payload);
    if (!s.ok()) return err(SpawnFail{SpawnFail::Kind::BadReply, "bad spawned payload: " + s.error(), {}});
    return s->session_id;
}

Status<frame::IoError> send_input(Client& c, uint64_t session_id, std::string_view bytes,
                                  std::optional<uint64_t> op_id, bool ack, std::optional<Deadline> until) {
    msg::InputReq req;
    req.session_id = session_id;
    req.data_b64 = encoding::base64_encode(bytes);
    req.op_id = op_id;
    req.ack = ack;
    return c.send_record(req, until);
}

Status<std::string> collect_output(Client& c, std::optional<uint64_t> session_id, std::string& out,
                                   const std::function<bool(std::string_view)>& done, Deadline until,
                                   const std::function<void(Envelope&&)>& other) {
    // `done` is checked before the first read and sees all of `out`, including what the caller
    // left in it. A marker split over two frames, "o" then "k", is therefore found once both are
    // appended. On an error `out` keeps what had arrived.
    while (!done(out)) {
        auto f = c.read(until);
        if (!f.ok()) return err(f.error().text);
        if (f->kind != msg::kind::OUTPUT) {
            if (other) other(std::move(f).value());
            continue;
        }
        // Decoded before the session is compared, so a bad payload of another session also ends
        // the collection.
        auto chunk = decode_output(*f);
        if (!chunk.ok()) return err(chunk.error());
        if (!session_id || chunk->session_id == *session_id) out += chunk->bytes;
    }
    return Unit{};
}

}  // namespace brainclient
