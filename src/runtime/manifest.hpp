// Adapter manifests: the TOML document that describes one adapter (a harness program brought
// up from command templates, or a shell adapter), read into plain records and validated.
//
// `Manifest::from_toml_str` is the only way a `Manifest` is made. Reading is strict about
// types and enumeration names, lenient about keys: a key a table does not declare is skipped
// with its value at every level, so a misspelt key is ignored rather than reported. Every
// reading failure ends the whole load as `ManifestError::Kind::Parse`; a manifest read in full
// is then checked by `Manifest::validate`, whose first failing rule ends the load as
// `ManifestError::Kind::Validation`. The records do not change after the load.
//
// Everything here is pure: no state between calls, no files, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace manifest {

// ---- Enumerations (written in TOML as one of their value names, matched exactly) ----------

enum class AdapterKind { Harness, Shell };           // "harness", "shell"
enum class EnvDirection { Inject, Read };            // "inject", "read"
enum class HistoryStrategy { Fetcher, LocateNormalize, Native };  // "fetcher", "locate_normalize", "native"
enum class InjectMethod { Pty, Hook, Relay, Http };  // "pty", "hook", "relay", "http"
enum class SessionIdSource { PostSpawn, UuidInject };  // "post_spawn", "uuid_inject"
enum class UpdateAvenue { Delegated, FilePull, GhRelease };  // "delegated", "file_pull", "gh_release"
enum class Broadcast { Subnet, SameNode, None };     // "subnet", "same-node", "none"
enum class CommandReceipt { Http, Stdin, Relay };    // "http", "stdin", "relay"
enum class ShellApproval { None, Remembered, Always };  // "none", "remembered", "always"
enum class OverCap { Reject, Approve };              // "reject", "approve"

// The value name as written in a manifest ("locate_normalize", "same-node", ...).
std::string_view value_name(AdapterKind v);
std::string_view value_name(EnvDirection v);
std::string_view value_name(HistoryStrategy v);
std::string_view value_name(InjectMethod v);
std::string_view value_name(SessionIdSource v);
std::string_view value_name(UpdateAvenue v);
std::string_view value_name(Broadcast v);
std::string_view value_name(CommandReceipt v);
std::string_view value_name(ShellApproval v);
std::string_view value_name(OverCap v);

// The debug rendering that messages show: "Harness" or "Shell".
std::string_view debug_name(AdapterKind v);

// "none" is the ungated level; "remembered" and "always" gate a capability.
inline bool is_ungated(ShellApproval v) { return v == ShellApproval::None; }

// ---- Uninterpreted values (`profiles`, `strings`) ------------------------------------------

// A TOML value held as written, for the tables nothing in this system interprets.
struct TomlValue {
    enum class Kind { String, Integer, Float, Boolean, Date, Time, DateTime, Array, Table };
    Kind kind = Kind::String;
    // String: the text. Date, Time, DateTime: the value in TOML's own notation
    // ("1979-05-27", "07:32:00", "1979-05-27T07:32:00Z").
    std::string string;
    int64_t integer = 0;
    double floating = 0;
    bool boolean = false;
    std::vector<TomlValue> array;
    std::map<std::string, TomlValue> table;  // ordered by key, byte-wise

    bool operator==(const TomlValue&) const = default;
};

// ---- Records ---------------------------------------------------------------------------------
// Members without a value in the file take the defaults written here; `std::optional` members
// are "not set" exactly when their key was left out (TOML has no null).

struct Adapter {
    std::string name;
    AdapterKind kind = AdapterKind::Harness;
    std::string version;
    std::string min_orvo_core_version;
    std::vector<std::string> hostable_types;
    std::optional<std::string> shortcut_basename;
    std::vector<std::string> host_binaries;
    bool operator==(const Adapter&) const = default;
};

struct Hook {
    std::string fires;
    std::vector<std::string> reads;
    bool can_inject = false;
    bool operator==(const Hook&) const = default;
};

// One way of bringing a harness session up; `command` is a command template.
struct SessionRole {
    std::string command;
    std::optional<std::string> cwd;
    std::optional<std::string> recursion_guard_env;
    bool detach = false;
    std::vector<std::string> env_remove;
    std::vector<std::string> keys;
    bool operator==(const SessionRole&) const = default;
};

struct Session {
    std::optional<std::string> commune_dir;
    std::optional<std::string> signoff_dir;
    std::optional<SessionRole> self;    // the role a harness session is brought up with
    std::optional<SessionRole> resume;  // used instead of `self` when a resume is asked
    std::optional<SessionRole> psyche_init;
    std::optional<SessionRole> psyche_resume;
    std::optional<SessionRole> echo_commune;
    std::optional<SessionRole> signoff;
    std::optional<SessionRole> notif;
    bool operator==(const Session&) const = default;
};

// One environment variable of the harness; `value` is a template.
struct EnvVar {
    EnvDirection direction = EnvDirection::Inject;
    std::optional<std::string> value;
    std::optional<std::string> channel;
    bool operator==(const EnvVar&) const = default;
};

struct History {
    HistoryStrategy strategy = HistoryStrategy::Fetcher;
    std::optional<std::string> fetcher;
    std::optional<std::string> locate_template;
    std::optional<std::string> normalize_command;
    bool operator==(const History&) const = default;
};

