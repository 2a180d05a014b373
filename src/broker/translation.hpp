// Translation programs: a session may run a program beside its child that turns each text
// injected for the session's endpoint into key strokes.
//
// The broker talks to the program over its standard input and output in JSON lines. To the
// program (`ToBinary`, one compact object per line, tagged by "type"):
//
//     {"type":"init","endpoint_id":"…","node":"…"}   once, right after the start
//     {"type":"event","envelope":"…"}                 once per injected text
//     {"type":"input"}                                for every raw input request
//
// From the program (`KeyCmd`, one object per line, the first form whose field is present with
// the right type; a repeated field disqualifies its form):
//
//     {"key":"enter"}   {"text":"hi"}   {"delay_ms":50}   {"commit":true}
//
// A text is typed between its event and the program's commit; the commit must come within the
// commit deadline (`ORVO_INJECT_COMMIT_DEADLINE_MS`, default 5000 ms). While a text is typed,
// raw input is held back in the session's `InputCapture` and queued after the typed keys when
// the injection ends (commit, missed deadline or failed write). A program that cannot be
// started, that stops reading its input, or that misses a commit is dropped for good and the
// session falls back to raw injection.
//
// Standard-error lines (text that came from outside has its control characters escaped):
//     TRANSLATION_SPAWN_FAILED:{path}: {error} — degrading to raw inject
//     TRANSLATION_FAULT: {reason} — terminating binary, reverting to raw inject
//     TRANSLATION_BIN_BAD_LINE: {error}: {line}
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <sys/types.h>

#include "broker/lockrank.hpp"
#include "common/channel.hpp"
#include "common/env.hpp"
#include "common/ioerr.hpp"
#include "common/ranked.hpp"
#include "common/tsa.hpp"
#include "common/result.hpp"

namespace posix_child {
class Process;
}

namespace translation {

using ioerr::IoError;

// Where typed keys and released raw input go: the session's input queue. Queues the bytes as
// one item without blocking; true when queued, false when dropped (callers here ignore it).
// Called from the translation worker thread and from `flush_captured_input`'s caller.
using InputSink = std::function<bool(std::string bytes)>;
// Held while a text is taken and while a fault is set (see Translation).
using IntakeMutex = ranked::Mutex<broker::LockRank::Intake>;

// ---- messages ----

// A message to the program.
struct ToBinary {
    enum class Type { Init, Event, Input };
    Type type = Type::Input;
    std::string endpoint_id;  // init
    std::string node;         // init: the local host label, or empty
    std::string envelope;     // event: the injected text

    static ToBinary init(std::string endpoint_id, std::string node);
    static ToBinary event(std::string text);
    static ToBinary input();

    // The compact JSON object, fields in the order above, without the line feed. Text that is
    // not UTF-8 is made so (U+FFFD) first.
    std::string to_json_line() const;
};

// A command from the program.
struct KeyCmd {
    struct Key { std::string name; };
    struct Text { std::string text; };
    struct Delay { uint64_t delay_ms = 0; };
    struct Commit {};
    std::variant<Key, Text, Delay, Commit> cmd;
};

// Reads one trimmed output line as a KeyCmd. The error is the text of the
// TRANSLATION_BIN_BAD_LINE line: the JSON reader's error, or "data did not match any variant
// of untagged enum KeyCmd" for well-formed JSON that is none of the forms.
Result<KeyCmd, std::string> parse_key_cmd(std::string_view line);

// The bytes of a key name (trimmed, lower-cased for the table, "ctrl+X"/"c-X" chords, a single
// character as itself), or none when the name means nothing.
std::optional<std::string> key_bytes(std::string_view name);

// The byte of a chord's rest after "ctrl+"/"c-": a letter, "space", "@", "[", "\", "]", "^",
// "_" or "?"; none for anything else.
std::optional<uint8_t> ctrl_byte(std::string_view rest);

// The commit deadline: `ORVO_INJECT_COMMIT_DEADLINE_MS` as a whole decimal number of
// milliseconds (0 accepted); unset, not UTF-8 or invalid gives 5000 ms. Read anew for every
// injected text.
std::chrono::milliseconds inject_commit_deadline(const env::Source& env = env::process());

// The longest output line the reader accepts; a longer one is reported as a bad line and
// skipped up to its line feed without being held in memory.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// How many key commands may wait between the program and the worker. A full channel makes the
// reader wait, which stops the program at its next write instead of growing memory.
inline constexpr size_t kKeyChannelDepth = 4096;

// How many injected texts may wait for the worker; `Translation::send_text` refuses more.
inline constexpr size_t kTextChannelDepth = 4096;

// ---- the running program ----

// A started program: its process, its standard input and the output reader thread (detached,
// it owns the output pipe and ends at end of output). Thread-safe. Dropping the last reference
// runs `terminate_binary`.
class TranslationChild {
public:
    ~TranslationChild();
    TranslationChild(const TranslationChild&) = delete;
    TranslationChild& operator=(const TranslationChild&) = delete;

