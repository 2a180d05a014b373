/*
 * Loops over short reads until a buffer is full, and gives streams that cannot watch their peer a
 * default wait built on poll.
 */
#include "wire/reader.hpp"

#include <poll.h>

#include <cerrno>

namespace codec {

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

namespace {

int poll_ms(std::optional<Deadline> until) {
    if (!until) return -1;
    auto left = *until - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up, so 0.3 ms left polls for 1 ms instead of spinning on a zero timeout; the cap
    // below keeps the count within an int.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

}  // namespace

void wait_readable(int fd, std::optional<Deadline> until) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, poll_ms(until));
        if (r > 0) return;
        if (r < 0 && errno != EINTR) return;
        // The cap in poll_ms can end a poll before a distant deadline, so a timeout counts only
        // once the clock agrees.
        if (r == 0 && (!until || Clock::now() >= *until)) return;
    }
}

bool Reader::wait_gone(int wake, size_t, std::optional<Deadline> until) {
    wait_readable(wake, until);
    return false;
}

Reader::Ready Reader::wait_ready(int, std::optional<Deadline>) { return Ready::Readable; }

}  // namespace codec