struct Digest {
    std::string extractor;
    std::optional<std::string> source;
    std::optional<uint64_t> window_turns;
    std::optional<uint64_t> arg_truncation;
    std::optional<bool> sprint_collapse;
    bool operator==(const Digest&) const = default;
};

struct Inject {
    std::vector<InjectMethod> activity;
    std::vector<InjectMethod> idle;
    bool operator==(const Inject&) const = default;
};

// The translation program of a harness session.
struct IdleTranslationBinary {
    std::string path;
    bool operator==(const IdleTranslationBinary&) const = default;
};

struct Identity {
    SessionIdSource session_id_source = SessionIdSource::PostSpawn;
    std::optional<std::string> parent_ancestor_name;
    bool operator==(const Identity&) const = default;
};

struct Update {
    UpdateAvenue avenue = UpdateAvenue::Delegated;
    std::optional<std::string> command;
    std::optional<std::string> repo;
    std::optional<std::string> path_regex;
    std::optional<std::string> asset;
    std::optional<std::string> signing_key;
    bool self_verifies = false;
    bool version_check = false;
    std::optional<std::string> uninstall;
    bool operator==(const Update&) const = default;
};

struct Hint {
    std::vector<std::string> keywords;
    std::string text;
    bool regex = false;
    bool operator==(const Hint&) const = default;
};

struct ShellCapability {
    std::vector<std::string> args;
    ShellApproval require_approval = ShellApproval::None;
    std::optional<std::string> class_key;  // only scopes an approval grant
    bool operator==(const ShellCapability&) const = default;
};

struct Sensory {
    std::vector<std::string> types;
    bool operator==(const Sensory&) const = default;
};

struct Drive {
    std::vector<std::string> types;
    bool operator==(const Drive&) const = default;
};

struct Tunnel {
    bool enable = false;
    std::optional<std::string> protocol;  // a label describing an enabled tunnel's wire
    bool operator==(const Tunnel&) const = default;
};

struct Shell {
    std::string spawn;
    bool ephemeral = false;
    std::optional<Broadcast> broadcast;  // unset differs from "none"
    std::optional<CommandReceipt> command_receipt;
    std::optional<std::string> pre_close;
    std::optional<uint64_t> close_timeout_ms;
    bool persistent = false;
    std::optional<std::string> wake_command;
    bool can_shutdown = false;
    ShellApproval require_approval = ShellApproval::None;
    std::optional<uint32_t> max_instances_per_owner;
    OverCap over_cap = OverCap::Reject;
    std::map<std::string, ShellCapability> capabilities;  // ordered by name, byte-wise
    Sensory sensory;
    Drive drive;
    Tunnel tunnel;
    bool operator==(const Shell&) const = default;
};

// ---- Nesting bound ---------------------------------------------------------------------------

// How deep a manifest may nest. Every key of a table header or of a dotted key is one level,
// and so is every inline table and array: in `[a.b]` then `c = [1]`, the 1 sits 4 levels deep.
// A text that goes deeper anywhere fails the load as `Parse` with "recursion limit exceeded:
// nesting deeper than 256 levels of tables and arrays" and its place, before it is parsed;
// the parser and the readers of `profiles` and `strings` take stack space for every level.
inline constexpr size_t kMaxNesting = 256;

// ---- Errors ----------------------------------------------------------------------------------

// A reading failure: the reader's message, where the offending value sits and the keys that
// lead to it (outermost first; array elements as "[i]").
struct ParseError {
    std::string message;
    std::optional<uint32_t> line;    // 1-based
    std::optional<uint32_t> column;  // 1-based
    std::vector<std::string> keys;

    // The message, then the key path and position when known:
    // "missing field `command` (key `session.self`, line 7, column 1)".
    std::string to_string() const;
    bool operator==(const ParseError&) const = default;
};

struct ManifestError {
    enum class Kind { Parse, Validation, UnknownProfile };
    Kind kind = Kind::Parse;
    ParseError parse;  // Parse: the reader's error
    std::string text;  // Validation: the rule's message; UnknownProfile: the profile name

    // The variant name and its payload in parentheses, texts in double quotes:
    // `Validation("adapter.name must not be empty")`.
    std::string debug() const;
};

// ---- The document ----------------------------------------------------------------------------

struct Manifest {
    Adapter adapter;
    std::map<std::string, Hook> hooks;
    Session session;
    std::map<std::string, EnvVar> env;  // ordered by variable name, byte-wise
    std::optional<History> history;
    std::optional<Digest> digest;
    std::optional<Inject> inject;
    std::optional<IdleTranslationBinary> message_idle_translation_binary;
    std::optional<Identity> identity;
    std::optional<Update> update;
    std::optional<Shell> shell;
    std::map<std::string, TomlValue> profiles;
    std::map<std::string, TomlValue> strings;
    std::vector<Hint> hints;

    // Reads and validates a whole manifest document. Fails with `Parse` (invalid TOML or a
    // table that does not read; nothing is validated then) or `Validation` (the first rule
    // that fails).
    static Result<Manifest, ManifestError> from_toml_str(std::string_view text);

    // Checks the rules that tie tables and keys together, in their fixed order; the first
    // failing rule gives `Validation` with its message.
    Status<ManifestError> validate() const;

    bool operator==(const Manifest&) const = default;
};

}  // namespace manifest