    pid_t pid() const;
    // Whether the process has been reaped (terminate_binary ran to its end).
    bool reaped() const;

private:
    friend Result<std::shared_ptr<TranslationChild>, IoError> spawn_binary(
        std::string_view path, channel::Sender<KeyCmd> keys);
    friend Status<IoError> send_to_binary(TranslationChild& child, const ToBinary& msg,
                                          std::chrono::milliseconds bound);
    friend void terminate_binary(TranslationChild& child);
    TranslationChild(std::shared_ptr<posix_child::Process> process, int stdin_fd);

    enum class InputState { Open, Closed, Broken };

    // A write failed with `e`: the input is closed for good. Returns `e`.
    Status<IoError> break_input(IoError e) REQUIRES(input_mu_);

    const std::shared_ptr<posix_child::Process> process_;
    mutable ranked::Mutex<broker::LockRank::TranslationChild> child_mu_;  // held for the whole of terminate_binary
    ranked::Mutex<broker::LockRank::TranslationInput> input_mu_;  // serialises every write, so each message is one whole line
    int stdin_fd_ GUARDED_BY(input_mu_) = -1;  // non-blocking; -1 once closed
    InputState input_state_ GUARDED_BY(input_mu_) = InputState::Open;
};

// Starts the program at `path` with no arguments, the broker's environment and folder, standard
// input and output on pipes, standard error shared, in a process group of its own, by the same
// rules as a session's child (a name without "/" is looked up on PATH, and no PATH finds
// nothing); then starts the output reader thread, which sends each command on `keys` and
// reports bad lines. Fails with the start's I/O error (for example "No such file or directory
// (os error 2)", or "Permission denied (os error 13)" for a file that cannot be executed),
// including a failed exec.
Result<std::shared_ptr<TranslationChild>, IoError> spawn_binary(std::string_view path,
                                                                channel::Sender<KeyCmd> keys);

// Writes `msg` and a line feed to the program's input under the input lock. The write waits at
// most `bound` for the program to read (a full pipe is polled, never blocked on); a program
// that does not take the line in time, or whose input is gone, fails the write (TimedOut or
// BrokenPipe), and the input is then closed, since a half-written line cannot be followed by
// another. After `terminate_binary` closed the input a send succeeds without writing.
Status<IoError> send_to_binary(TranslationChild& child, const ToBinary& msg,
                               std::chrono::milliseconds bound);

// Closes the program's input, waits up to 500 ms for it to end (asking every 20 ms), then kills
// its process group with SIGKILL and reaps it. Holds the child lock throughout; a second call
// does nothing. Blocks the calling thread for at most about 500 ms plus the kill.
void terminate_binary(TranslationChild& child);

// ---- hold-back of raw input ----

// A session's hold-back buffer for raw input while a text is typed. Thread-safe: each
// operation takes the capture's own lock once and never enqueues while holding it.
class InputCapture {
public:
    // Opens the window: capturing on, buffer emptied. Used by the worker at each text.
    void begin();
    // When capturing, asks `admit` whether the bytes may be held (`starts_item`: the buffer is
    // empty, so they begin what the next take hands over), appends them when it agrees and
    // answers its answer; none when not capturing. `admit` runs under the capture's lock and
    // must neither block nor enqueue.
    std::optional<bool> hold_if_active(std::string_view bytes, const std::function<bool(bool starts_item)>& admit);
    // Hands over the whole buffer when it holds bytes (capturing stays on); when it is empty,
    // closes the window and answers none.
    std::optional<std::string> take();
    bool capturing() const;

private:
    mutable ranked::Mutex<broker::LockRank::Capture> mu_;
    std::string bytes_ GUARDED_BY(mu_);
    bool capturing_ GUARDED_BY(mu_) = false;
};

// Moves held-back bytes to `sink` until the buffer is found empty, which closes the window;
// bytes captured while earlier ones are being queued are still queued, in order.
void flush_captured_input(InputCapture& capture, const InputSink& sink);

// ---- a session's translation ----

// A session's handle on its program, shared by the session row and request handlers. Usable
// while not faulted. Dropping the last reference closes the text channel, on which the worker
// terminates the program and ends.
class Translation {
public:
    // True until a fault; readers need no ordering with other data.
    bool usable() const { return !faulted_->load(std::memory_order_relaxed); }
    bool faulted() const { return !usable(); }

