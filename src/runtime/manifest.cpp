// The manifest reader: one table-driven engine over the parsed TOML document. Every record is
// described once as data (its type name and its keys in declaration order, each with a member,
// a kind and whether it is required); the engine reads a record from a table ("map form") or
// from an array ("sequence form", fields by position) and every failure uses one of the fixed
// reader messages. This is the only file that includes the TOML parser.
#include "runtime/manifest.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <sstream>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/jsonrec.hpp"
#include "common/text.hpp"

namespace manifest {

namespace {

// ---- Values as the readers see them ----------------------------------------------------------

// A date-time handed to a table reader is presented as a table with one entry under this key.
// No manifest table declares it, so the entry is always skipped: a date-time reads like an
// empty table.
constexpr std::string_view kDateTimeKey = "$__orvo_private_datetime";

enum class VKind { String, Integer, Float, Boolean, DateTime, Array, Table };

// One value: a node of the parsed document, or the text of a date-time under the reserved key.
struct Val {
    const toml::node* node = nullptr;
    const std::string* synthetic = nullptr;
    toml::source_position pos{};
};

struct Entry {
    std::string_view key;
    Val val;
};

// Reading state of one document: storage for the texts of date-times presented as tables.
struct Ctx {
    std::deque<std::string> texts;
};

// A reading failure while it travels up: keys are collected innermost first.
struct Fail {
    std::string message;
    toml::source_position pos{};
    std::vector<std::string> keys;
};

template <class T>
using R = Result<T, Fail>;

Fail fail_at(std::string message, const Val& v) { return Fail{std::move(message), v.pos, {}}; }

// The failed entry's key joins the path; the innermost known position is kept.
Fail stamp(Fail f, std::string key, const Val& v) {
    f.keys.push_back(std::move(key));
    if (!f.pos) f.pos = v.pos;
    return f;
}

VKind kind(const Val& v) {
    if (v.synthetic) return VKind::String;
    switch (v.node->type()) {
        case toml::node_type::table: return VKind::Table;
        case toml::node_type::array: return VKind::Array;
        case toml::node_type::string: return VKind::String;
        case toml::node_type::integer: return VKind::Integer;
        case toml::node_type::floating_point: return VKind::Float;
        case toml::node_type::boolean: return VKind::Boolean;
        default: return VKind::DateTime;
    }
}

std::string_view kind_name(const Val& v) {
    switch (kind(v)) {
        case VKind::String: return "string";
        case VKind::Integer: return "integer";
        case VKind::Float: return "float";
        case VKind::Boolean: return "boolean";
        case VKind::DateTime: return "datetime";
        case VKind::Array: return "array";
        case VKind::Table: return "table";
    }
    return "value";
}

const std::string& string_of(const Val& v) {
    return v.synthetic ? *v.synthetic : v.node->as_string()->get();
}

// A date, time or date-time in TOML's own notation.
std::string datetime_text(const toml::node& n) {
    std::ostringstream os;
    if (auto d = n.as_date()) os << d->get();
    else if (auto t = n.as_time()) os << t->get();
    else if (auto dt = n.as_date_time()) os << dt->get();
    return os.str();
}

Val val_of(const toml::node& n) { return Val{&n, nullptr, n.source().begin}; }

// A table's entries in document order. The parser keeps tables sorted by key, so the order is
// restored from where each key was written; the first failure must be the first in the file.
std::vector<Entry> entries(Ctx& c, const Val& v) {
    std::vector<Entry> out;
    if (kind(v) == VKind::DateTime) {
        const std::string& t = c.texts.emplace_back(datetime_text(*v.node));
        out.push_back(Entry{kDateTimeKey, Val{nullptr, &t, v.pos}});
        return out;
    }
    std::vector<std::pair<toml::source_position, Entry>> sorted;
    for (auto&& [k, n] : *v.node->as_table()) {
        toml::source_position at = k.source().begin ? k.source().begin : n.source().begin;
        sorted.push_back({at, Entry{k.str(), val_of(n)}});
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out.reserve(sorted.size());
    for (auto& s : sorted) out.push_back(s.second);
    return out;
}

// How a found value is worded in a type-mismatch message ("integer `5`", "string \"a\"", ...).
jsonrec::Json as_found(const Val& v) {
    switch (kind(v)) {
        case VKind::String: return jsonrec::Json(string_of(v));
        case VKind::Integer: return jsonrec::Json(v.node->as_integer()->get());
        case VKind::Float: return jsonrec::Json(v.node->as_floating_point()->get());
        case VKind::Boolean: return jsonrec::Json(v.node->as_boolean()->get());
        case VKind::Array: return jsonrec::Json::array();
        case VKind::Table:
        case VKind::DateTime: return jsonrec::Json::object();
    }
    return jsonrec::Json();
}

Fail type_fail(const Val& v, std::string_view expected) {
    return fail_at(jsonrec::invalid_type(as_found(v), expected), v);
}

// ---- Descriptions: enumerations and records as data -----------------------------------------

template <class E>
struct EnumDesc;

template <class E>
struct Variant {
    std::string_view name;
    E value;
};

#define ORVO_ENUM_DESC(Type, ...)                                                      \
    template <>                                                                        \
    struct EnumDesc<Type> {                                                            \
        static constexpr Variant<Type> variants[] = {__VA_ARGS__};                     \
    };

ORVO_ENUM_DESC(AdapterKind, {"harness", AdapterKind::Harness}, {"shell", AdapterKind::Shell})
ORVO_ENUM_DESC(EnvDirection, {"inject", EnvDirection::Inject}, {"read", EnvDirection::Read})
ORVO_ENUM_DESC(HistoryStrategy, {"fetcher", HistoryStrategy::Fetcher},
               {"locate_normalize", HistoryStrategy::LocateNormalize},
               {"native", HistoryStrategy::Native})
ORVO_ENUM_DESC(InjectMethod, {"pty", InjectMethod::Pty}, {"hook", InjectMethod::Hook},
               {"relay", InjectMethod::Relay}, {"http", InjectMethod::Http})
ORVO_ENUM_DESC(SessionIdSource, {"post_spawn", SessionIdSource::PostSpawn},
               {"uuid_inject", SessionIdSource::UuidInject})
ORVO_ENUM_DESC(UpdateAvenue, {"delegated", UpdateAvenue::Delegated},
               {"file_pull", UpdateAvenue::FilePull}, {"gh_release", UpdateAvenue::GhRelease})
ORVO_ENUM_DESC(Broadcast, {"subnet", Broadcast::Subnet}, {"same-node", Broadcast::SameNode},
               {"none", Broadcast::None})
ORVO_ENUM_DESC(CommandReceipt, {"http", CommandReceipt::Http}, {"stdin", CommandReceipt::Stdin},
               {"relay", CommandReceipt::Relay})
ORVO_ENUM_DESC(ShellApproval, {"none", ShellApproval::None},
               {"remembered", ShellApproval::Remembered}, {"always", ShellApproval::Always})
ORVO_ENUM_DESC(OverCap, {"reject", OverCap::Reject}, {"approve", OverCap::Approve})

#undef ORVO_ENUM_DESC

template <class E>
std::string_view name_of(E v) {
    for (const auto& var : EnumDesc<E>::variants)
        if (var.value == v) return var.name;
    fatal("enumeration value without a name");
}

template <class T>
struct Field {
    std::string_view key;
    bool required;
    Status<Fail> (*read)(T& out, Ctx& c, const Val& v);
};

template <class M>
struct MemberOf;
template <class T, class M>
struct MemberOf<M T::*> {
    using Owner = T;
    using Type = M;
};

template <class M>
struct Unoptional {
    using type = M;
};
template <class M>
struct Unoptional<std::optional<M>> {
    using type = M;
};

template <class T, class = void>
struct Reader;

constexpr bool kRequired = true;

// One row of a record's field table: the key, the member it fills and whether it is required.
// An absent key that is not required leaves the member as the record's default member
// initialiser made it (its default, or not set for an optional member).
template <auto Member>
constexpr Field<typename MemberOf<decltype(Member)>::Owner> field(std::string_view key,
                                                                bool required = false) {
    using T = typename MemberOf<decltype(Member)>::Owner;
    using V = typename Unoptional<typename MemberOf<decltype(Member)>::Type>::type;
    return {key, required, [](T& out, Ctx& c, const Val& v) -> Status<Fail> {
                auto r = Reader<V>::read(c, v);
                if (!r.ok()) return err(std::move(r).error());
                out.*Member = std::move(r).value();
                return Unit{};
            }};
}

template <class T>
struct RecordDesc;

#define ORVO_RECORD_DESC(Type, ...)                                  \
    template <>                                                      \
    struct RecordDesc<Type> {                                        \
        [[maybe_unused]] static constexpr std::string_view name = #Type; \
        static constexpr Field<Type> fields[] = {__VA_ARGS__};           \
    };

// ---- Readers of the value kinds --------------------------------------------------------------

template <>
struct Reader<std::string> {
    static R<std::string> read(Ctx&, const Val& v) {
        if (kind(v) != VKind::String) return err(type_fail(v, "a string"));
        return string_of(v);
    }
};

template <>
struct Reader<bool> {
    static R<bool> read(Ctx&, const Val& v) {
        if (kind(v) != VKind::Boolean) return err(type_fail(v, "a boolean"));
        return v.node->as_boolean()->get();
    }
};

// Integers arrive as signed 64-bit values; the field's own type fixes the accepted range.
template <class U>
struct Reader<U, std::enable_if_t<std::is_integral_v<U> && std::is_unsigned_v<U> &&
                                  !std::is_same_v<U, bool>>> {
    static constexpr std::string_view expected = sizeof(U) == 8 ? "u64" : "u32";
    static R<U> read(Ctx&, const Val& v) {
        if (kind(v) != VKind::Integer) return err(type_fail(v, expected));
        int64_t i = v.node->as_integer()->get();
        if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<U>::max())
            return err(fail_at(jsonrec::invalid_value(as_found(v), expected), v));
        return static_cast<U>(i);
    }
};

std::string too_deep_message() {
    return fmt::format("recursion limit exceeded: nesting deeper than {} levels of tables and arrays",
                       kMaxNesting);
}

// Any value, held as written. The text was measured before parsing, so the depth bound never
// fails here; it keeps this recursion bounded whatever that measure missed.
template <>
struct Reader<TomlValue> {
    static R<TomlValue> read(Ctx& c, const Val& v) { return read_at(c, v, 1); }

