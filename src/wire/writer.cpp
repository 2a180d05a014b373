/*
 * Builds whole-buffer writes on sinks that may take only part of what they are offered. The plain
 * and the gathered loop both retry interruptions and go on from where the last write stopped. The
 * gathered one also renews its deadline piece by piece and reports how many pieces went out whole.
 */
#include "wire/writer.hpp"

#include <algorithm>
#include <vector>

namespace codec {

IoError desync_error() {
    return IoError::make(IoKind::BrokenPipe, "stream unusable: an earlier frame write failed part-way");
}

Status<IoError> write_all(Writer& w, std::span<const uint8_t> buf, std::optional<Deadline> deadline) {
    size_t put = 0;
    while (put < buf.size()) {
        auto n = w.write_some(buf.subspan(put), deadline);
        if (!n.ok()) {
            if (n.error().kind == IoKind::Interrupted) continue;
            return err(std::move(n).error());
        }
        // A sink that takes nothing makes no progress, so going on would loop forever.
        if (*n == 0) return err(IoError::make(IoKind::WriteZero, "failed to write whole buffer"));
        put += *n;
    }
    return Unit{};
}

Result<size_t, IoError> Writer::write_some_vectored(std::span<const std::string_view> pieces,
                                                    std::optional<Deadline> deadline) {
    for (auto p : pieces)
        if (!p.empty())
            return write_some(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size()),
                              deadline);
    return size_t{0};
}

// Interruptions are retried with a fresh, already due deadline, so the loop still never waits for
// room.
Result<size_t, IoError> Writer::write_now(std::span<const std::string_view> pieces) {
    // A deadline that has already come: the sink tries once and reports no room as TimedOut.
    for (;;) {
        auto n = write_some_vectored(pieces, Clock::now());
        if (n.ok()) return n;
        if (n.error().kind == IoKind::Interrupted) continue;
        if (n.error().kind == IoKind::TimedOut) return size_t{0};
        return n;
    }
}

Status<IoError> write_all_vectored(Writer& w, std::span<const std::string_view> pieces,
                                   std::optional<Clock::duration> each_within, size_t* whole) {
    size_t unused = 0;
    // Refers to the caller's counter when there is one, so every return, failed ones included,
    // leaves the count there.
    size_t& done = whole ? *whole : unused;
    done = 0;
    std::vector<std::string_view> left(pieces.begin(), pieces.end());
    auto next_deadline = [&]() -> std::optional<Deadline> {
        if (!each_within) return std::nullopt;
        return Clock::now() + *each_within;
    };
    std::optional<Deadline> deadline = next_deadline();
    while (done < left.size()) {
        // Pieces used up by the last write are stepped over here, before the next write, so the
        // count is right if that write fails. Only this step renews the deadline: a partly written
        // piece keeps the one it has.
        if (left[done].empty()) {
            ++done;
            deadline = next_deadline();
            continue;
        }
        auto n = w.write_some_vectored(std::span<const std::string_view>(left).subspan(done), deadline);
        if (!n.ok()) {
            if (n.error().kind == IoKind::Interrupted) continue;
            return err(std::move(n).error());
        }
        if (*n == 0) return err(IoError::make(IoKind::WriteZero, "failed to write whole buffer"));
        // Spreads the written bytes over the pieces in order. With pieces of 3 and 5 bytes and 4
        // written, the first becomes empty and the second keeps 4 bytes.
        for (size_t put = *n, i = done; put > 0 && i < left.size(); ++i) {
            const size_t take = std::min(put, left[i].size());
            left[i].remove_prefix(take);
            put -= take;
        }
    }
    return Unit{};
}

}  // namespace codec
