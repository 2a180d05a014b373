#include "daemon/effect.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/lines.hpp"
#include "common/text.hpp"

namespace effect {

namespace {

// Closes a line whose write was cut short. Records never hold '#', and a line that does is
// skipped whole at load, so the fragment before the marker cannot read as a record whatever
// it holds, and the record written after it starts on a line of its own.
constexpr std::string_view kTornMarker = "#torn";

// Runs `f` with the journal mutex held; an exception there would leave the sets and the file
// out of step, which no later caller can trust.
template <class F>
auto guarded(std::mutex& mu, F&& f) {
    std::lock_guard l(mu);
    try {
        return f();
    } catch (...) {
        fatal("effect journal lock poisoned");
    }
}

IoError from_error_code(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return ioerr::from_errno(ec.value());
    return ioerr::make(ioerr::Kind::Other, ec.message());
}

void apply_line(std::string_view line, Loaded& out) {
    if (line.find('#') != std::string_view::npos) return;
    if (!text::is_utf8(line)) return;
    std::string_view rest = line;
    std::string_view tag = text::next_word(rest);
    if (tag != "PENDING" && tag != "DONE") return;
    std::string_view scope = text::next_word(rest);
    std::string_view op_id = text::next_word(rest);
    auto key = parse_key(scope, op_id);
    if (!key) return;
    if (tag == "PENDING") {
        if (!out.done.count(*key)) out.pending.insert(*key);
    } else {
        out.pending.erase(*key);
        out.done.insert(*key);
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

Result<Loaded, IoError> load(const std::filesystem::path& path) {
    Loaded out;
    // Non-blocking only so that opening a FIFO cannot hang; regular files ignore the flag.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return out;
        return err(ioerr::last_os_error());
    }
    // A device or FIFO could feed the loader forever; the journal is a plain file.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        IoError e = ioerr::last_os_error();
        if (S_ISDIR(st.st_mode)) e = ioerr::from_errno(EISDIR);
        else if (st.st_mode != 0) e = ioerr::make(ioerr::Kind::InvalidInput, "effects journal is not a regular file");
        ::close(fd);
        return err(std::move(e));
    }
    lines::BoundedSplitter split(kMaxLineBytes);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            IoError e = ioerr::last_os_error();
            ::close(fd);
            return err(std::move(e));
        }
        if (n == 0) break;
        split.feed(
            std::string_view(buf, static_cast<size_t>(n)),
            [&](std::string_view line) {
                apply_line(line, out);
                return true;
            },
            [](std::string_view) { return true; });
    }
    ::close(fd);
    // A last line without its line feed is a record whose write was cut short: it may be a
    // prefix of a longer number ("DONE 3 9" of "DONE 3 95"), so it is not trusted.
    out.torn_tail = split.in_line();
    return out;
}

EffectJournal::EffectJournal(std::filesystem::path path, int fd, Loaded loaded)
    : path_(std::move(path)),
      fd_(fd),
      done_(std::move(loaded.done)),
      pending_(std::move(loaded.pending)),
      torn_tail_(loaded.torn_tail) {}

EffectJournal::~EffectJournal() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<EffectJournal>, IoError> EffectJournal::open(const std::filesystem::path& path) {
    std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return err(from_error_code(ec));
    }
    auto loaded = load(path);
    if (!loaded.ok()) return err(std::move(loaded).error());
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return err(ioerr::last_os_error());
    return std::shared_ptr<EffectJournal>(new EffectJournal(path, fd, std::move(loaded).value()));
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
        ssize_t n = ::write(fd_, rec.data(), rec.size());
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
        std::unique_lock l(mu_);
        // A call for the same key that is still running decides for this one: wait until it
        // has settled, then look at the done set like any later call would.
        settled_.wait(l, [&] { return running_.count(key) == 0; });
        try {
            if (done_.count(key)) {
                early = true;
            } else if (!pending_.count(key) && done_.size() + pending_.size() >= max_operations_) {
                early = Result<bool, IoError>(err(ioerr::make(
                    ioerr::Kind::InvalidInput,
                    fmt::format("effect journal full: {} operations recorded", done_.size() + pending_.size()))));
            } else {
                if (durable) {
                    auto w = append_line(fmt::format("PENDING {} {} {}", scope, op_id, kind_name(kind)));
                    if (!w.ok()) early = Result<bool, IoError>(err(std::move(w).error()));
                }
                if (!early) {
                    pending_.insert(key);
                    running_.insert(key);
                }
            }
        } catch (...) {
            fatal("effect journal lock poisoned");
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
        guarded(mu_, [&] { running_.erase(key); });
        settled_.notify_all();
        throw;
    }
    run = nullptr;  // the effect is consumed: what it captured goes now, outside the lock

    auto answer = guarded(mu_, [&]() -> Result<bool, IoError> {
        running_.erase(key);
        if (!outcome.ok()) return err(std::move(outcome).error());
        if (durable) {
            auto w = append_line(fmt::format("DONE {} {}", scope, op_id));
            if (!w.ok()) return err(std::move(w).error());
        }
        pending_.erase(key);
        done_.insert(key);
        return false;
    });
    settled_.notify_all();
    return answer;
}

void EffectJournal::set_max_operations(size_t n) {
    guarded(mu_, [&] { max_operations_ = n; });
}

bool EffectJournal::is_applied(uint64_t scope, uint64_t op_id) const {
    return guarded(mu_, [&] { return done_.count(Key{scope, op_id}) != 0; });
}

size_t EffectJournal::applied_count() const {
    return guarded(mu_, [&] { return done_.size(); });
}

}  // namespace effect
