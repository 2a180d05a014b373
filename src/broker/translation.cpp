#include "broker/translation.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/errline.hpp"
#include "common/jsonrec.hpp"
#include "common/lines.hpp"
#include "common/text.hpp"
#include "common/threads.hpp"
#include "term/posix_child.hpp"

namespace translation {

namespace {

using Clock = std::chrono::steady_clock;

// ---- message records ----

struct InitMsg {
    std::string type;
    std::string endpoint_id;
    std::string node;
};
struct EventMsg {
    std::string type;
    std::string envelope;
};
struct InputMsg {
    std::string type;
};

// The four forms of a key command, tried in this order.
struct KeyForm {
    std::string key;
};
struct TextForm {
    std::string text;
};
struct DelayForm {
    uint64_t delay_ms = 0;
};
struct CommitForm {
    bool commit = false;
};

}  // namespace
}  // namespace translation

ORVO_RECORD(translation::InitMsg)
ORVO_RECORD(translation::EventMsg)
ORVO_RECORD(translation::InputMsg)
ORVO_RECORD(translation::KeyForm)
ORVO_RECORD(translation::TextForm)
ORVO_RECORD(translation::DelayForm)
ORVO_RECORD(translation::CommitForm)

ORVO_RECORD_TABLE(translation::InitMsg, "InitMsg",
                  field("type", &R::type), field("endpoint_id", &R::endpoint_id), field("node", &R::node))
ORVO_RECORD_TABLE(translation::EventMsg, "EventMsg", field("type", &R::type), field("envelope", &R::envelope))
ORVO_RECORD_TABLE(translation::InputMsg, "InputMsg", field("type", &R::type))
ORVO_RECORD_TABLE(translation::KeyForm, "KeyForm", field("key", &R::key))
ORVO_RECORD_TABLE(translation::TextForm, "TextForm", field("text", &R::text))
ORVO_RECORD_TABLE(translation::DelayForm, "DelayForm", field("delay_ms", &R::delay_ms))
ORVO_RECORD_TABLE(translation::CommitForm, "CommitForm", field("commit", &R::commit))