    static R<TomlValue> read_at(Ctx& c, const Val& v, size_t depth) {
        if (depth > kMaxNesting) return err(fail_at(too_deep_message(), v));
        TomlValue out;
        switch (kind(v)) {
            case VKind::String:
                out.kind = TomlValue::Kind::String;
                out.string = string_of(v);
                break;
            case VKind::Integer:
                out.kind = TomlValue::Kind::Integer;
                out.integer = v.node->as_integer()->get();
                break;
            case VKind::Float:
                out.kind = TomlValue::Kind::Float;
                out.floating = v.node->as_floating_point()->get();
                break;
            case VKind::Boolean:
                out.kind = TomlValue::Kind::Boolean;
                out.boolean = v.node->as_boolean()->get();
                break;
            case VKind::DateTime:
                out.kind = v.node->is_date()   ? TomlValue::Kind::Date
                           : v.node->is_time() ? TomlValue::Kind::Time
                                               : TomlValue::Kind::DateTime;
                out.string = datetime_text(*v.node);
                break;
            case VKind::Array:
                out.kind = TomlValue::Kind::Array;
                for (auto& n : *v.node->as_array()) {
                    auto r = read_at(c, val_of(n), depth + 1);
                    if (!r.ok()) return r;
                    out.array.push_back(std::move(r).value());
                }
                break;
            case VKind::Table:
                out.kind = TomlValue::Kind::Table;
                for (auto&& [k, n] : *v.node->as_table()) {
                    auto r = read_at(c, val_of(n), depth + 1);
                    if (!r.ok()) return r;
                    out.table.emplace(std::string(k.str()), std::move(r).value());
                }
                break;
        }
        return out;
    }
};

// A list: every element read by its type's reader, in order.
template <class T>
struct Reader<std::vector<T>> {
    static R<std::vector<T>> read(Ctx& c, const Val& v) {
        if (kind(v) != VKind::Array) return err(type_fail(v, "a sequence"));
        std::vector<T> out;
        const toml::array& arr = *v.node->as_array();
        for (size_t i = 0; i < arr.size(); ++i) {
            Val e = val_of(arr[i]);
            auto r = Reader<T>::read(c, e);
            if (!r.ok()) return err(stamp(std::move(r).error(), fmt::format("[{}]", i), e));
            out.push_back(std::move(r).value());
        }
        return out;
    }
};

// A map of free names: every entry read by the value type's reader; kept ordered by name.
template <class T>
struct Reader<std::map<std::string, T>> {
    static R<std::map<std::string, T>> read(Ctx& c, const Val& v) {
        VKind k = kind(v);
        if (k != VKind::Table && k != VKind::DateTime) return err(type_fail(v, "a map"));
        std::map<std::string, T> out;
        for (const Entry& e : entries(c, v)) {
            auto r = Reader<T>::read(c, e.val);
            if (!r.ok()) return err(stamp(std::move(r).error(), std::string(e.key), e.val));
            out.insert_or_assign(std::string(e.key), std::move(r).value());
        }
        return out;
    }
};

// An enumeration: a string naming a variant, or a table with one entry whose key names it and
// whose value is empty.
template <class E>
struct Reader<E, std::enable_if_t<std::is_enum_v<E>>> {
    static R<E> recognise(std::string_view name, const Val& at) {
        for (const auto& var : EnumDesc<E>::variants)
            if (var.name == name) return var.value;
        std::vector<std::string_view> names;
        for (const auto& var : EnumDesc<E>::variants) names.push_back(var.name);
        return err(fail_at(jsonrec::unknown_variant(name, names), at));
    }

