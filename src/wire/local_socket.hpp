// Local sockets: Unix-domain stream sockets under a name.
//
// A name holding "/" is a filesystem path, used as given. Any other name lives in the private
// runtime folder: "$XDG_RUNTIME_DIR/orvo-core/NAME" when XDG_RUNTIME_DIR is set and absolute,
// else "/tmp/orvo-core-UID/NAME". Listening creates that folder with mode 0700 and refuses a
// folder that is not a folder of this user closed to group and others; connecting never
// creates it and refuses it likewise when it exists (a socket planted in someone else's folder
// must not receive a brain's input).
//
// Every descriptor is close-on-exec; writes use MSG_NOSIGNAL, so a closed peer is an error
// (BrokenPipe), never a signal. A read of a peer that has gone, ECONNRESET included, is the
// end of the stream (0 bytes).
//
// Threads: a listener may be accepted on from any thread. A stream is read by one thread and
// written by one thread at a time; after `split`, the receiving half belongs to one reading
// thread and the sending half to its writers, who serialise whole frames with a lock of their
// own. The halves share one descriptor, closed when the last of them is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/env.hpp"
#include "wire/codec.hpp"

namespace local_socket {

using codec::Deadline;
using frame::IoError;
using frame::IoKind;

namespace detail {
struct Conn;

// The reading side of a stream, the same for a whole stream and its receiving half.
class ReadSide : public codec::Reader {
public:
    // Errors: the socket's errors (Interrupted retried); TimedOut past the deadline or the
    // read time-out. 0 bytes at end of stream, ECONNRESET included.
    Result<size_t, IoError> read_some(std::span<uint8_t> buf, std::optional<Deadline> deadline) override;
    // Watches the socket for the peer's hang-up (POLLHUP, or POLLRDHUP with fewer than `want`
    // bytes left unread) while waiting for `wake`; a stream shut down on this side (`Hangup`,
    // SendHalf::shutdown) counts as gone too.
    bool wait_gone(int wake, size_t want, std::optional<Deadline> until) override;
    Ready wait_ready(int wake, std::optional<Deadline> until) override;
    // A bound applied to every read that is given no deadline of its own; none (the default)
    // blocks without bound. Safe to call from any thread.
    void set_read_timeout(std::optional<std::chrono::milliseconds> t);

protected:
    // The stream's connection; fatal once the stream was moved from or split.
    virtual Conn& conn() const = 0;
};

// The sending side of a stream, the same for a whole stream and its sending half.
class WriteSide : public codec::Writer {
public:
    // Errors: BrokenPipe when the peer is gone, TimedOut past the deadline or the write
    // time-out, `codec::desync_error()` after a frame write failed part-way.
    Result<size_t, IoError> write_some(std::span<const uint8_t> buf, std::optional<Deadline> deadline) override;
    // The pieces gathered into one send (the first 64 non-empty ones at most). Errors: as
    // write_some.
    Result<size_t, IoError> write_some_vectored(std::span<const std::string_view> pieces,
                                                std::optional<Deadline> deadline) override;
    // Nothing is buffered: never fails.
    Status<IoError> flush() override { return Unit{}; }
    void mark_desynchronised() override;
    bool desynchronised() const override;
    // A bound applied to every write that is given no deadline of its own; none (the
    // default) blocks without bound. Safe to call from any thread.
    void set_write_timeout(std::optional<std::chrono::milliseconds> t);

protected:
    virtual Conn& conn() const = 0;
};
}  // namespace detail

class RecvHalf;
class SendHalf;

// Shuts a stream down both ways from any thread (a blocked read of it returns end of stream)
// for as long as the stream or one of its halves lives; does nothing once they are gone. It
// keeps the descriptor open only while it works.
class Hangup {
public:
    Hangup() = default;
    void operator()() const;

private:
    friend class LocalStream;
    explicit Hangup(std::weak_ptr<detail::Conn> c) : c_(std::move(c)) {}
    std::weak_ptr<detail::Conn> c_;
};

// One connected end. Reading and writing follow codec::Reader and codec::Writer; `flush`
// does nothing but succeed.
class LocalStream : public detail::ReadSide, public detail::WriteSide {
public:
    LocalStream(LocalStream&&) noexcept = default;
    LocalStream& operator=(LocalStream&&) noexcept = default;
    ~LocalStream() override;

    // The user id of the peer (SO_PEERCRED), none when the system cannot say.
    std::optional<uint32_t> peer_uid() const;

