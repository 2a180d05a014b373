// A child program hosted in a pseudo-terminal, with the handles the broker's threads use:
// the input writer (shared with the output reader's cursor replies), the terminal for
// resizing, the child for waiting, a separate killer, and the output reader (taken once).
//
// Locks: five independent mutexes, `writer`, `terminal`, `child`, `killer` and `reader`.
// No operation holds two of them, so there is no order among them. `wait` holds `child`
// for as long as the child runs; `kill` takes only `killer`, so a kill proceeds while
// another thread is blocked in `wait`, and that wait then returns. (Below them sit the
// process handle's own reap lock, taken briefly by the reap and by the signal, and the
// writer's lock for replies kept while input is written, see LockedWriter.)
//
// A write waits while the child does not read, but never past the child's end: a kill or
// the reap wakes it and it fails.
//
// The session is shared between threads through std::shared_ptr; every operation may be
// called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "term/posix_child.hpp"
#include "term/posix_pty.hpp"

namespace pty {

using ioerr::IoError;
using IoKind = ioerr::Kind;

// The size of a pseudo-terminal. The pixel sizes are always 0 in this system.
struct TerminalSize {
    uint16_t rows = 0;
    uint16_t cols = 0;
    uint16_t pixel_width = 0;
    uint16_t pixel_height = 0;

    bool operator==(const TerminalSize&) const = default;
};

// Rows and columns with zero pixel sizes: the only way the system makes a size.
TerminalSize pty_size(uint16_t rows, uint16_t cols);

// What to launch. `program` is already resolved (winprog::resolve_program, with this
// command's `env`) and, when it has no '/', looked up on the PATH of the child's
// environment. The child's environment is a
// snapshot of the process environment taken at spawn, with `env` laid over it (a later pair
// replaces an earlier variable of the same name). Without `cwd` the child starts in the
// broker's current folder.
struct ChildCommand {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::vector<std::pair<std::string, std::string>> env;
};

// The error of the terminal layer and of the output reader.
struct PtyError {
    enum class Kind { Open, Spawn, Io, WriterTaken, ReaderTaken, Thread };
    Kind kind = Kind::Io;
    std::string message;  // Open, Spawn: the cause
    IoError io;           // Io: the I/O error; Thread: why the thread did not start

    static PtyError open(std::string message) { return {Kind::Open, std::move(message), {}}; }
    static PtyError spawn(std::string message) { return {Kind::Spawn, std::move(message), {}}; }
    static PtyError from_io(IoError e) { return {Kind::Io, {}, std::move(e)}; }
    static PtyError writer_taken() { return {Kind::WriterTaken, {}, {}}; }
    static PtyError reader_taken() { return {Kind::ReaderTaken, {}, {}}; }
    static PtyError thread(IoError e) { return {Kind::Thread, {}, std::move(e)}; }

    // "failed to open a pty: {}", "failed to spawn a child under the pty: {}",
    // "surface i/o failed: {}", "the surface writer was already taken",
    // "the surface reader was already taken", and for Thread the start error's own text
    // ("cannot start the output reader thread: {reason}").
    std::string to_string() const;
};

// The child's output: a byte reader on its own descriptor of the master; a read waits until
// output is there. A read returns 0 bytes at the end of the output (every holder of the
// slave side is gone).
//
// Once the session lets its terminal go (PtySession::let_go) after the child has ended, a
// read returns 0 too, within 50 ms, even while something the child left behind holds the
// terminal open.
class PtyReader {
public:
    PtyReader(posix_pty::Fd fd, std::shared_ptr<posix_child::Process> child,
              std::shared_ptr<const std::atomic<bool>> let_go)
        : fd_(std::move(fd)), child_(std::move(child)), let_go_(std::move(let_go)) {}
    // One read of at most `len` bytes. Errors: Interrupted for an interrupted read; the
    // system's read error otherwise (posix_pty::read_some_until_let_go).
    Result<size_t, IoError> read(char* buf, size_t len);
    // As read, for a caller that has just found nothing ready (read_now): it waits for output
    // before it reads, sparing a read that would find nothing again. Errors: as read.
    Result<size_t, IoError> read_after_wait(char* buf, size_t len);
    // One read that never waits: none when no output is ready. Errors: as read.
    Result<std::optional<size_t>, IoError> read_now(char* buf, size_t len);

private:
    posix_pty::Fd fd_;
    std::shared_ptr<posix_child::Process> child_;
    std::shared_ptr<const std::atomic<bool>> let_go_;
};

// The child's input on its own descriptor of the master, with the child's end signal. Not
// locked by itself: it is only used under the shared writer mutex (`LockedWriter`).
class PtyWriter {
public:
    PtyWriter(posix_pty::Fd fd, std::shared_ptr<posix_child::Process> child)
        : fd_(std::move(fd)), child_(std::move(child)) {}
    // Every byte, waiting while the child does not read; fails (BrokenPipe) once the child
    // has been killed or reaped, instead of waiting for room that never comes.
    Status<IoError> write_all(std::string_view bytes);
    // What fits now, never waiting: the number of bytes taken. Error: the write's
    // (posix_pty::write_now).
    Result<size_t, IoError> write_now(std::string_view bytes);
    // Nothing is buffered here; always succeeds.
    Status<IoError> flush();

private:
    posix_pty::Fd fd_;
    std::shared_ptr<posix_child::Process> child_;
};

// The input writer behind its mutex, shared by the session's input writer and the output
// reader's cursor replies.
//
// Input (`write_all`) holds the mutex for one whole write-and-flush, so the bytes of two
// callers never interleave within one call; it may wait for the child to read.
//
// Replies (`write_reply`) must never wait: the output reader would stop reading, and a child
// that prints while nobody reads its terminal stops with it. A reply goes out at once when
// the mutex is free; what the terminal has no room for is dropped. While another thread
// holds the mutex, the reply is kept in a small pending buffer, which every holder writes
// out (what fits, the rest dropped) before it lets go; input sends the pending replies in
// full before its own bytes, so input never splits a reply. Replies that would overflow the
// pending buffer are dropped.
//
// Locks: `mutex` may be held while `pending_mu_` is taken, never the other way round.
class LockedWriter {
public:
    explicit LockedWriter(PtyWriter w) : writer_(std::move(w)) {}

