#include "daemon/codec.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace codec {

namespace {

// Most body bytes read into the buffer at a time.
constexpr size_t kBodyStep = 64 * 1024;

constexpr size_t kLenBytes = 4;

IoError too_large(uint64_t n) { return IoError::make(IoKind::InvalidData, fmt::format("frame too large: {} bytes", n)); }

// The length field: unsigned 32-bit, most significant byte first.
std::array<uint8_t, kLenBytes> length_bytes(uint32_t n) {
    return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}

uint32_t decode_length(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The compact body written for `env`, refused above the limit before anything is written.
Result<std::string, IoError> frame_body(const Envelope& env) {
    std::string body;
    try {
        body = env.to_text();
    } catch (const std::exception& e) {
        return err(IoError::make(IoKind::InvalidData, e.what()));
    }
    if (body.size() > MAX_FRAME_LEN) return err(too_large(body.size()));
    return body;
}

std::string with_length(std::string_view body) {
    auto len = length_bytes(static_cast<uint32_t>(body.size()));
    std::string out;
    out.reserve(kLenBytes + body.size());
    out.append(reinterpret_cast<const char*>(len.data()), len.size());
    out.append(body);
    return out;
}

}  // namespace

IoError desync_error() {
    return IoError::make(IoKind::BrokenPipe, "stream unusable: an earlier frame write failed part-way");
}

Status<IoError> read_exact(Reader& r, std::span<uint8_t> buf, std::optional<Deadline> deadline) {
    size_t got = 0;
    while (got < buf.size()) {
        auto n = r.read_some(buf.subspan(got), deadline);
        if (!n.ok()) {
            if (n.error().kind == IoKind::Interrupted) continue;
            return err(std::move(n).error());
        }
        if (*n == 0) return err(IoError::make(IoKind::UnexpectedEof, "failed to fill whole buffer"));
        got += *n;
    }
    return Unit{};
}

Status<IoError> write_all(Writer& w, std::span<const uint8_t> buf, std::optional<Deadline> deadline) {
    size_t put = 0;
    while (put < buf.size()) {
        auto n = w.write_some(buf.subspan(put), deadline);
        if (!n.ok()) {
            if (n.error().kind == IoKind::Interrupted) continue;
            return err(std::move(n).error());
        }
        if (*n == 0) return err(IoError::make(IoKind::WriteZero, "failed to write whole buffer"));
        put += *n;
    }
    return Unit{};
}

// ---- FrameReader ----

void FrameReader::feed(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    make_room(bytes.size());
    std::memcpy(buf_.data() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

void FrameReader::feed(std::string_view bytes) {
    feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::optional<Envelope>, IoError> FrameReader::refuse(IoError e) {
    error_ = e;
    return err(std::move(e));
}

Result<std::optional<Envelope>, IoError> FrameReader::next() {
    if (error_) return err(*error_);
    if (buffered() < kLenBytes) return std::optional<Envelope>{};
    uint32_t n = decode_length(buf_.data() + begin_);
    // Refused before the body is read, so one frame can never claim more than the limit.
    if (n > MAX_FRAME_LEN) return refuse(too_large(n));
    if (buffered() - kLenBytes < n) return std::optional<Envelope>{};
    auto env = Envelope::from_text(std::string_view(reinterpret_cast<const char*>(buf_.data()) + begin_ + kLenBytes, n));
    begin_ += kLenBytes + n;
    if (begin_ == end_) begin_ = end_ = 0;
    if (!env.ok()) return refuse(IoError::make(IoKind::InvalidData, std::move(env).error()));
    return std::optional<Envelope>(std::move(env).value());
}

size_t FrameReader::missing() const {
    size_t have = buffered();
    if (have < kLenBytes) return kLenBytes - have;
    return kLenBytes + decode_length(buf_.data() + begin_) - have;
}

void FrameReader::make_room(size_t n) {
    if (buf_.size() - end_ >= n) return;
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        if (buf_.size() - end_ >= n) return;
    }
    // Grows geometrically for a long body, but never past the end of the frame under way: an
    // announced length alone claims no memory, so a peer holds only about what it really sent.
    const size_t want = end_ + n;
    size_t limit = want;
    if (end_ >= kLenBytes) limit = std::max(want, kLenBytes + size_t(decode_length(buf_.data())));
    buf_.reserve(std::max(want, std::min(buf_.capacity() * 2, limit)));
    buf_.resize(want);
}

Result<Envelope, IoError> FrameReader::read(Reader& r, std::optional<Deadline> deadline) {
    for (;;) {
        auto f = next();
        if (!f.ok()) return err(std::move(f).error());
        if (*f) return std::move(**f);
        // Without read-ahead nothing beyond this frame is taken from the stream, and the body
        // comes in steps so its buffer grows only with the bytes that arrived.
        size_t step = std::min(missing(), kBodyStep);
        make_room(step);
        if (read_ahead_ > 0) {
            // One buffer of the read-ahead size serves frame after frame; a read takes what room
            // it has rather than moving or growing the buffer for a full read-ahead each time.
            if (buf_.size() < read_ahead_) buf_.resize(read_ahead_);
            step = std::max(step, std::min(read_ahead_, buf_.size() - end_));
        }
        auto n = r.read_some(std::span<uint8_t>(buf_.data() + end_, step), deadline);
        if (!n.ok()) {
            if (n.error().kind == IoKind::Interrupted) continue;
            return err(std::move(n).error());
        }
        if (*n == 0) return err(IoError::make(IoKind::UnexpectedEof, "failed to fill whole buffer"));
        end_ += *n;
    }
}

Result<Envelope, IoError> read_frame(Reader& r, std::optional<Deadline> deadline) {
    FrameReader one(0);
    return one.read(r, deadline);
}

Result<Envelope, IoError> read_frame_for(Reader& r, std::chrono::milliseconds timeout) {
    return read_frame(r, Clock::now() + timeout);
}

Result<std::string, IoError> encode_frame(const Envelope& env) {
    auto body = frame_body(env);
    if (!body.ok()) return err(std::move(body).error());
    return with_length(*body);
}

std::string frame_of_body(std::string_view body) { return with_length(body); }

Status<IoError> write_frame(Writer& w, const Envelope& env, std::optional<Deadline> deadline) {
    if (w.desynchronised()) return err(desync_error());
    auto body = frame_body(env);
    if (!body.ok()) return err(std::move(body).error());
    const auto len = length_bytes(static_cast<uint32_t>(body->size()));
    auto st = write_all(w, std::span<const uint8_t>(len), deadline);
    if (st.ok())
        st = write_all(w, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body->data()), body->size()),
                       deadline);
    if (st.ok()) st = w.flush();
    if (!st.ok()) {
        // The peer may now hold part of a frame; anything written after it would be read
        // as the rest of that frame.
        w.mark_desynchronised();
        return st;
    }
    return Unit{};
}

Status<IoError> write_frame_for(Writer& w, const Envelope& env, std::chrono::milliseconds timeout) {
    return write_frame(w, env, Clock::now() + timeout);
}

}  // namespace codec