namespace translation {

namespace {

std::string utf8(std::string s) { return text::is_utf8(s) ? std::move(s) : text::lossy_utf8(s); }

// Program output in a standard-error line: one line, no terminal control, and not more than a
// screenful however long the program's line was.
constexpr size_t kShownBytes = 1024;
std::string shown(std::string_view s) {
    if (s.size() <= kShownBytes) return text::escape_controls(s);
    size_t cut = kShownBytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return text::escape_controls(s.substr(0, cut)) + "…";
}

void report_bad_line(std::string_view error, std::string_view line) {
    errline::write_line(fmt::format("TRANSLATION_BIN_BAD_LINE: {}: {}", text::escape_controls(error), shown(line)));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct NamedKey {
    std::vector<std::string_view> names;
    std::string_view bytes;
};

const std::vector<NamedKey>& key_table() {
    static const std::vector<NamedKey> t{
        {{"enter", "return", "cr"}, "\r"},
        {{"newline", "lf"}, "\n"},
        {{"tab"}, "\t"},
        {{"esc", "escape"}, "\x1b"},
        {{"backspace", "bs"}, "\x7f"},
        {{"space"}, " "},
        {{"up"}, "\x1b[A"},
        {{"down"}, "\x1b[B"},
        {{"right"}, "\x1b[C"},
        {{"left"}, "\x1b[D"},
        {{"home"}, "\x1b[H"},
        {{"end"}, "\x1b[F"},
        {{"pageup", "pgup"}, "\x1b[5~"},
        {{"pagedown", "pgdn"}, "\x1b[6~"},
        {{"delete", "del"}, "\x1b[3~"},
        {{"insert", "ins"}, "\x1b[2~"},
    };
    return t;
}

// Deadlines far beyond any use are cut here so that adding them to the clock cannot overflow.
constexpr uint64_t kMaxDeadlineMs = 1000ULL * 1000 * 1000 * 1000;  // about 31 years

// ---- child process ----

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads the program's output line by line and hands each key command to the worker. Owns
// `fd`. Ends at end of output, at a read error (a line that is not UTF-8 is one), or when the
// worker is gone; its sender goes with it, which the worker sees as a closed channel.
void reader_thread(int fd, channel::Sender<KeyCmd> keys) {
    auto handle = [&](std::string_view raw) -> bool {  // false: the thread ends
        if (!text::is_utf8(raw)) return false;
        std::string_view trimmed = text::trim(raw);
        if (trimmed.empty()) return true;
        auto cmd = parse_key_cmd(trimmed);
        if (!cmd.ok()) {
            report_bad_line(cmd.error(), trimmed);
            return true;
        }
        for (;;) {
            auto sent = keys.try_send(cmd.value());
            if (sent.ok()) return true;
            if (sent.error() == channel::SendError::Closed) return false;
            // Full: the worker is behind; waiting here stops the program at its next write.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    auto overlong = [](std::string_view start) {
        report_bad_line(fmt::format("line longer than {} bytes", kMaxLineBytes), text::trim(start));
        return true;
    };
    lines::BoundedSplitter split(kMaxLineBytes);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && !split.partial().empty()) handle(split.partial());  // a last line without LF
        if (n <= 0) break;
        if (!split.feed(std::string_view(buf, static_cast<size_t>(n)), handle, overlong)) break;
    }
    ::close(fd);
}

// ---- the worker ----

struct Worker {
    InputSink sink;
    InputSink release;  // held-back input
    std::shared_ptr<TranslationChild> child;
    std::shared_ptr<InputCapture> capture;
    channel::Receiver<std::string> texts;
    channel::Receiver<KeyCmd> keys;
    std::shared_ptr<std::atomic<bool>> faulted;
    std::shared_ptr<IntakeMutex> intake;

    void fault(std::string_view reason) {
        {
            // Under the intake lock no text can be taken between the flag and the drain below:
            // every text is either taken before the flag, and typed here, or refused after it.
            std::lock_guard l(*intake);
            faulted->store(true, std::memory_order_relaxed);
        }
        errline::write_line(fmt::format("TRANSLATION_FAULT: {} — terminating binary, reverting to raw inject", reason));
        terminate_binary(*child);
        // Texts taken before the fault was seen were answered as delivered: they go in raw, as
        // any later one will.
        for (auto t = texts.try_recv(); t.ok(); t = texts.try_recv()) sink(std::move(t).value());
        texts.close();
    }

    // Types one text; false when the worker must end.
    bool inject(const std::string& text) {
        while (keys.try_recv().ok()) {
        }  // what came after the last commit belongs to no text
        capture->begin();
        const auto setting = inject_commit_deadline();
        if (!send_to_binary(*child, ToBinary::event(text), setting).ok()) {
            // The program never got the text (a line cut short is unreadable, and its input is
            // closed now): it goes in raw, ahead of the input held back behind it, so that the
            // text answered as delivered is typed after all.
            sink(text);
            flush_captured_input(*capture, release);
            fault("stdin write failed");
            return false;
        }
        const auto deadline = Clock::now() + setting;
        bool committed = false;
        for (bool more = true; more;) {
            const auto now = Clock::now();
            if (now >= deadline) break;
            const auto left = deadline - now;
            // Waits are cut into slices so that a very long deadline cannot overflow the wait.
            auto got = keys.recv_timeout(std::min<Clock::duration>(left, std::chrono::hours(1)));
            if (!got.ok()) {
                if (got.error() == channel::RecvError::Closed) break;
                continue;
            }
            std::visit(
                [&](auto& c) {
                    using C = std::decay_t<decltype(c)>;
                    if constexpr (std::is_same_v<C, KeyCmd::Key>) {
                        if (auto b = key_bytes(c.name)) sink(std::move(*b));
                    } else if constexpr (std::is_same_v<C, KeyCmd::Text>) {
                        sink(std::move(c.text));
                    } else if constexpr (std::is_same_v<C, KeyCmd::Delay>) {
                        const auto left_now = deadline - Clock::now();
                        if (left_now <= Clock::duration::zero()) return;
                        const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left_now);
                        if (c.delay_ms >= static_cast<uint64_t>(left_ms.count()))
                            std::this_thread::sleep_until(deadline);
                        else
                            std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
                    } else {
                        committed = true;
                        more = false;
                    }
                },
                got.value().cmd);
        }
        flush_captured_input(*capture, release);
        if (!committed) {
            fault("no {commit} within INJECT_COMMIT_DEADLINE");
            return false;
        }
        return true;
    }

