// The effects journal: runs an operation that a client names by an operation id at most once
// per key (scope, op_id) and tells each caller whether it was the one that applied it.
//
// The scope is the session id for input and 0 for network operations. Operations of a durable
// kind are also recorded in an append-only text file, one record per line:
//
//     PENDING {scope} {op_id} {kind}      written before the operation runs
//     DONE {scope} {op_id}                written after it succeeded
//
// so that a finished operation is still known as applied when a journal is opened again on
// the same file. Kind "pty" (input) is deduplicated in memory only: after a new journal is
// opened every input op_id is new.
//
// What a journal remembers is bounded, since every op id a client sends would otherwise be
// kept for the life of the broker: it keeps the done keys of the newest kMaxOperations
// durable operations, and, apart from them, the newest kInputWindow input keys of each scope
// (each session), so that no amount of input to one session makes another's op ids
// forgotten; the oldest key is forgotten first, a scope's input keys all go when the scope is
// forgotten (its session has ended), and an operation whose key was forgotten runs again when
// it is sent again. A file that holds more than the journal keeps is compacted when a journal is
// opened on it: replaced whole (atomically) by one DONE record per kept key, oldest first.
//
// Reading the file forgives damage one line at a time, except for a line that is not
// UTF-8, which refuses the open ("effects journal {path}: line {n} is not valid UTF-8"):
// such a line may be a DONE record whose key would otherwise run again unnoticed. A line
// that does not follow the grammar (wrong tag, missing or non-decimal numbers, a number
// above 2^64-1, an overlong line) is skipped, and a last line without its line feed (a
// record whose write was cut short) is ignored, because a cut "DONE 3 95" would otherwise
// read as "DONE 3 9". Records never hold '#', and a line that does is skipped whole: the
// first record appended after a cut line first closes it with the marker "#torn", so the
// fragment can never count, nor join the record written after it.
#pragma once

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "broker/lockrank.hpp"
#include "common/fd.hpp"
#include "common/ioerr.hpp"
#include "common/ranked.hpp"
#include "common/tsa.hpp"
#include "common/result.hpp"

namespace effect {

using ioerr::IoError;

// The kind of an operation, with the name written to the file.
enum class EffectKind { Pty, Spool, Registry, NetDial, NetSend };

// "pty", "spool", "registry", "net-dial", "net-send".
std::string_view kind_name(EffectKind kind);

// True for every kind but pty: only durable kinds are written to the file.
bool is_durable(EffectKind kind);

struct Key {
    uint64_t scope = 0;
    uint64_t op_id = 0;
    auto operator<=>(const Key&) const = default;
};

// The key of a record from its two number tokens: each must be a whole decimal number
// (an optional "+", then digits) that fits 64 bits; otherwise none.
std::optional<Key> parse_key(std::string_view scope, std::string_view op_id);

// The operation a journal runs: consumed by the call, returns success or an I/O error. What it
// computes for its caller it leaves in state the caller gave it.
using Effect = std::function<Status<IoError>()>;

// How many durable operations a journal remembers as done (and how many DONE records its
// file may hold before it is compacted at open).
inline constexpr size_t kMaxOperations = size_t{1} << 20;
// How many input (pty) operations a journal remembers as done per scope, apart from the
// durable ones.
inline constexpr size_t kInputWindow = size_t{1} << 14;

// The keys of the newest `capacity` additions; the oldest is forgotten first.
class KeyWindow {
public:
    explicit KeyWindow(size_t capacity) : capacity_(capacity) {}

    // Records `key` as the newest; a key already held becomes the newest again.
    void add(const Key& key);
    bool contains(const Key& key) const { return count_.count(key) != 0; }
    size_t size() const { return count_.size(); }
    // Forgets the oldest keys beyond the new capacity.
    void set_capacity(size_t capacity);
    // Each held key once, ordered by its newest addition, oldest first.
    std::vector<Key> oldest_first() const;
    std::set<Key> keys() const;

private:
    void trim();

