#include "broker/effect.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/lines.hpp"
#include "common/text.hpp"
#include "store/atomic.hpp"

namespace effect {

namespace {

// Closes a line whose write was cut short. Records never hold '#', and a line that does is
// skipped whole at load, so the fragment before the marker cannot read as a record whatever
// it holds, and the record written after it starts on a line of its own.
constexpr std::string_view kTornMarker = "#torn";

// An exception with the journal lock held would leave the sets and the file out of step,
// which no later caller can trust.
[[noreturn]] void poisoned() { fatal("effect journal lock poisoned"); }

void apply_line(std::string_view line, Loaded& out, size_t max_pending) {
    if (line.find('#') != std::string_view::npos) return;
    std::string_view rest = line;
    std::string_view tag = text::next_word(rest);
    if (tag != "PENDING" && tag != "DONE") return;
    std::string_view scope = text::next_word(rest);
    std::string_view op_id = text::next_word(rest);
    auto key = parse_key(scope, op_id);
    if (!key) return;
    if (tag == "PENDING") {
        if (!out.done.contains(*key) && out.pending.size() < max_pending) out.pending.insert(*key);
    } else {
        ++out.done_records;
        out.pending.erase(*key);
        out.done.add(*key);
    }
}

}  // namespace

std::string_view kind_name(EffectKind kind) {
    switch (kind) {
        case EffectKind::Pty: return "pty";
        case EffectKind::Spool: return "spool";
        case EffectKind::Registry: return "registry";
        case EffectKind::NetDial: return "net-dial";
        case EffectKind::NetSend: return "net-send";
    }
    fatal("effect kind out of range");
}

bool is_durable(EffectKind kind) { return kind != EffectKind::Pty; }

std::optional<Key> parse_key(std::string_view scope, std::string_view op_id) {
    auto s = text::parse_u64(scope);
    auto o = text::parse_u64(op_id);
    if (!s || !o) return std::nullopt;
    return Key{*s, *o};
}

void KeyWindow::add(const Key& key) {
    order_.push_back(key);
    ++count_[key];
    trim();
}

void KeyWindow::set_capacity(size_t capacity) {
    capacity_ = capacity;
    trim();
}

void KeyWindow::trim() {
    while (order_.size() > capacity_) {
        auto it = count_.find(order_.front());
        if (--it->second == 0) count_.erase(it);
        order_.pop_front();
    }
}

void OpWindow::add(uint64_t op_id, size_t capacity) {
    if (held_.insert(op_id).second) order_.push_back(op_id);
    trim(capacity);
}

size_t OpWindow::trim(size_t capacity) {
    size_t gone = 0;
    for (; order_.size() > capacity; ++gone) {
        held_.erase(order_.front());
        order_.pop_front();
    }
    return gone;
}

std::vector<Key> KeyWindow::oldest_first() const {
    // A key's last appearance in the order is its newest addition.
    std::map<Key, size_t> left = count_;
    std::vector<Key> out;
    out.reserve(count_.size());
    for (const auto& k : order_)
        if (--left[k] == 0) out.push_back(k);
    return out;
}

std::set<Key> KeyWindow::keys() const {
    std::set<Key> out;
    for (const auto& [k, n] : count_) out.insert(k);
    return out;
}

Result<Loaded, IoError> load(const std::filesystem::path& path, size_t max_operations) {
    Loaded out(max_operations);
    // Non-blocking only so that opening a FIFO cannot hang; regular files ignore the flag. A
    // symbolic link is not followed: the journal is a file of the data home's own.
    fd::Owned fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd.valid()) {
        if (errno == ENOENT) return out;
        if (errno == ELOOP)
            return err(ioerr::make(ioerr::Kind::InvalidInput, "effects journal is a symbolic link: " + path.string()));
        return err(ioerr::last_os_error());
    }
    // A device or FIFO could feed the loader forever; the journal is a plain file.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        IoError e = ioerr::last_os_error();
        if (S_ISDIR(st.st_mode)) e = ioerr::from_errno(EISDIR);
        else if (st.st_mode != 0) e = ioerr::make(ioerr::Kind::InvalidInput, "effects journal is not a regular file");
        return err(std::move(e));
    }
    lines::BoundedSplitter split(kMaxLineBytes);
    std::optional<IoError> refused;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(ioerr::last_os_error());
        }
        if (n == 0) break;
        bool go_on = split.feed(
            std::string_view(buf, static_cast<size_t>(n)),
            [&](std::string_view line) {
                ++out.lines;
                // Bytes that are not text are damage the journal cannot read past: the line
                // may have been the DONE record of an operation that must not run again.
                if (!text::is_utf8(line)) {
                    refused = ioerr::make(ioerr::Kind::InvalidData,
                                          fmt::format("effects journal {}: line {} is not valid UTF-8",
                                                      path.string(), out.lines));
                    return false;
                }
                apply_line(line, out, max_operations);
                return true;
            },
            [&](std::string_view) {
                ++out.lines;
                return true;
            });
        if (!go_on) break;
    }
    fd.reset();
    if (refused) return err(std::move(*refused));
    // A last line without its line feed is a record whose write was cut short: it may be a
    // prefix of a longer number ("DONE 3 9" of "DONE 3 95"), so it is not trusted.
    out.torn_tail = split.in_line();
    if (out.torn_tail) ++out.lines;
    return out;
}

