// The in-process duplex pipe behind a loopback stream pair: a brain that opens a stream on
// its own node talks to itself through it. Network thread only: the pipe's buffers and timers
// have no lock, and a waiting end parks on a timer its peer cancels to wake it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <asio.hpp>

#include "nethost/nethost.hpp"

namespace nethost::detail {

// The most a stream read takes at once, from the peer or from a pipe.
inline constexpr size_t STREAM_READ_CHUNK = 65536;
inline constexpr size_t LOOPBACK_PIPE_BYTES = 65536;

// One direction of the in-process duplex pipe behind a loopback stream pair.
struct PipeDir {
    explicit PipeDir(const asio::any_io_executor& ex) : readable(ex), writable(ex) {
        readable.expires_at(asio::steady_timer::time_point::max());
        writable.expires_at(asio::steady_timer::time_point::max());
    }
    std::string buf;
    bool write_shut = false;  // the writer finished: the reader reads the rest, then 0
    bool broken = false;      // reset or torn down: both ends fail
    asio::steady_timer readable;
    asio::steady_timer writable;
};
using PipePtr = std::shared_ptr<PipeDir>;

// Waits on `t` until it is cancelled; throws when the coroutine itself was cancelled.
asio::awaitable<void> park(asio::steady_timer& t);

// The error of a pipe that broke: kind BrokenPipe, "loopback stream reset".
IoError pipe_broken();

// Writes all of `bytes`, waiting while the pipe is full. Error: pipe_broken, when the pipe
// broke or its writer had finished.
asio::awaitable<Status<IoError>> pipe_write(PipePtr p, std::string bytes);

// Returns once a read would not wait: bytes are there, or the end, or the pipe broke.
asio::awaitable<void> pipe_readable(PipePtr p);

// Some bytes, or "" at the end. Error: pipe_broken, when the pipe broke.
asio::awaitable<Result<std::string, IoError>> pipe_read(PipePtr p);

// Breaks both ends: every waiting reader and writer wakes and fails.
void pipe_break(const PipePtr& p);

}  // namespace nethost::detail