    void run() {
        for (;;) {
            auto text = texts.recv();
            if (!text) {
                terminate_binary(*child);
                return;
            }
            if (!inject(*text)) return;
        }
    }
};

}  // namespace

// ---- messages ----

ToBinary ToBinary::init(std::string endpoint_id, std::string node) {
    ToBinary m;
    m.type = Type::Init;
    m.endpoint_id = utf8(std::move(endpoint_id));
    m.node = utf8(std::move(node));
    return m;
}

ToBinary ToBinary::event(std::string text) {
    ToBinary m;
    m.type = Type::Event;
    m.envelope = utf8(std::move(text));
    return m;
}

ToBinary ToBinary::input() { return ToBinary{}; }

std::string ToBinary::to_json_line() const {
    switch (type) {
        case Type::Init: return jsonrec::dump(jsonrec::to_json(InitMsg{"init", endpoint_id, node}));
        case Type::Event: return jsonrec::dump(jsonrec::to_json(EventMsg{"event", envelope}));
        case Type::Input: return jsonrec::dump(jsonrec::to_json(InputMsg{"input"}));
    }
    fatal("ToBinary type out of range");
}

Result<KeyCmd, std::string> parse_key_cmd(std::string_view line) {
    auto doc = jsonrec::parse(line);
    if (!doc.ok()) return err(std::move(doc).error());
    if (auto k = jsonrec::from_doc<KeyForm>(doc.value()); k.ok()) return KeyCmd{KeyCmd::Key{std::move(k.value().key)}};
    if (auto t = jsonrec::from_doc<TextForm>(doc.value()); t.ok()) return KeyCmd{KeyCmd::Text{std::move(t.value().text)}};
    if (auto d = jsonrec::from_doc<DelayForm>(doc.value()); d.ok()) return KeyCmd{KeyCmd::Delay{d.value().delay_ms}};
    if (auto c = jsonrec::from_doc<CommitForm>(doc.value()); c.ok()) return KeyCmd{KeyCmd::Commit{}};
    return err(std::string("data did not match any variant of untagged enum KeyCmd"));
}