    static R<E> read(Ctx& c, const Val& v) {
        VKind k = kind(v);
        if (k == VKind::String) return recognise(string_of(v), v);
        if (k != VKind::Table && k != VKind::DateTime)
            return err(fail_at("wanted string or table", v));
        std::vector<Entry> es = entries(c, v);
        if (es.empty()) return err(fail_at("wanted exactly 1 element, found 0 elements", v));
        if (es.size() > 1) return err(fail_at("wanted exactly 1 element, more than 1 element", v));
        auto r = recognise(es[0].key, v);
        if (!r.ok()) return r;
        const Val& inner = es[0].val;
        switch (kind(inner)) {
            case VKind::Table:
            case VKind::DateTime:
                if (!entries(c, inner).empty()) return err(fail_at("expected empty table", inner));
                break;
            case VKind::Array:
                if (!inner.node->as_array()->empty()) return err(fail_at("expected empty array", inner));
                break;
            default:
                return err(fail_at(fmt::format("expected table, found {}", kind_name(inner)), inner));
        }
        return r;
    }
};

// A record: map form over a table's entries, sequence form over an array's elements.
template <class T>
struct Reader<T, std::void_t<decltype(RecordDesc<T>::fields)>> {
    using D = RecordDesc<T>;
    static constexpr size_t N = std::size(D::fields);

