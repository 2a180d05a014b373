// The per-session info record, "info.json" in the session's folder (perch::session_dir),
// with its lock file ".info.lock" beside it.
//
// The record is written by whatever starts a session; this system only changes three keys
// while a session runs: `driven_by`, `viewer_count` and `input_backpressure`. Every update
// is a read-change-write of the whole record under an exclusive flock on ".info.lock", so
// updates from several threads or processes each see the one before. Nothing here creates
// a session folder.
//
// File form: compact JSON, keys in the order of the InfoJson fields, optional keys left out
// when none. Reading accepts white space, refuses a repeated key, a wrong type, a byte-order
// mark and anything after the record; a missing key and null both read as none; unknown
// keys are ignored (and so vanish at the next update). The record may also be read from an
// array of its values in field order, of which the first nine must be there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "store/atomic.hpp"

namespace info {

using Path = std::filesystem::path;
using IoError = atomic::IoError;

// The process id as the record's creator wrote it: a whole JSON number from 0 to
// 4294967295, or a string (a string of digits stays a string). Anything else makes the
// record unreadable ("data did not match any variant of untagged enum PidValue").
struct PidValue {
    std::variant<uint32_t, std::string> value;

    static PidValue Number(uint32_t n) { return PidValue{n}; }
    static PidValue Text(std::string s) { return PidValue{std::move(s)}; }
    bool is_number() const { return value.index() == 0; }
    bool operator==(const PidValue&) const = default;
};

struct PsycheHostError {
    std::string reason;
    std::string ts;
    uint32_t attempts = 0;
    bool operator==(const PsycheHostError&) const = default;
};

// The record; the first five fields are required.
struct InfoJson {
    std::string id;
    std::string started;
    PidValue pid;
    std::string session_id;
    std::string state;
    std::optional<uint32_t> parent_pid;
    std::optional<std::string> cwd;
    std::optional<std::string> status;
    std::optional<uint64_t> last_active_ms;
    std::optional<std::string> driven_by;      // set by set_driven_by
    std::optional<uint32_t> viewer_count;      // set by set_viewer_count
    std::optional<std::string> rest_state;
    std::optional<uint64_t> dormant_since_ms;
    std::optional<uint64_t> auto_suspend_after_ms;
    std::optional<std::string> resources;
    std::optional<std::string> home_subnet;
    std::optional<std::string> adapter;
    std::optional<PsycheHostError> psyche_host_error;
    std::optional<bool> controllable;
    std::optional<bool> input_backpressure;    // set by set_input_backpressure
    bool operator==(const InfoJson&) const = default;
};

// Reads a record from its file text; the error is the reader's message.
Result<InfoJson, std::string> parse_info(std::string_view text);
// The compact file form.
std::string info_to_text(const InfoJson& record);

// folder/info.json read and parsed, up to 5 attempts with no pause; none when every attempt
// fails (missing, unreadable, not UTF-8, not a record). Takes no lock.
std::optional<InfoJson> read_info(const Path& folder);

// Replaces folder/info.json whole (atomic::atomic_write, not forced to the device; the file
// keeps its mode); a record whose text would not read back is refused (InvalidData, see
// atomic::check_reads_back) and the file left as it was. Takes no lock: in this system it
// runs only inside update_info.
Status<IoError> write_info(const Path& folder, const InfoJson& record);

// Checks the session folder and those above it up to the data home
// (atomic::check_store_folders), opens folder/.info.lock (created 0600 when missing, never
// truncated, opened without blocking and refused unless it is a regular file; an error here,
// such as a missing or unsafe folder, is returned and nothing is created), takes an exclusive flock on it, reads the record (none:
// NotFound "info.json absent or unreadable", nothing written), applies `change` and writes
// the record back. The lock is released by closing the file at the end, whatever happened.
// The waits for the lock file's lock and the temporary file's lock together last at most
// `lock_wait`; a lock still held by another opener then fails the update with TimedOut.
Status<IoError> update_info(const Path& folder, const std::function<void(InfoJson&)>& change,
                            std::chrono::milliseconds lock_wait = atomic::kLockWait);

// Updates that set `driven_by` to `by` (none clears it), `viewer_count` to `count` (0 clears
// it) and `input_backpressure` to true (false clears it). Errors: update_info's.
Status<IoError> set_driven_by(const Path& folder, std::optional<std::string> by);
Status<IoError> set_viewer_count(const Path& folder, uint32_t count);
Status<IoError> set_input_backpressure(const Path& folder, bool on);

}  // namespace info
