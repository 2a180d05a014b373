#include "term/pty.hpp"

#include <map>


namespace pty {

TerminalSize pty_size(uint16_t rows, uint16_t cols) { return TerminalSize{rows, cols, 0, 0}; }

std::string PtyError::to_string() const {
    switch (kind) {
        case Kind::Open: return "failed to open a pty: " + message;
        case Kind::Spawn: return "failed to spawn a child under the pty: " + message;
        case Kind::Io: return "surface i/o failed: " + io.message;
        case Kind::WriterTaken: return "the surface writer was already taken";
        case Kind::ReaderTaken: return "the surface reader was already taken";
        case Kind::Thread: return io.message;
    }
    return "surface i/o failed";
}

Result<size_t, IoError> PtyReader::read(char* buf, size_t len) {
    return posix_pty::read_some_until_let_go(fd_.get(), buf, len, child_->ended_fd(), *let_go_);
}

Result<size_t, IoError> PtyReader::read_after_wait(char* buf, size_t len) {
    return posix_pty::read_some_until_let_go(fd_.get(), buf, len, child_->ended_fd(), *let_go_, true);
}

Result<std::optional<size_t>, IoError> PtyReader::read_now(char* buf, size_t len) {
    return posix_pty::read_now(fd_.get(), buf, len);
}

Status<IoError> PtyWriter::write_all(std::string_view bytes) {
    return posix_pty::write_all(fd_.get(), bytes, child_->ended_fd());
}

Result<size_t, IoError> PtyWriter::write_now(std::string_view bytes) {
    return posix_pty::write_now(fd_.get(), bytes);
}

Status<IoError> PtyWriter::flush() { return Unit{}; }

Status<IoError> LockedWriter::write_all(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    std::string replies;
    {
        std::lock_guard p(pending_mu_);
        replies.swap(pending_);
        has_pending_.store(false);
    }
    // Replies asked for before this input go first, whole: input must not split one.
    Status<IoError> s = writer_.write_all(replies);
    if (s.ok()) s = writer_.write_all(bytes);
    if (s.ok()) s = writer_.flush();
    unlock_draining(lock);
    return s;
}

Result<size_t, IoError> LockedWriter::try_write_now(std::string_view bytes) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return size_t{0};
    Result<size_t, IoError> n = size_t{0};
    if (!has_pending_.load()) n = writer_.write_now(bytes);
    if (n.ok() && *n > 0) (void)writer_.flush();
    unlock_draining(lock);
    return n;
}

void LockedWriter::write_reply(std::string_view reply, uint64_t count) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
        drain_pending();  // replies kept earlier go first
        std::string bytes;
        for (uint64_t i = 0; i < count; ++i) bytes.append(reply);
        (void)writer_.write_now(bytes);  // what does not fit is dropped
        (void)writer_.flush();
        unlock_draining(lock);
        return;
    }
    {
        std::lock_guard p(pending_mu_);
        for (uint64_t i = 0; i < count && pending_.size() + reply.size() <= kMaxPendingBytes; ++i)
            pending_.append(reply);
        has_pending_.store(!pending_.empty());
    }
    // The holder may have let go before the replies were added: then nobody else writes them.
    if (lock.try_lock()) unlock_draining(lock);
}

void LockedWriter::drain_pending() {
    std::string bytes;
    {
        std::lock_guard p(pending_mu_);
        bytes.swap(pending_);
        has_pending_.store(false);
    }
    if (bytes.empty()) return;
    // What does not fit now is dropped: waiting for room would stop whoever drains, and a
    // child that is not reading its input has no use for the answers yet.
    (void)writer_.write_now(bytes);
    (void)writer_.flush();
}

void LockedWriter::unlock_draining(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        drain_pending();
        lock.unlock();
        // A reply added after the drain by a thread that found the mutex held would wait for
        // the next holder: take the mutex back, without waiting, and write it now. When the
        // take fails, the thread that holds the mutex writes it before it lets go.
        if (!has_pending_.load()) return;
        if (!lock.try_lock()) return;
    }
}

PtySession::PtySession(std::optional<uint32_t> pid, WriterHandle writer, posix_pty::Fd terminal,
                       std::shared_ptr<posix_child::Process> child, PtyReader reader,
                       std::shared_ptr<std::atomic<bool>> let_go)
    : pid_(pid),
      writer_(std::move(writer)),
      terminal_(std::move(terminal)),
      child_(child),
      killer_(std::move(child)),
      reader_(std::move(reader)),
      let_go_(std::move(let_go)) {}