    static std::string struct_text() { return "struct " + std::string(D::name); }

    static R<T> read(Ctx& c, const Val& v) {
        switch (kind(v)) {
            case VKind::Table:
            case VKind::DateTime: return map_form(c, v);
            case VKind::Array: return sequence_form(c, v);
            default: return err(type_fail(v, struct_text()));
        }
    }

    static R<T> map_form(Ctx& c, const Val& v) {
        T out{};
        bool filled[N] = {};
        for (const Entry& e : entries(c, v)) {
            size_t i = 0;
            while (i < N && D::fields[i].key != e.key) ++i;
            if (i == N) continue;  // undeclared: skipped with its value, whatever it holds
            if (filled[i])
                return err(stamp(fail_at(jsonrec::duplicate_field(D::fields[i].key), e.val),
                                 std::string(e.key), e.val));
            auto r = D::fields[i].read(out, c, e.val);
            if (!r.ok()) return err(stamp(std::move(r).error(), std::string(e.key), e.val));
            filled[i] = true;
        }
        // Missing keys are looked at only after every entry read, first in declaration order.
        for (size_t i = 0; i < N; ++i)
            if (!filled[i] && D::fields[i].required)
                return err(fail_at(jsonrec::missing_field(D::fields[i].key), v));
        return out;
    }