bool needs_compaction(const Loaded& loaded, size_t max_operations) {
    // Every finished operation leaves two lines (PENDING, DONE); twice the window also bounds
    // the lines of operations that failed, and of damage.
    return loaded.done_records > max_operations || loaded.lines / 2 > max_operations;
}

EffectJournal::EffectJournal(std::filesystem::path path, fd::Owned fd, Loaded loaded, size_t input_window)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      done_(std::move(loaded.done)),
      input_window_(input_window),
      torn_tail_(loaded.torn_tail) {}

Result<std::shared_ptr<EffectJournal>, IoError> EffectJournal::open(const std::filesystem::path& path,
                                                                    JournalLimits limits, JournalFolder folder) {
    std::filesystem::path parent = path.parent_path();
    // The data home holds the journal and the identity files: private whatever the umask.
    if (!parent.empty()) ORVO_TRY(atomic::create_dirs(parent));
    // Someone else who can write in the folder could add DONE records, or swap the file.
    if (folder == JournalFolder::UsersAlone) ORVO_TRY(atomic::check_store_folder(parent.empty() ? "." : parent));
    auto loaded = load(path, limits.max_operations);
    if (!loaded.ok()) return err(std::move(loaded).error());
    if (needs_compaction(loaded.value(), limits.max_operations)) {
        // Only what the journal keeps: the done keys, oldest first. PENDING records decide
        // nothing (a pending key runs again either way) and are dropped with the damage.
        std::string text;
        for (const auto& k : loaded.value().done.oldest_first()) text += fmt::format("DONE {} {}\n", k.scope, k.op_id);
        atomic::WriteOptions opts;
        opts.access = atomic::Access::Private;
        ORVO_TRY(atomic::atomic_write(path, text, opts));
        loaded.value().torn_tail = false;
    }
    fd::Owned fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd.valid()) {
        if (errno == ELOOP)
            return err(ioerr::make(ioerr::Kind::InvalidInput, "effects journal is a symbolic link: " + path.string()));
        return err(ioerr::last_os_error());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return err(ioerr::make(ioerr::Kind::InvalidInput, "effects journal is not a regular file"));
    }
    return std::shared_ptr<EffectJournal>(
        new EffectJournal(path, std::move(fd), std::move(loaded).value(), limits.input_window));
}

Status<IoError> EffectJournal::append_line(std::string_view line) {
    std::string rec;
    if (torn_tail_) {
        rec.append(kTornMarker);
        rec.push_back('\n');
    }
    rec.append(line);
    rec.push_back('\n');
    for (;;) {
        ssize_t n = ::write(fd_.get(), rec.data(), rec.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(ioerr::last_os_error());
        }
        if (static_cast<size_t>(n) < rec.size()) {
            // Part of the record reached the file (a full disk): it now ends in a cut line.
            torn_tail_ = true;
            return err(ioerr::make(ioerr::Kind::Other, "failed to write whole buffer"));
        }
        torn_tail_ = false;
        return Unit{};
    }
}