std::optional<uint8_t> ctrl_byte(std::string_view rest) {
    if (rest == "space") return 0x00;
    if (rest.size() != 1) return std::nullopt;
    char c = rest[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return static_cast<uint8_t>(c & 0x1F);
    switch (c) {
        case '@': return 0x00;
        case '[': return 0x1B;
        case '\\': return 0x1C;
        case ']': return 0x1D;
        case '^': return 0x1E;
        case '_': return 0x1F;
        case '?': return 0x7F;
        default: return std::nullopt;
    }
}

std::optional<std::string> key_bytes(std::string_view name) {
    std::string_view trimmed = text::trim(name);
    std::string lower = ascii_lower(trimmed);
    for (const auto& row : key_table())
        for (auto n : row.names)
            if (n == lower) return std::string(row.bytes);
    std::string_view lv = lower;
    std::optional<std::string_view> rest;
    if (lv.substr(0, 5) == "ctrl+") rest = lv.substr(5);
    else if (lv.substr(0, 2) == "c-") rest = lv.substr(2);
    if (rest) {
        auto b = ctrl_byte(*rest);
        if (!b) return std::nullopt;
        return std::string(1, static_cast<char>(*b));
    }
    if (text::is_utf8(trimmed) && text::count_chars(trimmed) == 1) return std::string(trimmed);
    return std::nullopt;
}

std::chrono::milliseconds inject_commit_deadline(const env::Source& env) {
    constexpr std::chrono::milliseconds kDefault{5000};
    auto v = env.get("ORVO_INJECT_COMMIT_DEADLINE_MS");
    if (!v.ok()) return kDefault;
    auto ms = text::parse_u64(v.value());
    if (!ms) return kDefault;
    return std::chrono::milliseconds(static_cast<int64_t>(std::min(*ms, kMaxDeadlineMs)));
}

// ---- the running program ----

TranslationChild::TranslationChild(std::shared_ptr<posix_child::Process> process, int stdin_fd)
    : process_(std::move(process)), stdin_fd_(stdin_fd) {}

TranslationChild::~TranslationChild() { terminate_binary(*this); }

pid_t TranslationChild::pid() const { return process_->pid(); }

bool TranslationChild::reaped() const { return process_->reaped(); }

Result<std::shared_ptr<TranslationChild>, IoError> spawn_binary(std::string_view path,
                                                                channel::Sender<KeyCmd> keys) {
    auto in = posix_child::make_pipe();
    if (!in.ok()) return err(std::move(in).error());
    auto out = posix_child::make_pipe();
    if (!out.ok()) return err(std::move(out).error());
    // Writes poll with a deadline; a program that stops reading must not hold a thread.
    if (int fl = ::fcntl(in->write.get(), F_GETFL); fl < 0 || ::fcntl(in->write.get(), F_SETFL, fl | O_NONBLOCK) < 0)
        return err(ioerr::last_os_error());

    posix_child::ExecSpec spec;
    spec.program = std::string(path);
    spec.env = posix_child::child_environment();
    auto process = posix_child::spawn(
        posix_child::PipeStreams{std::move(in->read), std::move(out->write)}, spec);
    if (!process.ok()) return err(std::move(process).error());

    auto child = std::shared_ptr<TranslationChild>(new TranslationChild(process.value(), in->write.release()));
    int out_fd = out->read.release();
    auto started = threads::start_detached("translation output reader", [out_fd, keys = std::move(keys)]() mutable {
        try {
            reader_thread(out_fd, std::move(keys));
        } catch (...) {
            fatal("translation output reader: unexpected exception");
        }
    });
    if (!started.ok()) {
        ::close(out_fd);
        terminate_binary(*child);
        return err(std::move(started).error());
    }
    return child;
}

Status<IoError> send_to_binary(TranslationChild& child, const ToBinary& msg, std::chrono::milliseconds bound) {
    std::string line = msg.to_json_line();
    line.push_back('\n');
    ranked::Lock l(child.input_mu_);
    if (child.input_state_ == TranslationChild::InputState::Closed) return Unit{};
    if (child.input_state_ == TranslationChild::InputState::Broken)
        return err(ioerr::make(ioerr::Kind::BrokenPipe, "translation program input closed after a failed write"));
    const auto deadline = Clock::now() + bound;
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(child.stdin_fd_, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return child.break_input(ioerr::last_os_error());
        const auto now = Clock::now();
        if (now >= deadline)
            return child.break_input(ioerr::make(ioerr::Kind::TimedOut,
                                      fmt::format("translation program did not read its input within {}",
                                                  text::debug_duration(bound))));
        auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd pfd{child.stdin_fd_, POLLOUT, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(wait_ms, INT_MAX)));
        if (r < 0 && errno != EINTR) return child.break_input(ioerr::last_os_error());
        // Ready, hung up or timed out: the next write or the deadline check says which.
    }
    return Unit{};
}

Status<IoError> TranslationChild::break_input(IoError e) {
    // Part of a line may be in the pipe: nothing written after it could be read right.
    close_fd(stdin_fd_);
    input_state_ = InputState::Broken;
    return err(std::move(e));
}