    static R<T> sequence_form(Ctx& c, const Val& v) {
        T out{};
        const toml::array& arr = *v.node->as_array();
        for (size_t i = 0; i < N; ++i) {
            if (i < arr.size()) {
                Val e = val_of(arr[i]);
                auto r = D::fields[i].read(out, c, e);
                if (!r.ok()) return err(stamp(std::move(r).error(), fmt::format("[{}]", i), e));
            } else if (D::fields[i].required) {
                std::string expected = fmt::format("{} with {} element{}", struct_text(), N,
                                                   N == 1 ? "" : "s");
                return err(fail_at(jsonrec::invalid_length(i, expected), v));
            }
        }
        return out;  // elements past the last key are never read
    }
};

// ---- The records' field tables (innermost first, so each is complete where it is used) ------

ORVO_RECORD_DESC(Adapter,
                 field<&Adapter::name>("name", kRequired),
                 field<&Adapter::kind>("kind"),
                 field<&Adapter::version>("version", kRequired),
                 field<&Adapter::min_orvo_core_version>("min_orvo_core_version", kRequired),
                 field<&Adapter::hostable_types>("hostable_types"),
                 field<&Adapter::shortcut_basename>("shortcut_basename"),
                 field<&Adapter::host_binaries>("host_binaries"))

ORVO_RECORD_DESC(Hook,
                 field<&Hook::fires>("fires", kRequired),
                 field<&Hook::reads>("reads"),
                 field<&Hook::can_inject>("can_inject"))

ORVO_RECORD_DESC(SessionRole,
                 field<&SessionRole::command>("command", kRequired),
                 field<&SessionRole::cwd>("cwd"),
                 field<&SessionRole::recursion_guard_env>("recursion_guard_env"),
                 field<&SessionRole::detach>("detach"),
                 field<&SessionRole::env_remove>("env_remove"),
                 field<&SessionRole::keys>("keys"))

ORVO_RECORD_DESC(Session,
                 field<&Session::commune_dir>("commune_dir"),
                 field<&Session::signoff_dir>("signoff_dir"),
                 field<&Session::self>("self"),
                 field<&Session::resume>("resume"),
                 field<&Session::psyche_init>("psyche_init"),
                 field<&Session::psyche_resume>("psyche_resume"),
                 field<&Session::echo_commune>("echo_commune"),
                 field<&Session::signoff>("signoff"),
                 field<&Session::notif>("notif"))

ORVO_RECORD_DESC(EnvVar,
                 field<&EnvVar::direction>("direction", kRequired),
                 field<&EnvVar::value>("value"),
                 field<&EnvVar::channel>("channel"))

ORVO_RECORD_DESC(History,
                 field<&History::strategy>("strategy", kRequired),
                 field<&History::fetcher>("fetcher"),
                 field<&History::locate_template>("locate_template"),
                 field<&History::normalize_command>("normalize_command"))

ORVO_RECORD_DESC(Digest,
                 field<&Digest::extractor>("extractor", kRequired),
                 field<&Digest::source>("source"),
                 field<&Digest::window_turns>("window_turns"),
                 field<&Digest::arg_truncation>("arg_truncation"),
                 field<&Digest::sprint_collapse>("sprint_collapse"))

ORVO_RECORD_DESC(Inject,
                 field<&Inject::activity>("activity"),
                 field<&Inject::idle>("idle"))

ORVO_RECORD_DESC(IdleTranslationBinary,
                 field<&IdleTranslationBinary::path>("path", kRequired))

ORVO_RECORD_DESC(Identity,
                 field<&Identity::session_id_source>("session_id_source", kRequired),
                 field<&Identity::parent_ancestor_name>("parent_ancestor_name"))

ORVO_RECORD_DESC(Update,
                 field<&Update::avenue>("avenue", kRequired),
                 field<&Update::command>("command"),
                 field<&Update::repo>("repo"),
                 field<&Update::path_regex>("path_regex"),
                 field<&Update::asset>("asset"),
                 field<&Update::signing_key>("signing_key"),
                 field<&Update::self_verifies>("self_verifies"),
                 field<&Update::version_check>("version_check"),
                 field<&Update::uninstall>("uninstall"))

ORVO_RECORD_DESC(Hint,
                 field<&Hint::keywords>("keywords"),
                 field<&Hint::text>("text", kRequired),
                 field<&Hint::regex>("regex"))

ORVO_RECORD_DESC(ShellCapability,
                 field<&ShellCapability::args>("args"),
                 field<&ShellCapability::require_approval>("require_approval"),
                 field<&ShellCapability::class_key>("class_key"))

ORVO_RECORD_DESC(Sensory, field<&Sensory::types>("types"))

ORVO_RECORD_DESC(Drive, field<&Drive::types>("types"))

ORVO_RECORD_DESC(Tunnel,
                 field<&Tunnel::enable>("enable"),
                 field<&Tunnel::protocol>("protocol"))

ORVO_RECORD_DESC(Shell,
                 field<&Shell::spawn>("spawn", kRequired),
                 field<&Shell::ephemeral>("ephemeral"),
                 field<&Shell::broadcast>("broadcast"),
                 field<&Shell::command_receipt>("command_receipt"),
                 field<&Shell::pre_close>("pre_close"),
                 field<&Shell::close_timeout_ms>("close_timeout_ms"),
                 field<&Shell::persistent>("persistent"),
                 field<&Shell::wake_command>("wake_command"),
                 field<&Shell::can_shutdown>("can_shutdown"),
                 field<&Shell::require_approval>("require_approval"),
                 field<&Shell::max_instances_per_owner>("max_instances_per_owner"),
                 field<&Shell::over_cap>("over_cap"),
                 field<&Shell::capabilities>("capabilities"),
                 field<&Shell::sensory>("sensory"),
                 field<&Shell::drive>("drive"),
                 field<&Shell::tunnel>("tunnel"))

ORVO_RECORD_DESC(Manifest,
                 field<&Manifest::adapter>("adapter", kRequired),
                 field<&Manifest::hooks>("hooks"),
                 field<&Manifest::session>("session"),
                 field<&Manifest::env>("env"),
                 field<&Manifest::history>("history"),
                 field<&Manifest::digest>("digest"),
                 field<&Manifest::inject>("inject"),
                 field<&Manifest::message_idle_translation_binary>("message-idle-translation-binary"),
                 field<&Manifest::identity>("identity"),
                 field<&Manifest::update>("update"),
                 field<&Manifest::shell>("shell"),
                 field<&Manifest::profiles>("profiles"),
                 field<&Manifest::strings>("strings"),
                 field<&Manifest::hints>("hints"))

#undef ORVO_RECORD_DESC

// ---- Nesting bound, measured before parsing ---------------------------------------------------

// The parser builds nested tables, and tears them down, one stack frame per level, and so do
// the readers of uninterpreted values: a text nested tens of thousands deep would overflow the
// stack. One flat pass over the text measures how deep every value sits (keys of table
// headers and of dotted keys, inline tables, arrays) and stops at the first level past
// `kMaxNesting`. It follows TOML's lexical rules where they hide or change structure (strings
// and comments hide brackets, a line ends a statement, a float's dot is no key separator), so
// on valid TOML it measures what the parser builds. On other text it may measure differently
// past the first fault, but the parser never builds past that fault.
class NestingScan {
public:
    explicit NestingScan(std::string_view s) : s_(s) {}

