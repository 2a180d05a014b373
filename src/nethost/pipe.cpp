// Reading, writing and breaking the loopback pipe, and the parking every waiting task on the
// network thread uses.
#include "nethost/pipe.hpp"

#include <algorithm>

namespace nethost::detail {

asio::awaitable<void> park(asio::steady_timer& t) {
    t.expires_at(asio::steady_timer::time_point::max());
    asio::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Woken (cancelled by a peer) or cancelled from outside: the caller tests again, and a
    // cancellation from outside ends the coroutine at its next suspension.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
}

IoError pipe_broken() { return IoError::make(frame::IoKind::BrokenPipe, "loopback stream reset"); }

asio::awaitable<Status<IoError>> pipe_write(PipePtr p, std::string bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        if (p->broken || p->write_shut) co_return err(pipe_broken());
        size_t room = LOOPBACK_PIPE_BYTES - std::min(LOOPBACK_PIPE_BYTES, p->buf.size());
        if (room == 0) {
            co_await park(p->writable);
            continue;
        }
        size_t n = std::min(room, bytes.size() - at);
        p->buf.append(bytes, at, n);
        at += n;
        p->readable.cancel();
    }
    co_return Unit{};
}

asio::awaitable<void> pipe_readable(PipePtr p) {
    while (!p->broken && p->buf.empty() && !p->write_shut) co_await park(p->readable);
}

asio::awaitable<Result<std::string, IoError>> pipe_read(PipePtr p) {
    for (;;) {
        if (p->broken) co_return err(pipe_broken());
        if (!p->buf.empty()) {
            size_t n = std::min(p->buf.size(), STREAM_READ_CHUNK);
            std::string out = p->buf.substr(0, n);
            p->buf.erase(0, n);
            p->writable.cancel();
            co_return out;
        }
        if (p->write_shut) co_return std::string();
        co_await park(p->readable);
    }
}

void pipe_break(const PipePtr& p) {
    p->broken = true;
    p->readable.cancel();
    p->writable.cancel();
}

}  // namespace nethost::detail