    // Pending replies, then every byte of `bytes`, then a flush, under the mutex. Error:
    // the first failed write (the pending replies are then dropped).
    Status<IoError> write_all(std::string_view bytes);

    // What fits of `bytes` at once, never waiting, and how much that was: 0, with nothing
    // written, while another thread holds the mutex or replies wait to go out first (input
    // never passes them). Error: the write's.
    Result<size_t, IoError> try_write_now(std::string_view bytes);

    // `count` copies of `reply`, without ever waiting (see above); copies that cannot be
    // written or kept are dropped silently.
    void write_reply(std::string_view reply, uint64_t count);

    // Bytes kept for the child that could not be written yet.
    static constexpr size_t kMaxPendingBytes = 4096;

private:
    // With `mutex_` held: writes what fits of the pending bytes and drops the rest.
    void drain_pending();
    // Lets go of `mutex_`, first writing pending bytes out; takes it back (without waiting)
    // when more were added meanwhile, so none is left behind with nobody to write it.
    void unlock_draining(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    PtyWriter writer_;
    std::mutex pending_mu_;
    std::string pending_;
    std::atomic<bool> has_pending_{false};
};
using WriterHandle = std::shared_ptr<LockedWriter>;

class PtySession {
public:
    // Opens a pseudo-terminal of `size`, starts the command on it and keeps the controlling
    // side. Errors: Open ("failed to open a pty: …", also for 0 rows or 0 columns), Spawn
    // ("failed to spawn a child under the pty: …", e.g. a program that does not exist, a NUL
    // byte in the command or a bad environment name), Io (the reader or writer could not be
    // made; the child that already started is killed and reaped).
    static Result<std::shared_ptr<PtySession>, PtyError> spawn(const ChildCommand& command,
                                                               TerminalSize size);

    // Writes all bytes under `writer` and flushes; an empty sequence writes nothing and
    // succeeds. Waits while the child does not read. Error: Io with the write's error, also
    // when the child is killed or has ended while (or before) the bytes wait for room.
    Status<PtyError> write_input(std::string_view bytes);

    // LockedWriter::try_write_now on the input writer: the bytes that went out at once, never
    // waiting. Error: Io with the write's error.
    Result<size_t, PtyError> try_write_input_now(std::string_view bytes);

    // TIOCSWINSZ under `terminal`. Error: Io.
    Status<PtyError> resize(TerminalSize size);

    // The child's process id, read once at spawn.
    std::optional<uint32_t> pid() const { return pid_; }

    // SIGKILL to the child's process group under `killer`. Always succeeds, also for a
    // child that has already ended; the exit is observed by `wait`.
    void kill();

    // Blocks under `child` until the child ends: its exit code (128 + N for signal N).
    // Called once per session by the exit watcher; a later call returns the same code.
    // Error: Io with the wait's error.
    Result<uint32_t, PtyError> wait();
    // As wait, without reaping the child: until `wait`, its process group can still be
    // hung up by `let_go`. Error: as wait.
    Result<uint32_t, PtyError> wait_ended();

    // For a child that has ended (wait_ended) whose terminal something it left behind still
    // holds: hangs up the child's process group (before the reap only), closes the master
    // and ends the output reader's reads (see PtyReader), so the reader thread and every
    // descriptor of the terminal go. Resizing fails afterwards. Idempotent.
    void let_go();

    // The output reader, once, under `reader`. Later calls: ReaderTaken.
    Result<PtyReader, PtyError> take_reader();

    // One more shared handle to the input writer (the same mutex, not a copy).
    WriterHandle writer_handle() const { return writer_; }

    PtySession(std::optional<uint32_t> pid, WriterHandle writer, posix_pty::Fd terminal,
               std::shared_ptr<posix_child::Process> child, PtyReader reader,
               std::shared_ptr<std::atomic<bool>> let_go);
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

private:
    const std::optional<uint32_t> pid_;
    const WriterHandle writer_;

    std::mutex terminal_mu_;
    posix_pty::Fd terminal_;  // the master, held for the session's life

    std::mutex child_mu_;
    std::shared_ptr<posix_child::Process> child_;

    std::mutex killer_mu_;
    std::shared_ptr<posix_child::Process> killer_;  // the same process, its kill side

    std::mutex reader_mu_;
    std::optional<PtyReader> reader_;

    std::shared_ptr<std::atomic<bool>> let_go_;  // shared with the reader
};

}  // namespace pty
