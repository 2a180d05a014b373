#include "common/jsonrec.hpp"

#include <sodium.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "common/text.hpp"

namespace jsonrec {

namespace {

using Object = Json::object_t;

const std::string& key_at(const Object& entries, size_t pos) {
    return (entries.begin() + static_cast<std::ptrdiff_t>(pos))->first;
}

// Appends a member without searching for its key. The object's own growth would copy every
// member, subtrees and all (its keys are const, so its elements cannot be moved); growing it
// here copies only the keys and moves the values.
Json& append(Object& entries, std::string&& key) {
    if (entries.size() == entries.capacity()) {
        Object larger;
        larger.reserve(entries.empty() ? 4 : entries.size() * 2);
        for (auto& [k, v] : entries) larger.emplace_back(k, std::move(v));
        entries.swap(larger);  // the object keeps its address, which names it in `Doc::dups`
    }
    entries.emplace_back(std::move(key), nullptr);
    return entries.back().second;
}

// A 32-bit hash of key texts under a key drawn once per process, so that nobody who sends a
// document can choose keys that collide in the index below.
uint32_t key_hash(std::string_view key) {
    static const auto secret = [] {
        if (sodium_init() < 0) fatal("libsodium could not be initialised");
        std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
        crypto_shorthash_keygen(k.data());
        return k;
    }();
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(key.data()), key.size(), secret.data());
    uint32_t h;
    std::memcpy(&h, out, sizeof h);
    return h;
}

// Positions of an object's keys, for objects too large to scan: open addressing, at most
// half full. A slot holds a position + 1 (0 marks a free slot) and its key's hash, so a probe
// rarely reads a key that differs and growing never hashes again.
class KeyIndex {
public:
    // 32-bit hashes address at most 2^32 slots, twice the keys; no parsed tree that large
    // fits in memory anyway.
    static constexpr size_t kMaxKeys = size_t{1} << 31;

    bool empty() const { return slots_.empty(); }

    // The position of `key` among `entries` when it is there; otherwise records that it
    // will be at `next` (the position the caller appends it at, below kMaxKeys) and gives none.
    std::optional<size_t> find_or_add(const Object& entries, std::string_view key, size_t next) {
        if (slots_.empty()) {
            // The object has just outgrown a scan: index the keys it has.
            used_ = next;
            resize(64);
            for (size_t pos = 0; pos < next; ++pos)
                put(Slot{static_cast<uint32_t>(pos + 1), key_hash(key_at(entries, pos))});
        }
        if ((used_ + 1) * 2 > slots_.size()) {
            std::vector<Slot> old = std::move(slots_);
            resize(old.size() * 2);
            for (const Slot& s : old)
                if (s.pos != 0) put(s);
        }
        const uint32_t h = key_hash(key);
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.pos == 0) break;
            if (s.hash == h && key_at(entries, s.pos - 1) == key) return s.pos - 1;
        }
        put(Slot{static_cast<uint32_t>(next + 1), h});
        ++used_;
        return std::nullopt;
    }

private:
    struct Slot {
        uint32_t pos = 0;
        uint32_t hash = 0;
    };

    void resize(size_t size) {
        while (size < (used_ + 1) * 2) size *= 2;
        slots_.assign(size, Slot{});
        mask_ = size - 1;
    }

    void put(Slot s) {
        size_t i = s.hash & mask_;
        while (slots_[i].pos != 0) i = (i + 1) & mask_;
        slots_[i] = s;
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t used_ = 0;
};

// Objects up to this size are scanned for a repeated key; larger ones use a KeyIndex.
constexpr size_t kScanUpTo = 16;