    // The offset of the first character that goes too deep, if any.
    std::optional<size_t> run() {
        while (!deep_ && i_ < s_.size()) step();
        return deep_;
    }

private:
    enum class Want { Key, Value, After };
    // An open inline table or array: `table` tells which; `depth` is that of the table itself
    // (its keys add to it) or of the array's elements. A value is measured where it starts, so
    // an empty array is as deep as the array, not as its missing elements.
    struct Open {
        bool table;
        size_t depth;
    };

    std::string_view s_;
    size_t i_ = 0;
    std::optional<size_t> deep_;
    std::vector<Open> open_;  // never more than kMaxNesting entries: deeper stops the scan
    Want want_ = Want::Key;
    size_t header_ = 0;  // depth of the table the last header opened
    size_t value_ = 0;   // depth of the value about to be read

    bool at(size_t k, char ch) const { return k < s_.size() && s_[k] == ch; }

    bool fits(size_t depth) {
        if (depth > kMaxNesting) deep_ = i_;
        return !deep_;
    }

    static bool bare_key_char(char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '_' || ch == '-';
    }
    // Numbers, booleans, date-times, inf and nan.
    static bool bare_value_char(char ch) { return bare_key_char(ch) || ch == '+' || ch == '.' || ch == ':'; }

    void skip_blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }

    // A string of any of the four forms, from its opening quote. An unterminated one ends
    // where the parser refuses it (the line's end, or the text's end for a multi-line one).
    void string() {
        const char q = s_[i_];
        const bool escapes = q == '"';
        if (at(i_ + 1, q) && at(i_ + 2, q)) {
            i_ += 3;
            while (i_ < s_.size()) {
                if (escapes && s_[i_] == '\\') {
                    i_ += 2;
                } else if (s_[i_] == q && at(i_ + 1, q) && at(i_ + 2, q)) {
                    // Up to two quotes of the content may stand right before the closing three.
                    for (int run = 0; run < 5 && at(i_, q); ++run) ++i_;
                    return;
                } else {
                    ++i_;
                }
            }
            i_ = s_.size();
            return;
        }
        ++i_;
        while (i_ < s_.size() && s_[i_] != '\n') {
            if (escapes && s_[i_] == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] != '\n') {
                i_ += 2;
            } else if (s_[i_++] == q) {
                return;
            }
        }
    }

    // A key of one or more parts joined by dots; each part is one level below `base`.
    // Returns whether it read anything.
    bool key(size_t base) {
        size_t depth = base;
        bool any = false;
        for (;;) {
            skip_blanks();
            if (i_ >= s_.size()) return any;
            const char ch = s_[i_];
            if (ch == '"' || ch == '\'') {
                if (!fits(++depth)) return true;
                string();
            } else if (bare_key_char(ch)) {
                if (!fits(++depth)) return true;
                while (i_ < s_.size() && bare_key_char(s_[i_])) ++i_;
            } else {
                return any;
            }
            any = true;
            value_ = depth;
            skip_blanks();
            if (!at(i_, '.')) return true;
            ++i_;
        }
    }

    void close() {
        open_.pop_back();
        want_ = Want::After;
    }

