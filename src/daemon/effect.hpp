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
// Reading the file forgives damage, one line at a time: a line that does not follow the
// grammar (wrong tag, missing or non-decimal numbers, a number above 2^64-1, bytes that are not
// UTF-8, an overlong line) is skipped, and a last line without its line feed (a record whose
// write was cut short) is ignored, because a cut "DONE 3 95" would otherwise read as
// "DONE 3 9". Records never hold '#', and a line that does is skipped whole: the first record
// appended after a cut line first closes it with the marker "#torn", so the fragment can never
// count, nor join the record written after it.
#pragma once

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/ioerr.hpp"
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

// What a load of the file found.
struct Loaded {
    std::set<Key> done;     // keys with a DONE record
    std::set<Key> pending;  // keys with a PENDING record and no DONE record
    // The file ends in a line without a line feed; the next append must close it first.
    bool torn_tail = false;
};

// The longest line the loader keeps; a record is at most 58 bytes, so anything longer is
// damage and is skipped without being held in memory.
inline constexpr size_t kMaxLineBytes = 1024;

// Reads the records of the file at `path`. A missing file gives empty sets; a path that is not
// a regular file, and any other open or read error, is returned. Damaged lines are skipped (see
// the top of this file).
Result<Loaded, IoError> load(const std::filesystem::path& path);

// Thread-safe: one mutex guards the sets and the file. It is held while a record is written and
// never while an effect runs, so a slow effect does not block other keys, and an effect may
// take other locks without ordering concerns. An exception thrown while the mutex is held is
// fatal ("effect journal lock poisoned").
// How many operations one journal keeps (done and pending). Every op id a client sends is
// remembered for the life of the broker, so the set is bounded; beyond it a new operation is
// refused rather than the broker's memory growing without end.
inline constexpr size_t kMaxOperations = size_t{1} << 20;

class EffectJournal {
public:
    // Creates the missing folders of the path's parent (when it has one), loads the file and
    // opens it for appending (created with mode 0600 when missing; existing content stays).
    // Fails with the I/O error of the first step that failed.
    static Result<std::shared_ptr<EffectJournal>, IoError> open(const std::filesystem::path& path);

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
    // A new key when the journal already holds its maximum of operations is refused with
    // "effect journal full: {} operations recorded" (InvalidInput) and runs nothing.
    //
    // Any thread may call this; the effect runs on the calling thread with no journal lock held.
    Result<bool, IoError> run_once(uint64_t scope, uint64_t op_id, EffectKind kind, Effect effect);

    // Whether the key's operation finished successfully (loaded from the file or applied since
    // open, any kind). Takes the lock briefly.
    bool is_applied(uint64_t scope, uint64_t op_id) const;

    // The number of done keys: loaded from the file plus applied since open, pty included.
    size_t applied_count() const;

    const std::filesystem::path& path() const { return path_; }

    // Lowers the bound on operations (tests); takes the lock briefly.
    void set_max_operations(size_t n);

    ~EffectJournal();
    EffectJournal(const EffectJournal&) = delete;
    EffectJournal& operator=(const EffectJournal&) = delete;

private:
    EffectJournal(std::filesystem::path path, int fd, Loaded loaded);

    // Appends `line` and a line feed with one write(2) on the O_APPEND descriptor, so a
    // record is never split between two writes. Caller holds `mu_`.
    Status<IoError> append_line(std::string_view line);

    std::filesystem::path path_;
    int fd_ = -1;
    mutable std::mutex mu_;
    std::condition_variable settled_;  // a key left `running_`
    std::set<Key> done_;
    std::set<Key> pending_;
    std::set<Key> running_;  // keys whose effect runs now (a subset of pending_)
    bool torn_tail_ = false;
    size_t max_operations_ = kMaxOperations;
};

}  // namespace effect