    // Hands a text to the worker, which types the texts one after another in arrival order;
    // a text taken here is typed, by the program or raw after a fault. Closed: the
    // translation has faulted (its worker ends or has ended); inject raw instead. Full:
    // kTextChannelDepth texts are already waiting; the text was not taken. Never waits for
    // the worker (the intake lock is held only for one send or the setting of the flag). Any
    // thread.
    Status<channel::SendError> send_text(std::string text);

    // Sends the "input" notice of a raw input request; a failure is ignored (a dead program is
    // found out at the next text). May wait up to the commit deadline for the program to read.
    void send_input_notice();

    // The hold-back buffer the input path consults for raw input (hold_if_active, whose
    // `admit` counts the bytes against the session's input queue).
    InputCapture& capture() { return *capture_; }
    const std::shared_ptr<TranslationChild>& child() const { return child_; }

private:
    friend std::shared_ptr<Translation> start_translation(std::string_view, std::string_view,
                                                          InputSink, std::string_view, InputSink);
    Translation() = default;

    std::optional<channel::Sender<std::string>> texts_;
    std::shared_ptr<InputCapture> capture_;
    std::shared_ptr<TranslationChild> child_;
    std::shared_ptr<std::atomic<bool>> faulted_;
    // Held while a text is taken and while a fault sets the flag, so that no text is taken
    // after the worker's last look at the channel.
    std::shared_ptr<IntakeMutex> intake_;
};

// Starts the program at `path` for a session whose endpoint is `endpoint`; `node` is the local
// host label or empty; `sink` queues bytes on the session's input; `release` queues held-back
// input when an injection ends (empty: `sink` does). Sends the init line (a
// failure is ignored) and starts the worker thread (detached). When the program cannot be
// started, writes TRANSLATION_SPAWN_FAILED and returns null: the session runs without one.
//
// The worker, per text: discards stale key commands, opens the capture window, sends the
// event (failure: fault "stdin write failed"), then types key commands into `sink` until the
// commit or the deadline (missed: fault "no {commit} within INJECT_COMMIT_DEADLINE"), and
// releases the held-back input after the typed keys. A fault sets the faulted flag, writes
// TRANSLATION_FAULT, terminates the program, injects texts still waiting raw, and ends the
// worker; a text whose event could not be written is injected raw first (before the input
// held back behind it). So every text `send_text` took is typed, by the program or raw.
std::shared_ptr<Translation> start_translation(std::string_view endpoint, std::string_view node,
                                               InputSink sink, std::string_view path, InputSink release = {});

}  // namespace translation