    size_t capacity_;
    std::deque<Key> order_;          // every addition still in the window, oldest first
    std::map<Key, size_t> count_;    // how often each held key appears in order_
};

// The op ids of one scope's newest input operations. An id is added once: a call that finds
// it held runs nothing.
class OpWindow {
public:
    // Records `op_id` as the newest, then forgets the oldest beyond `capacity`.
    void add(uint64_t op_id, size_t capacity);
    bool contains(uint64_t op_id) const { return held_.count(op_id) != 0; }
    size_t size() const { return order_.size(); }
    // Forgets the oldest ids beyond `capacity`; returns how many went.
    size_t trim(size_t capacity);

private:
    std::deque<uint64_t> order_;  // oldest first
    std::unordered_set<uint64_t> held_;
};

// What a load of the file found.
struct Loaded {
    explicit Loaded(size_t max_operations) : done(max_operations) {}
    KeyWindow done;         // keys of the newest DONE records, at most the window
    std::set<Key> pending;  // keys with a PENDING record and no later DONE record (at most
                            // the window's size of them: they decide nothing)
    size_t done_records = 0;  // DONE records in the file
    size_t lines = 0;         // lines in the file, damaged and cut ones included
    // The file ends in a line without a line feed; the next append must close it first.
    bool torn_tail = false;
};

// The longest line the loader keeps; a record is at most 58 bytes, so anything longer is
// damage and is skipped without being held in memory.
inline constexpr size_t kMaxLineBytes = 1024;

// Reads the records of the file at `path`, keeping at most `max_operations` done keys. A
// missing file gives empty sets; a symbolic link, a path that is not a regular file, a line
// that is not UTF-8 (InvalidData, naming the line) and any other open or read error is
// returned. Other damaged lines are skipped (see the top of this file).
Result<Loaded, IoError> load(const std::filesystem::path& path, size_t max_operations = kMaxOperations);

// Whether a loaded file holds so much more than the journal keeps that open rewrites it.
bool needs_compaction(const Loaded& loaded, size_t max_operations);

// Whose folder a journal's file may be in. A journal's DONE records decide which operations
// are skipped as applied, so whoever can write in its folder decides that too.
enum class JournalFolder {
    AsGiven,    // any folder: a path the caller names is the caller's to vouch for
    UsersAlone, // the rule of the store's folders (atomic::check_store_folder): the default
                // journal in the data home
};

// What one journal remembers.
struct JournalLimits {
    size_t max_operations = kMaxOperations;
    size_t input_window = kInputWindow;
};

// Thread-safe: one mutex guards the sets and the file. It is held while a record is written and
// never while an effect runs, so a slow effect does not block other keys, and an effect may
// take other locks without ordering concerns. An exception thrown while the mutex is held is
// fatal ("effect journal lock poisoned").
class EffectJournal {
public:
    // Creates the missing folders of the path's parent (when it has one; mode 0700), checks
    // that folder when `folder` is UsersAlone (PermissionDenied "store folder {dir} is not
    // safe to write in: {why}", before anything is read or written in it), loads the file,
    // compacts it when it holds more than the limits keep, and opens it for appending
    // (created with mode 0600 when missing; existing content stays; a symbolic link is refused).
    // Fails with the I/O error of the first step that failed.
    static Result<std::shared_ptr<EffectJournal>, IoError> open(const std::filesystem::path& path,
                                                                JournalLimits limits = {},
                                                                JournalFolder folder = JournalFolder::AsGiven);

    // Runs `effect` unless the key is already done. Returns the already-applied flag: true when
    // the key was done before (the effect is dropped unrun, nothing is written), false when this
    // call ran the effect and recorded it as done.
    //
    // For a durable kind "PENDING" is written before the effect and "DONE" after it; a failed
    // PENDING write returns its error without running the effect. An effect that fails returns
    // its error and leaves the key not done (a later call runs it again). A failed DONE write
    // returns its error; the key stays not done although the effect ran.
    //
    // Two overlapping calls with the same key run the effect once: the second waits, without
    // the journal lock, until the first has finished, and then answers true when the first
    // succeeded or runs the effect itself when the first failed. Calls for other keys are not
    // held up. The wait is as long as the first call's effect takes.
    //
    // A key that was done but has been forgotten since (see the top of this file) runs again.
    //
    // Any thread may call this; the effect runs on the calling thread with no journal lock held.
    Result<bool, IoError> run_once(uint64_t scope, uint64_t op_id, EffectKind kind, Effect effect);

    // Whether the key's operation finished successfully (loaded from the file or applied since
    // open, any kind) and is still remembered. Takes the lock briefly.
    bool is_applied(uint64_t scope, uint64_t op_id) const;

    // The number of done keys remembered: loaded from the file plus applied since open, pty
    // included.
    size_t applied_count() const;

    const std::filesystem::path& path() const { return path_; }

    // Change the windows of durable keys and of each scope's input keys (tests); the oldest
    // keys beyond a lowered window are forgotten. Take the lock briefly.
    void set_max_operations(size_t n);
    void set_input_window(size_t n);

    // Forgets every input key of `scope`: its session has ended, and no input for it can
    // come any more. Durable keys stay. Takes the lock briefly.
    void forget_scope(uint64_t scope);

    ~EffectJournal() = default;
    EffectJournal(const EffectJournal&) = delete;
    EffectJournal& operator=(const EffectJournal&) = delete;

private:
    EffectJournal(std::filesystem::path path, fd::Owned fd, Loaded loaded, size_t input_window);

    // Whether an input key is held.
    bool input_done(const Key& key) const REQUIRES(mu_);

    // Appends `line` and a line feed with one write(2) on the O_APPEND descriptor, so a
    // record is never split between two writes. Errors: the system's write
    // error; Other "failed to write whole buffer" for a short write, after which the next
    // record starts on a line of its own.
    Status<IoError> append_line(std::string_view line) REQUIRES(mu_);
    // Records how the effect of `key` went, which leaves `running_`: the answer to give.
    // Errors: the effect's `outcome`, or append_line's for the DONE record.
    Result<bool, IoError> settle(const Key& key, bool durable, Status<IoError> outcome) REQUIRES(mu_);
    // Waits for a key to leave `running_`, the lock let go meanwhile.
    void wait_settled() REQUIRES(mu_);

    std::filesystem::path path_;
    fd::Owned fd_;
    mutable ranked::Mutex<broker::LockRank::Journal> mu_;
    ranked::CondVar settled_;  // a key left `running_`
    KeyWindow done_ GUARDED_BY(mu_);                   // durable keys
    std::unordered_map<uint64_t, OpWindow> inputs_ GUARDED_BY(mu_);  // pty keys, by scope
    size_t input_window_ GUARDED_BY(mu_);              // per scope
    size_t input_keys_ GUARDED_BY(mu_) = 0;            // in all of inputs_
    std::set<Key> running_ GUARDED_BY(mu_);            // keys whose effect runs now
    bool torn_tail_ GUARDED_BY(mu_) = false;
};

}  // namespace effect