PtySession::~PtySession() = default;

Result<std::shared_ptr<PtySession>, PtyError> PtySession::spawn(const ChildCommand& command,
                                                                TerminalSize size) {
    auto pair = posix_pty::open_pair(size.rows, size.cols, size.pixel_width, size.pixel_height);
    if (!pair.ok()) return err(PtyError::open(pair.error()));

    posix_child::ExecSpec spec;
    spec.program = command.program;
    spec.args = command.args;
    spec.cwd = command.cwd;
    spec.env = posix_child::child_environment(command.env);

    auto child = posix_child::spawn(posix_child::TerminalStreams{std::move(pair->slave)}, spec);
    if (!child.ok()) return err(PtyError::spawn(child.error().message));
    std::shared_ptr<posix_child::Process> process = *child;

    // From here the program runs: a failure must not leave it behind.
    auto abandon = [&](IoError e) {
        process->kill();
        (void)process->wait();
        return PtyError::from_io(std::move(e));
    };
    // Non-blocking for every descriptor of the master: a write that finds no room waits in
    // poll, where the child's end can wake it, and a reply can be skipped instead of waited for.
    if (auto s = posix_pty::set_nonblocking(pair->master.get()); !s.ok()) return err(abandon(s.error()));
    auto reader_fd = posix_pty::dup_cloexec(pair->master.get());
    if (!reader_fd.ok()) return err(abandon(reader_fd.error()));
    auto writer_fd = posix_pty::dup_cloexec(pair->master.get());
    if (!writer_fd.ok()) return err(abandon(writer_fd.error()));

    auto writer = std::make_shared<LockedWriter>(PtyWriter(std::move(*writer_fd), process));
    std::optional<uint32_t> pid = static_cast<uint32_t>(process->pid());
    auto let_go = std::make_shared<std::atomic<bool>>(false);
    PtyReader reader(std::move(*reader_fd), process, let_go);
    return std::make_shared<PtySession>(pid, std::move(writer), std::move(pair->master), std::move(process),
                                        std::move(reader), std::move(let_go));
}

Status<PtyError> PtySession::write_input(std::string_view bytes) {
    if (auto s = writer_->write_all(bytes); !s.ok()) return err(PtyError::from_io(s.error()));
    return Unit{};
}

Result<size_t, PtyError> PtySession::try_write_input_now(std::string_view bytes) {
    auto n = writer_->try_write_now(bytes);
    if (!n.ok()) return err(PtyError::from_io(n.error()));
    return *n;
}

Status<PtyError> PtySession::resize(TerminalSize size) {
    // The kernel would take a zero size, but no terminal program can work in one.
    if (size.rows == 0 || size.cols == 0)
        return err(PtyError::from_io(ioerr::make(IoKind::InvalidInput,
                                             "invalid terminal size: rows and columns must be above 0")));
    std::lock_guard lock(terminal_mu_);
    auto s = posix_pty::set_size(terminal_.get(), size.rows, size.cols, size.pixel_width,
                                 size.pixel_height);
    if (!s.ok()) return err(PtyError::from_io(ioerr::make(IoKind::Other, s.error().message)));
    return Unit{};
}

void PtySession::kill() {
    std::lock_guard lock(killer_mu_);
    killer_->kill();
}

Result<uint32_t, PtyError> PtySession::wait() {
    std::lock_guard lock(child_mu_);
    auto r = child_->wait();
    if (!r.ok()) return err(PtyError::from_io(r.error()));
    return *r;
}

Result<uint32_t, PtyError> PtySession::wait_ended() {
    std::lock_guard lock(child_mu_);
    auto r = child_->wait_ended();
    if (!r.ok()) return err(PtyError::from_io(r.error()));
    return *r;
}

void PtySession::let_go() {
    {
        std::lock_guard lock(killer_mu_);
        killer_->hang_up();
    }
    let_go_->store(true, std::memory_order_release);
    std::lock_guard lock(terminal_mu_);
    terminal_.reset();
}

Result<PtyReader, PtyError> PtySession::take_reader() {
    std::lock_guard lock(reader_mu_);
    if (!reader_) return err(PtyError::reader_taken());
    PtyReader r = std::move(*reader_);
    reader_.reset();
    return r;
}

}  // namespace pty