// Builds the tree iteratively (the parser itself does not recurse), counting depth and
// remembering repeated keys. Each key costs one lookup in its own object: a scan of a small
// object, a hash probe in a large one; a new key is appended without a further search.
class Builder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    Doc doc;
    std::string error;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) {
        // The parser reports only negative numbers as signed integers, so 0 here is "-0",
        // which is a floating point value, not an integer.
        if (v == 0) return put(Json(-0.0));
        return put(Json(v));
    }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t&) {
        error = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(string_t& k) {
        Frame& f = stack_.back();
        Object& entries = *f.object;
        std::optional<size_t> at;
        if (f.index.empty() && entries.size() <= kScanUpTo) {
            for (size_t i = 0; i < entries.size(); ++i)
                if (key_at(entries, i) == k) {
                    at = i;
                    break;
                }
        } else {
            if (entries.size() >= KeyIndex::kMaxKeys) {
                error = "object with too many keys";
                return false;
            }
            at = f.index.find_or_add(entries, k, entries.size());
        }
        if (at) {
            // A repeated key: its value goes where the first one was, and a typed record
            // reading this object will refuse it.
            doc.dups.emplace(&entries, k);
            f.slot = &(entries.begin() + static_cast<std::ptrdiff_t>(*at))->second;
        } else {
            f.slot = &append(entries, std::move(k));
        }
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (!what.empty() && what[0] == '[') {
            size_t close_at = what.find("] ");
            if (close_at != std::string::npos) what = what.substr(close_at + 2);
        }
        if (error.empty()) error = what;
        return false;
    }

private:
    struct Frame {
        Json* node = nullptr;
        Object* object = nullptr;  // the node's entries when it is an object
        Json* slot = nullptr;      // where the value of the object's last key goes
        KeyIndex index;            // unused until the object outgrows a scan
    };

    Json* place(Json v) {
        if (stack_.empty()) {
            doc.value = std::move(v);
            return &doc.value;
        }
        Frame& f = stack_.back();
        if (f.object == nullptr) {
            f.node->push_back(std::move(v));
            return &f.node->back();
        }
        Json& slot = *f.slot;
        if (slot.is_structured()) forget(slot);
        slot = std::move(v);
        return &slot;
    }

    // A value that a repeated key replaces takes its objects away: their repeated keys must
    // not be found under an address that a later object may reuse.
    void forget(const Json& v) {
        if (doc.dups.empty()) return;
        if (v.is_object()) {
            const Object* entries = v.get_ptr<const Object*>();
            auto it = doc.dups.lower_bound({entries, std::string()});
            while (it != doc.dups.end() && it->first == entries) it = doc.dups.erase(it);
            for (const auto& [k, child] : *entries) forget(child);
        } else if (v.is_array()) {
            for (const auto& child : v) forget(child);
        }
    }

    bool put(Json v) {
        place(std::move(v));
        return true;
    }

    bool open(Json v) {
        if (stack_.size() >= kMaxDepth) {
            error = fmt::format("recursion limit exceeded: nesting deeper than {} levels", kMaxDepth);
            return false;
        }
        Json* node = place(std::move(v));
        Frame& f = stack_.emplace_back();
        f.node = node;
        if (node->is_object()) f.object = node->get_ptr<Object*>();
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<Frame> stack_;
};

std::string float_text(double d) {
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".eEin") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

Result<Doc, std::string> parse(std::string_view bytes) {
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
        static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
        return err(std::string("a byte-order mark is not allowed at the start of JSON"));
    Builder b;
    bool ok = Json::sax_parse(bytes.begin(), bytes.end(), &b, nlohmann::detail::input_format_t::json,
                              true, false);
    if (!ok) {
        if (b.error.empty()) b.error = "invalid JSON";
        return err(std::move(b.error));
    }
    return std::move(b.doc);
}

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

bool value_equal(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        bool af = a.is_number_float(), bf = b.is_number_float();
        if (af != bf) return false;
        if (af) return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
        if (a.is_number_integer() && b.is_number_integer() && !a.is_number_unsigned() && !b.is_number_unsigned())
            return a.get<int64_t>() == b.get<int64_t>();
        // One signed (negative) and one unsigned: never equal.
        return false;
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !value_equal(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!value_equal(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

std::string unexpected(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
        case Json::value_t::string: return "string " + text::debug_quote(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}
std::string invalid_value(const Json& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", unexpected(v), expected);
}
std::string invalid_length(size_t len, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", len, expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_variant(std::string_view got, const std::vector<std::string_view>& names) {
    std::string out = fmt::format("unknown variant `{}`, ", text::lossy_utf8(got));
    if (names.empty()) return out + "there are no variants";
    if (names.size() == 1) return out + fmt::format("expected `{}`", names[0]);
    if (names.size() == 2) return out + fmt::format("expected `{}` or `{}`", names[0], names[1]);
    out += "expected one of ";
    for (size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return out;
}

bool Ctx::is_dup(const Json& object, std::string_view key) const {
    if (!dups || dups->empty() || !object.is_object()) return false;
    return dups->count({object.get_ptr<const Object*>(), std::string(key)}) != 0;
}

}  // namespace jsonrec