void terminate_binary(TranslationChild& child) {
    {
        ranked::Lock l(child.input_mu_);
        close_fd(child.stdin_fd_);
        child.input_state_ = TranslationChild::InputState::Closed;
    }
    ranked::Lock l(child.child_mu_);
    posix_child::Process& process = *child.process_;
    if (process.reaped()) return;
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        // Only a peek: while the process is an unreaped zombie its pid, and so its group id,
        // cannot be taken by another process, so the group kill below is safe.
        auto exited = process.has_exited();
        if (!exited.ok() || exited.value()) break;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    process.kill();  // the program's group: what it started would hold its output open
    (void)process.wait();
}

// ---- hold-back of raw input ----

void InputCapture::begin() {
    ranked::Lock l(mu_);
    capturing_ = true;
    bytes_.clear();
}

std::optional<bool> InputCapture::hold_if_active(std::string_view bytes,
                                                 const std::function<bool(bool starts_item)>& admit) {
    ranked::Lock l(mu_);
    if (!capturing_) return std::nullopt;
    if (!admit(bytes_.empty())) return false;
    bytes_.append(bytes);
    return true;
}

std::optional<std::string> InputCapture::take() {
    ranked::Lock l(mu_);
    if (bytes_.empty()) {
        capturing_ = false;
        return std::nullopt;
    }
    std::string out;
    out.swap(bytes_);
    return out;
}

bool InputCapture::capturing() const {
    ranked::Lock l(mu_);
    return capturing_;
}

void flush_captured_input(InputCapture& capture, const InputSink& sink) {
    while (auto bytes = capture.take()) sink(std::move(*bytes));
}

// ---- a session's translation ----

Status<channel::SendError> Translation::send_text(std::string text) {
    std::lock_guard l(*intake_);
    // After a fault the worker's last drain may already be done: a text taken now would be lost.
    if (faulted()) return err(channel::SendError::Closed);
    return texts_->try_send(std::move(text));
}

void Translation::send_input_notice() {
    (void)send_to_binary(*child_, ToBinary::input(), inject_commit_deadline());
}

std::shared_ptr<Translation> start_translation(std::string_view endpoint, std::string_view node, InputSink sink,
                                               std::string_view path, InputSink release) {
    if (!release) release = sink;
    auto [key_tx, key_rx] = channel::bounded<KeyCmd>(kKeyChannelDepth);
    auto child = spawn_binary(path, std::move(key_tx));
    if (!child.ok()) {
        errline::write_line(fmt::format("TRANSLATION_SPAWN_FAILED:{}: {} — degrading to raw inject",
                                        text::escape_controls(path), text::escape_controls(child.error().to_string())));
        return nullptr;
    }
    (void)send_to_binary(*child.value(), ToBinary::init(std::string(endpoint), std::string(node)),
                         inject_commit_deadline());

    auto [text_tx, text_rx] = channel::bounded<std::string>(kTextChannelDepth);
    auto t = std::shared_ptr<Translation>(new Translation());
    t->texts_.emplace(std::move(text_tx));
    t->capture_ = std::make_shared<InputCapture>();
    t->child_ = child.value();
    t->faulted_ = std::make_shared<std::atomic<bool>>(false);
    t->intake_ = std::make_shared<IntakeMutex>();

    Worker w{std::move(sink), std::move(release), t->child_, t->capture_, std::move(text_rx), std::move(key_rx), t->faulted_, t->intake_};
    auto started = threads::start_detached("translation worker", [w = std::move(w)]() mutable {
        try {
            w.run();
        } catch (...) {
            fatal("translation worker: unexpected exception");
        }
    });
    if (!started.ok()) {
        errline::write_line(fmt::format("TRANSLATION_SPAWN_FAILED:{}: {} — degrading to raw inject",
                                        text::escape_controls(path), started.error().to_string()));
        return nullptr;
    }
    return t;
}

}  // namespace translation
