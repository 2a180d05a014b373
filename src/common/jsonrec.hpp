// Typed JSON records as data. A record type is described once by a field table (name,
// member, presence rule, write rule) and read and written by one engine, from an object
// (fields by name, unknown keys ignored) or from an array (fields in table order).
//
// Parsing is strict where the wire and the store need it: a byte-order mark is refused,
// nesting deeper than `kMaxDepth` is refused before anything recurses, "-0" stays a float,
// and repeated keys are remembered so a typed record can refuse them ("duplicate field
// `x`") while a free-form value keeps the last one in the first one's position. Its time is
// linear in the text, however many keys an object holds.
//
// Error texts follow the conventions of the records' messages: "missing field `x`",
// "invalid type: string \"a\", expected u64", "invalid value: integer `65536`, expected u16",
// "invalid length 2, expected struct X with 3 elements", "unknown variant `x`, expected one
// of `a`, `b`".
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace jsonrec {

using Json = nlohmann::ordered_json;

inline constexpr size_t kMaxDepth = 128;

// Keys repeated within one object, each with the object it was repeated in. An object is
// named by the address of its entries, which stays the same when the value holding it moves.
using DupKeys = std::set<std::pair<const void*, std::string>>;

// A parsed document and the keys that were repeated in it. Move-only: `dups` names the
// objects of this `value`, not those of a copy.
struct Doc {
    Json value;
    DupKeys dups;

    Doc() = default;
    Doc(Doc&&) = default;
    Doc& operator=(Doc&&) = default;
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;
};

// Parses one JSON text. Errors: "a byte-order mark is not allowed at the start of JSON",
// "recursion limit exceeded: nesting deeper than 128 levels", or the parser's text of a
// syntax error ("parse error at line 1, column 2: syntax error while parsing value - ..."),
// "invalid JSON" when it gave none.
Result<Doc, std::string> parse(std::string_view bytes);

// Compact form (no spaces), keys in their order.
std::string dump(const Json& v);
// The identity files' form: two-space indent.
std::string dump_pretty(const Json& v);

// JSON equality by value: 1 and 1.0 differ, objects are equal whatever their key order.
bool value_equal(const Json& a, const Json& b);

// How a value reads in an error: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string unexpected(const Json& v);

std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(const Json& v, std::string_view expected);
std::string invalid_length(size_t len, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view got, const std::vector<std::string_view>& names);

// The document a value is read from, for the duplicate-key check; none for a free-form
// value, whose repeated keys have already collapsed.
struct Ctx {
    const DupKeys* dups = nullptr;

    // Whether `key` appeared more than once in `object`, an object of that document.
    bool is_dup(const Json& object, std::string_view key) const;
};

using Error = std::string;

// How one type reads and writes; specialised below for the scalar and container types and,
// through `Record`, for every record type. `read` fails with "invalid type: {what it got},
// expected {what}" for a value of another JSON type, and, as each says, "invalid value"
// (an integer out of range), "unknown variant" (an enumeration), or an element's error.
template <class T, class = void>
struct Codec;

// A record type declares `static const jsonrec::Table<T>& table();` through this trait.
template <class T>
struct Record;

enum class Presence {
    Required,  // absent: "missing field" / a short array
    Optional,  // absent from an object: left empty; an array must still hold it
    Default,   // absent anywhere: left at its default
};

enum class Write {
    Always,       // always written (an empty optional as null)
    SkipIfNone,   // an empty optional is left out
    SkipIfEmpty,  // an empty optional, container or string is left out
    Never,        // read only
};

template <class R>
struct Field {
    std::string_view name;
    Presence presence;
    Write write_rule;
    std::function<Status<Error>(R&, const Json&, const Ctx&)> read;  // the member's Codec's errors
    std::function<std::optional<Json>(const R&)> write;  // none: leave the key out
};

template <class R>
struct Table {
    std::string_view struct_name;  // the "X" of "struct X"
    std::vector<Field<R>> fields;
};

// Every record's table is written the same way, with these two macros at global scope:
//
//   ORVO_RECORD(ns::T)                    // beside T in its header, or at the top of the
//                                         // one .cpp that reads T
//   ORVO_RECORD_TABLE(ns::T, "T",         // once, in a .cpp: the "X" of "struct X" in errors,
//       field("a", &R::a),                // then the fields in table order; `R` names the
//       field("b", &R::b, Presence::Default))  // record, jsonrec's names need no prefix
#define ORVO_RECORD(T)                              \
    template <>                                     \
    struct jsonrec::Record<T> {                     \
        static const ::jsonrec::Table<T>& table();  \
    };

#define ORVO_RECORD_TABLE(T, struct_name, ...)                \
    const ::jsonrec::Table<T>& jsonrec::Record<T>::table() {  \
        using R = T;                                          \
        static const Table<R> t{struct_name, {__VA_ARGS__}};  \
        return t;                                             \
    }

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
bool is_empty_value(const T& v) {
    if constexpr (is_optional<T>::value) {
        return !v.has_value();
    } else if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else {
        return false;
    }
}
}  // namespace detail