    void step() {
        const char ch = s_[i_];
        if (ch == ' ' || ch == '\t' || ch == '\r') {
            ++i_;
            return;
        }
        if (ch == '#') {
            while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            return;
        }
        if (ch == '\n') {
            ++i_;
            // A line's end ends a statement of the top level; inside an array it is a blank.
            if (open_.empty()) want_ = Want::Key;
            return;
        }
        switch (want_) {
            case Want::Key:
                if (open_.empty() && ch == '[') {
                    // A table header or, with two brackets, an array-of-tables header: a table
                    // inside an array, one level more.
                    ++i_;
                    const bool array = at(i_, '[');
                    if (array) ++i_;
                    key(array ? 1 : 0);
                    header_ = value_;
                    if (deep_) return;
                    skip_blanks();
                    while (at(i_, ']')) ++i_;
                    want_ = Want::After;
                    return;
                }
                if (!open_.empty() && open_.back().table && ch == '}') {
                    close();
                    return;
                }
                value_ = 0;
                if (!key(open_.empty() ? header_ : open_.back().depth)) {
                    ++i_;  // no key here: the parser refuses the text at this character
                    return;
                }
                if (deep_) return;
                skip_blanks();
                if (at(i_, '=')) ++i_;
                want_ = Want::Value;
                return;
            case Want::Value:
                if (ch == ']' && !open_.empty() && !open_.back().table) {
                    ++i_;
                    close();  // an empty array, or a comma before the bracket
                    return;
                }
                if (!fits(value_)) return;
                if (ch == '[') {
                    ++i_;
                    open_.push_back(Open{false, ++value_});
                    return;
                }
                if (ch == '{') {
                    ++i_;
                    open_.push_back(Open{true, value_});
                    want_ = Want::Key;
                    return;
                }
                value_token();
                want_ = Want::After;
                return;
            case Want::After:
                if (ch == ',' && !open_.empty()) {
                    ++i_;
                    if (open_.back().table) {
                        want_ = Want::Key;
                    } else {
                        want_ = Want::Value;
                        value_ = open_.back().depth;
                    }
                    return;
                }
                if (!open_.empty() && ch == (open_.back().table ? '}' : ']')) {
                    ++i_;
                    close();
                    return;
                }
                // The rest of a value (the time after a date's space) or a fault.
                value_token();
                return;
        }
    }

    // A scalar value: a string, or a run of the characters of numbers, booleans and dates.
    void value_token() {
        if (s_[i_] == '"' || s_[i_] == '\'') {
            string();
            return;
        }
        const size_t from = i_;
        while (i_ < s_.size() && bare_value_char(s_[i_])) ++i_;
        if (i_ == from) ++i_;  // a character no value has: the parser refuses the text here
    }
};

// The place of a byte offset: 1-based line and column (in bytes).
std::pair<uint32_t, uint32_t> place_of(std::string_view s, size_t offset) {
    size_t line = 1, start = 0;
    for (size_t k = 0; k < offset && k < s.size(); ++k)
        if (s[k] == '\n') {
            ++line;
            start = k + 1;
        }
    return {static_cast<uint32_t>(line), static_cast<uint32_t>(offset - start + 1)};
}

ParseError to_parse_error(Fail f) {
    ParseError e;
    e.message = std::move(f.message);
    if (f.pos) {
        e.line = static_cast<uint32_t>(f.pos.line);
        e.column = static_cast<uint32_t>(f.pos.column);
    }
    e.keys.assign(f.keys.rbegin(), f.keys.rend());
    return e;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

Status<ManifestError> invalid(std::string message) {
    ManifestError e;
    e.kind = ManifestError::Kind::Validation;
    e.text = std::move(message);
    return err(std::move(e));
}

}  // namespace

std::string_view value_name(AdapterKind v) { return name_of(v); }
std::string_view value_name(EnvDirection v) { return name_of(v); }
std::string_view value_name(HistoryStrategy v) { return name_of(v); }
std::string_view value_name(InjectMethod v) { return name_of(v); }
std::string_view value_name(SessionIdSource v) { return name_of(v); }
std::string_view value_name(UpdateAvenue v) { return name_of(v); }
std::string_view value_name(Broadcast v) { return name_of(v); }
std::string_view value_name(CommandReceipt v) { return name_of(v); }
std::string_view value_name(ShellApproval v) { return name_of(v); }
std::string_view value_name(OverCap v) { return name_of(v); }

std::string_view debug_name(AdapterKind v) { return v == AdapterKind::Harness ? "Harness" : "Shell"; }

std::string ParseError::to_string() const {
    std::string where;
    if (!keys.empty()) {
        std::string path;
        for (const auto& k : keys) {
            if (!path.empty() && !(k.size() > 1 && k.front() == '[')) path += '.';
            path += k;
        }
        where = fmt::format("key `{}`", path);
    }
    if (line && column) {
        if (!where.empty()) where += ", ";
        where += fmt::format("line {}, column {}", *line, *column);
    }
    return where.empty() ? message : fmt::format("{} ({})", message, where);
}