Result<bool, IoError> EffectJournal::run_once(uint64_t scope, uint64_t op_id, EffectKind kind,
                                              Effect effect) {
    const Key key{scope, op_id};
    const bool durable = is_durable(kind);
    Effect run = std::move(effect);

    std::optional<Result<bool, IoError>> early;
    {
        ranked::Lock l(mu_);
        // A call for the same key that is still running decides for this one: wait until it
        // has settled, then look at the done set like any later call would.
        while (running_.count(key) != 0) wait_settled();
        try {
            if (done_.contains(key) || input_done(key)) {
                early = true;
            } else {
                if (durable) {
                    auto w = append_line(fmt::format("PENDING {} {} {}", scope, op_id, kind_name(kind)));
                    if (!w.ok()) early = Result<bool, IoError>(err(std::move(w).error()));
                }
                if (!early) running_.insert(key);
            }
        } catch (...) {
            poisoned();
        }
    }
    if (early) return std::move(*early);

    // The key leaves `running_` in the same critical section that records the outcome, so a
    // waiter never sees it neither running nor done after a success. An effect that throws
    // (a broken invariant of its own) still releases the waiters.
    Status<IoError> outcome = Unit{};
    try {
        outcome = run();
    } catch (...) {
        {
            ranked::Lock l(mu_);
            try {
                running_.erase(key);
            } catch (...) {
                poisoned();
            }
        }
        settled_.notify_all();
        throw;
    }
    run = nullptr;  // the effect is consumed: what it captured goes now, outside the lock

    Result<bool, IoError> answer = false;
    {
        ranked::Lock l(mu_);
        try {
            answer = settle(key, durable, std::move(outcome));
        } catch (...) {
            poisoned();
        }
    }
    settled_.notify_all();
    return answer;
}

Result<bool, IoError> EffectJournal::settle(const Key& key, bool durable, Status<IoError> outcome) {
    running_.erase(key);
    if (!outcome.ok()) return err(std::move(outcome).error());
    if (durable) {
        ORVO_TRY(append_line(fmt::format("DONE {} {}", key.scope, key.op_id)));
        done_.add(key);
    } else {
        auto& w = inputs_[key.scope];
        const size_t before = w.size();
        w.add(key.op_id, input_window_);
        input_keys_ = input_keys_ + w.size() - before;
    }
    return false;
}

void EffectJournal::wait_settled() {
    // The condition variable waits on a std::unique_lock, which the analysis cannot see: it
    // adopts the caller's hold, and gives it back rather than letting go of it.
    std::unique_lock l(mu_, std::adopt_lock);
    settled_.wait(l);
    l.release();
}

void EffectJournal::set_max_operations(size_t n) {
    ranked::Lock l(mu_);
    try {
        done_.set_capacity(n);
    } catch (...) {
        poisoned();
    }
}

void EffectJournal::set_input_window(size_t n) {
    ranked::Lock l(mu_);
    try {
        input_window_ = n;
        for (auto& [scope, w] : inputs_) input_keys_ -= w.trim(n);
    } catch (...) {
        poisoned();
    }
}

void EffectJournal::forget_scope(uint64_t scope) {
    ranked::Lock l(mu_);
    try {
        auto it = inputs_.find(scope);
        if (it == inputs_.end()) return;
        input_keys_ -= it->second.size();
        inputs_.erase(it);
    } catch (...) {
        poisoned();
    }
}

bool EffectJournal::input_done(const Key& key) const {
    auto it = inputs_.find(key.scope);
    return it != inputs_.end() && it->second.contains(key.op_id);
}

bool EffectJournal::is_applied(uint64_t scope, uint64_t op_id) const {
    ranked::Lock l(mu_);
    try {
        const Key key{scope, op_id};
        return done_.contains(key) || input_done(key);
    } catch (...) {
        poisoned();
    }
}

size_t EffectJournal::applied_count() const {
    ranked::Lock l(mu_);
    return done_.size() + input_keys_;
}

}  // namespace effect