    // Splits into a receiving and a sending half over the same descriptor; the time-outs set
    // so far stay with the halves.
    std::pair<RecvHalf, SendHalf> split() &&;

    // A hang-up handle for this stream and the halves it is split into.
    Hangup hangup() const { return Hangup(c_); }
    // Ends this end's sending only (shutdown(2) SHUT_WR): the peer reads what was sent, then
    // end of stream, and may still write back.
    void shutdown_send();

    explicit LocalStream(std::shared_ptr<detail::Conn> c) : c_(std::move(c)) {}

private:
    detail::Conn& conn() const override;
    std::shared_ptr<detail::Conn> c_;
};

// The receiving half of a split stream: one reading thread.
class RecvHalf : public detail::ReadSide {
public:
    RecvHalf(RecvHalf&&) noexcept = default;
    RecvHalf& operator=(RecvHalf&&) noexcept = default;
    ~RecvHalf() override;

    explicit RecvHalf(std::shared_ptr<detail::Conn> c) : c_(std::move(c)) {}

private:
    detail::Conn& conn() const override;
    std::shared_ptr<detail::Conn> c_;
};

// The sending half of a split stream: written by one thread at a time (a frame whole under
// the connection's writer lock).
class SendHalf : public detail::WriteSide {
public:
    SendHalf(SendHalf&&) noexcept = default;
    SendHalf& operator=(SendHalf&&) noexcept = default;
    ~SendHalf() override;
    // shutdown(2) both ways: the receiving half's blocked read returns end of stream.
    void shutdown() override;

    explicit SendHalf(std::shared_ptr<detail::Conn> c) : c_(std::move(c)) {}

private:
    detail::Conn& conn() const override;
    std::shared_ptr<detail::Conn> c_;
};

// A bound, listening socket. Dropping it removes its socket file, if that path still names
// the socket it created (same device and inode). Drop it only once no thread is inside
// `accept` (closing the descriptor does not wake a waiting accept).
class LocalListener {
public:
    LocalListener(LocalListener&& o) noexcept;
    LocalListener& operator=(LocalListener&& o) noexcept;
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;
    ~LocalListener();

    // Waits for the next peer of this user or root; a peer of any other user is closed at once
    // and waiting goes on. EINTR and ECONNABORTED are retried. With a deadline: TimedOut when
    // no acceptable peer came by then; the system's accept error otherwise (EMFILE, ENFILE,
    // ENOBUFS, ENOMEM in `os_code` for a shortage). Any thread.
    Result<LocalStream, IoError> accept(std::optional<Deadline> deadline = std::nullopt);

    // The filesystem path of the socket.
    const std::string& path() const { return path_; }

    LocalListener(int fd, std::string path, uint64_t dev, uint64_t ino)
        : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}

private:
    void close_and_unlink();
    int fd_ = -1;
    std::string path_;
    uint64_t dev_ = 0;
    uint64_t ino_ = 0;
};

// The filesystem path a name maps to (see the top of this file). Nothing is created.
// Errors: InvalidInput for an empty name, ".", "..", a name with a NUL byte, or a path
// longer than the socket address allows ("socket path is {} bytes, longer than the limit of
// 107 bytes: {path}").
Result<std::string, IoError> socket_path(std::string_view name, const env::Source& src = env::process());

// The private runtime folder of names without "/" (not created).
std::string runtime_folder(const env::Source& src = env::process());

// Binds and listens under `name`. An existing socket file is tried with one connect: refused
// means stale, and it is replaced; accepted means the name is in use (AddrInUse "address in
// use: {path}"). Any other existing file is left alone and binding fails (AddrInUse). Binds of
// one name, in this process or others, take turns through the lock file "{path}.lock" (mode
// 0600, never followed through a link, removed again), so of two binds of a stale name only
// one succeeds. Errors also: those of socket_path; PermissionDenied when the runtime folder
// is not private ("runtime folder {path} is not a private folder of this user: ...") or the
// lock file is not a file of this user; the lock file's own errors ("lock file {path}: ...").
Result<LocalListener, IoError> listen(std::string_view name, const env::Source& src = env::process());

// One connect attempt. Nobody listening fails at once (NotFound or ConnectionRefused).
// Errors also: those of socket_path; PermissionDenied for a runtime folder that is not
// private.
Result<LocalStream, IoError> connect(std::string_view name, const env::Source& src = env::process());

// Two connected streams without a name (socketpair), for in-process links and tests. Error:
// the system's (a shortage of descriptors).
Result<std::pair<LocalStream, LocalStream>, IoError> stream_pair();

}  // namespace local_socket
