#include "daemon/codec.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace codec {

namespace {

// Most body bytes read into the buffer at a time.
constexpr size_t kBodyStep = 64 * 1024;

IoError too_large(uint64_t n) { return IoError::make(IoKind::InvalidData, fmt::format("frame too large: {} bytes", n)); }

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

Result<Envelope, IoError> read_frame(Reader& r, std::optional<Deadline> deadline) {
    uint8_t len[4];
    ORVO_TRY(read_exact(r, std::span<uint8_t>(len, 4), deadline));
    uint32_t n = (uint32_t(len[0]) << 24) | (uint32_t(len[1]) << 16) | (uint32_t(len[2]) << 8) | uint32_t(len[3]);
    // Refused before the body is read, so one frame can never claim more than the limit.
    if (n > MAX_FRAME_LEN) return err(too_large(n));
    // The body grows as its bytes arrive: an announced length alone claims no memory, so a
    // peer holds only about as much as it has really sent.
    std::string body;
    while (body.size() < n) {
        size_t got = body.size();
        size_t step = std::min<size_t>(kBodyStep, n - got);
        body.resize(got + step);
        ORVO_TRY(read_exact(r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()) + got, step), deadline));
    }
    auto env = Envelope::from_text(body);
    if (!env.ok()) return err(IoError::make(IoKind::InvalidData, std::move(env).error()));
    return std::move(env).value();
}

Result<Envelope, IoError> read_frame_for(Reader& r, std::chrono::milliseconds timeout) {
    return read_frame(r, Clock::now() + timeout);
}

Status<IoError> write_frame(Writer& w, const Envelope& env, std::optional<Deadline> deadline) {
    if (w.desynchronised()) return err(desync_error());
    std::string body;
    try {
        body = env.to_text();
    } catch (const std::exception& e) {
        return err(IoError::make(IoKind::InvalidData, e.what()));
    }
    if (body.size() > MAX_FRAME_LEN) return err(too_large(body.size()));
    uint32_t n = static_cast<uint32_t>(body.size());
    const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    auto st = write_all(w, std::span<const uint8_t>(len, 4), deadline);
    if (st.ok())
        st = write_all(w, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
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