// A field of member `m`.
template <class R, class T>
Field<R> field(std::string_view name, T R::*m, Presence presence = Presence::Required,
               Write write_rule = Write::Always) {
    Field<R> f;
    f.name = name;
    f.presence = presence;
    f.write_rule = write_rule;
    f.read = [m](R& r, const Json& v, const Ctx& ctx) -> Status<Error> {
        auto got = Codec<T>::read(v, ctx);
        if (!got.ok()) return err(std::move(got).error());
        r.*m = std::move(got).value();
        return Unit{};
    };
    f.write = [m, write_rule](const R& r) -> std::optional<Json> {
        const T& v = r.*m;
        if (write_rule == Write::Never) return std::nullopt;
        if (write_rule == Write::SkipIfEmpty && detail::is_empty_value(v)) return std::nullopt;
        if constexpr (detail::is_optional<T>::value) {
            if (write_rule == Write::SkipIfNone && !v.has_value()) return std::nullopt;
        }
        return Codec<T>::write(v);
    };
    return f;
}

// Reads a record from an object or an array by its table. Errors: "duplicate field `x`",
// "missing field `x`", "invalid length N, expected struct X with M elements" (a short array),
// "invalid length N, expected fewer elements in array", "invalid type: ..., expected struct X",
// and a field's own error.
template <class R>
Result<R, Error> read_record(const Table<R>& t, const Json& v, const Ctx& ctx) {
    R r{};
    if (v.is_object()) {
        std::vector<bool> seen(t.fields.size(), false);
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (size_t i = 0; i < t.fields.size(); ++i) {
                if (t.fields[i].name != it.key()) continue;
                if (ctx.is_dup(v, it.key())) return err(duplicate_field(it.key()));
                seen[i] = true;
                ORVO_TRY(t.fields[i].read(r, it.value(), ctx));
                break;
            }
        }
        for (size_t i = 0; i < t.fields.size(); ++i)
            if (!seen[i] && t.fields[i].presence == Presence::Required)
                return err(missing_field(t.fields[i].name));
        return r;
    }
    if (v.is_array()) {
        std::string expect = "struct " + std::string(t.struct_name) + " with " +
                             std::to_string(t.fields.size()) +
                             (t.fields.size() == 1 ? " element" : " elements");
        for (size_t i = 0; i < t.fields.size(); ++i) {
            if (i >= v.size()) {
                if (t.fields[i].presence == Presence::Default) continue;
                return err(invalid_length(i, expect));
            }
            ORVO_TRY(t.fields[i].read(r, v[i], ctx));
        }
        if (v.size() > t.fields.size()) return err(invalid_length(v.size(), "fewer elements in array"));
        return r;
    }
    return err(invalid_type(v, "struct " + std::string(t.struct_name)));
}

template <class R>
Json write_record(const Table<R>& t, const R& r) {
    Json out = Json::object();
    for (const auto& f : t.fields) {
        auto v = f.write(r);
        if (v) out[std::string(f.name)] = std::move(*v);
    }
    return out;
}

// Reads a value of type T from a free-form value (duplicate keys already collapsed). Errors:
// those of T's Codec below ("invalid type: ...", "invalid value: ...", "unknown variant ...",
// and read_record's for a record).
template <class T>
Result<T, Error> from_json(const Json& v) {
    return Codec<T>::read(v, Ctx{});
}

// Reads a value of type T from a whole document, refusing repeated keys of its records:
// from_json's errors and "duplicate field `x`".
template <class T>
Result<T, Error> from_doc(const Doc& d) {
    Ctx ctx;
    ctx.dups = &d.dups;
    return Codec<T>::read(d.value, ctx);
}

// Parses and reads in one step: parse's errors, then from_doc's.
template <class T>
Result<T, Error> from_text(std::string_view bytes) {
    auto d = parse(bytes);
    if (!d.ok()) return err(std::move(d).error());
    return from_doc<T>(d.value());
}

template <class T>
Json to_json(const T& v) {
    return Codec<T>::write(v);
}

// ---- codecs ----

template <class T>
struct Codec<T, std::enable_if_t<std::is_same_v<T, bool>>> {
    static Result<T, Error> read(const Json& v, const Ctx&) {
        if (!v.is_boolean()) return err(invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
    static Json write(const T& v) { return v; }
};

template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, int32_t>) return "i32";
    else return "i64";
}

// Integers keep their exact range: no truncation, no floats, no negative unsigned values.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static Result<T, Error> read(const Json& v, const Ctx&) {
        if (v.is_number_unsigned()) {
            uint64_t u = v.get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                return err(invalid_value(v, int_name<T>()));
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            int64_t i = v.get<int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (i < 0) return err(invalid_value(v, int_name<T>()));
                if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                    return err(invalid_value(v, int_name<T>()));
            } else {
                if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                    i > static_cast<int64_t>(std::numeric_limits<T>::max()))
                    return err(invalid_value(v, int_name<T>()));
            }
            return static_cast<T>(i);
        }
        return err(invalid_type(v, int_name<T>()));
    }
    static Json write(const T& v) { return v; }
};