std::string ManifestError::debug() const {
    switch (kind) {
        case Kind::Parse: return "Parse(" + text::debug_quote(parse.to_string()) + ")";
        case Kind::Validation: return "Validation(" + text::debug_quote(text) + ")";
        case Kind::UnknownProfile: return "UnknownProfile(" + text::debug_quote(text) + ")";
    }
    return "ManifestError";
}

Result<Manifest, ManifestError> Manifest::from_toml_str(std::string_view text) {
    if (auto deep = NestingScan(text).run()) {
        ManifestError e;
        e.kind = ManifestError::Kind::Parse;
        e.parse.message = too_deep_message();
        auto [line, column] = place_of(text, *deep);
        e.parse.line = line;
        e.parse.column = column;
        return err(std::move(e));
    }
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& pe) {
        ManifestError e;
        e.kind = ManifestError::Kind::Parse;
        e.parse.message = std::string(pe.description());
        if (pe.source().begin) {
            e.parse.line = static_cast<uint32_t>(pe.source().begin.line);
            e.parse.column = static_cast<uint32_t>(pe.source().begin.column);
        }
        return err(std::move(e));
    }
    Ctx c;
    auto read = Reader<Manifest>::map_form(c, Val{&root, nullptr, root.source().begin});
    if (!read.ok()) {
        ManifestError e;
        e.kind = ManifestError::Kind::Parse;
        e.parse = to_parse_error(std::move(read).error());
        return err(std::move(e));
    }
    Manifest m = std::move(read).value();
    auto valid = m.validate();
    if (!valid.ok()) return err(std::move(valid).error());
    return m;
}

Status<ManifestError> Manifest::validate() const {
    if (blank(adapter.name)) return invalid("adapter.name must not be empty");
    if (blank(adapter.version))
        return invalid(fmt::format("adapter '{}': version must not be empty", adapter.name));
    if (adapter.kind == AdapterKind::Shell && !shell)
        return invalid(fmt::format("shell adapter '{}' is missing its [shell] section", adapter.name));
    if (adapter.kind == AdapterKind::Harness && shell)
        return invalid(fmt::format(
            "harness adapter '{}' must not declare a [shell] section (set kind = \"shell\")",
            adapter.name));

    if (shell) {
        if (shell->tunnel.protocol && !shell->tunnel.enable)
            return invalid(
                "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only "
                "describes an enabled tunnel's opaque wire");
        for (const auto& [name, cap] : shell->capabilities) {
            if (cap.class_key && is_ungated(cap.require_approval))
                return invalid(fmt::format(
                    "[shell.capabilities.{}]: `class_key` needs a gated `require_approval` "
                    "(remembered|always) \u2014 a class key only scopes a grant",
                    name));
        }
    }

    if (history) {
        switch (history->strategy) {
            case HistoryStrategy::Fetcher:
                if (!history->fetcher) return invalid("[history] strategy = \"fetcher\" requires `fetcher`");
                break;
            case HistoryStrategy::LocateNormalize:
                if (!history->locate_template || !history->normalize_command)
                    return invalid(
                        "[history] strategy = \"locate_normalize\" requires both `locate_template` "
                        "and `normalize_command`");
                break;
            case HistoryStrategy::Native: break;
        }
    }

    if (digest) {
        if (blank(digest->extractor)) return invalid("[digest] requires a non-empty `extractor` command");
        if (!digest->source && !(history && history->locate_template))
            return invalid(
                "[digest] needs `source` (own-source) or a [history] `locate_template` to read from "
                "(a log-less adapter pushes via `api digest-entry` and declares no [digest])");
        if (digest->window_turns && *digest->window_turns == 0)
            return invalid("[digest] `window_turns` must be greater than 0");
    }

    if (message_idle_translation_binary && blank(message_idle_translation_binary->path))
        return invalid(
            "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely "
            "for no translation binary)");

    for (const auto& [name, var] : env) {
        if (var.direction == EnvDirection::Inject && !var.value)
            return invalid(fmt::format("[env.{}] direction = \"inject\" requires a `value`", name));
    }

    if (update) {
        switch (update->avenue) {
            case UpdateAvenue::Delegated:
                if (!update->command) return invalid("[update] avenue = \"delegated\" requires `command`");
                break;
            case UpdateAvenue::FilePull:
                if (!update->repo) return invalid("[update] avenue = \"file_pull\" requires `repo`");
                if (!update->signing_key)
                    return invalid(
                        "[update] avenue = \"file_pull\" requires `signing_key` (adapter content "
                        "signing)");
                break;
            case UpdateAvenue::GhRelease:
                if (!update->repo)
                    return invalid(
                        "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose "
                        "GitHub releases ship updates)");
                break;
        }
    }
    return Unit{};
}

}  // namespace manifest