template <>
struct Codec<double> {
    static Result<double, Error> read(const Json& v, const Ctx&) {
        if (!v.is_number()) return err(invalid_type(v, "f64"));
        return v.get<double>();
    }
    static Json write(const double& v) { return v; }
};

template <>
struct Codec<std::string> {
    static Result<std::string, Error> read(const Json& v, const Ctx&) {
        if (!v.is_string()) return err(invalid_type(v, "a string"));
        return v.get<std::string>();
    }
    static Json write(const std::string& v) { return v; }
};

// A free-form value: anything, kept as it is.
template <>
struct Codec<Json> {
    static Result<Json, Error> read(const Json& v, const Ctx&) { return v; }
    static Json write(const Json& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
    static Result<std::optional<T>, Error> read(const Json& v, const Ctx& ctx) {
        if (v.is_null()) return std::optional<T>{};
        auto r = Codec<T>::read(v, ctx);
        if (!r.ok()) return err(std::move(r).error());
        return std::optional<T>(std::move(r).value());
    }
    static Json write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Json(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
    static Result<std::vector<T>, Error> read(const Json& v, const Ctx& ctx) {
        if (!v.is_array()) return err(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            auto r = Codec<T>::read(v[i], ctx);
            if (!r.ok()) return err(std::move(r).error());
            out.push_back(std::move(r).value());
        }
        return out;
    }
    static Json write(const std::vector<T>& v) {
        Json out = Json::array();
        for (const auto& e : v) out.push_back(Codec<T>::write(e));
        return out;
    }
};

// A map keyed by text keeps document order: a vector of pairs (the last of a repeated key
// wins in the first one's place, as in any free-form object).
template <class T>
struct OrderedMap {
    std::vector<std::pair<std::string, T>> entries;

    bool empty() const { return entries.empty(); }
    size_t size() const { return entries.size(); }
    const T* find(std::string_view k) const {
        for (const auto& [key, v] : entries)
            if (key == k) return &v;
        return nullptr;
    }
    void set(std::string k, T v) {
        for (auto& [key, old] : entries)
            if (key == k) {
                old = std::move(v);
                return;
            }
        entries.emplace_back(std::move(k), std::move(v));
    }
    bool operator==(const OrderedMap&) const = default;
};

template <class T>
struct Codec<OrderedMap<T>> {
    static Result<OrderedMap<T>, Error> read(const Json& v, const Ctx& ctx) {
        if (!v.is_object()) return err(invalid_type(v, "a map"));
        OrderedMap<T> out;
        out.entries.reserve(v.size());
        // The keys of a JSON object are already unique: append without looking them up.
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto r = Codec<T>::read(it.value(), ctx);
            if (!r.ok()) return err(std::move(r).error());
            out.entries.emplace_back(it.key(), std::move(r).value());
        }
        return out;
    }
    static Json write(const OrderedMap<T>& m) {
        Json out = Json::object();
        for (const auto& [k, v] : m.entries) out[k] = Codec<T>::write(v);
        return out;
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static Result<std::map<std::string, T>, Error> read(const Json& v, const Ctx& ctx) {
        if (!v.is_object()) return err(invalid_type(v, "a map"));
        std::map<std::string, T> out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto r = Codec<T>::read(it.value(), ctx);
            if (!r.ok()) return err(std::move(r).error());
            out[it.key()] = std::move(r).value();
        }
        return out;
    }
    static Json write(const std::map<std::string, T>& m) {
        Json out = Json::object();
        for (const auto& [k, v] : m) out[k] = Codec<T>::write(v);
        return out;
    }
};

// Records: any type with a `Record<T>::table()`.
template <class T>
struct Codec<T, std::void_t<decltype(Record<T>::table())>> {
    static Result<T, Error> read(const Json& v, const Ctx& ctx) {
        return read_record(Record<T>::table(), v, ctx);
    }
    static Json write(const T& v) { return write_record(Record<T>::table(), v); }
};

// Unit enumerations written as their variant names.
template <class E>
struct EnumNames;  // specialise: static const std::vector<std::pair<E, std::string_view>>& names();

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>, std::void_t<decltype(EnumNames<E>::names())>>> {
    static Result<E, Error> read(const Json& v, const Ctx&) {
        if (!v.is_string()) return err(invalid_type(v, "variant identifier"));
        const auto& s = v.get_ref<const std::string&>();
        std::vector<std::string_view> all;
        for (const auto& [e, name] : EnumNames<E>::names()) {
            if (name == s) return e;
            all.push_back(name);
        }
        return err(unknown_variant(s, all));
    }
    static Json write(const E& e) { return std::string(name_of(e)); }
    static std::string_view name_of(E e) {
        for (const auto& [x, name] : EnumNames<E>::names())
            if (x == e) return name;
        fatal("enum value without a name");
    }
};

template <class E>
std::string_view enum_name(E e) {
    return Codec<E>::name_of(e);
}

}  // namespace jsonrec
