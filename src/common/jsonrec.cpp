#include "common/jsonrec.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace jsonrec {

namespace {

std::string pointer_escape(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out.push_back(c);
    }
    return out;
}

// Builds the tree iteratively (the parser itself does not recurse), counting depth and
// remembering repeated keys.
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
        if (f.node->contains(k)) doc.dups.insert(path() + "/" + pointer_escape(k));
        f.key = k;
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
        Json* node;
        std::string key;
    };

    std::string path() const {
        std::string p;
        for (size_t i = 0; i < stack_.size(); ++i) {
            if (i == 0) continue;
            const Frame& parent = stack_[i - 1];
            if (parent.node->is_object()) p += "/" + pointer_escape(parent.key);
            else p += "/" + std::to_string(parent.node->size() - 1);
        }
        return p;
    }

    Json* place(Json v) {
        if (stack_.empty()) {
            doc.value = std::move(v);
            return &doc.value;
        }
        Frame& f = stack_.back();
        if (f.node->is_array()) {
            f.node->push_back(std::move(v));
            return &f.node->back();
        }
        Json& slot = (*f.node)[f.key];
        slot = std::move(v);
        return &slot;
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
        stack_.push_back(Frame{node, {}});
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

bool Ctx::is_dup(std::string_view key) const {
    return dups && !dups->empty() && dups->count(path + "/" + pointer_escape(key)) != 0;
}

Ctx Ctx::child(std::string_view key) const {
    Ctx c;
    c.dups = dups;
    if (dups && !dups->empty()) c.path = path + "/" + pointer_escape(key);
    return c;
}

Ctx Ctx::child(size_t index) const {
    Ctx c;
    c.dups = dups;
    if (dups && !dups->empty()) c.path = path + "/" + std::to_string(index);
    return c;
}

}  // namespace jsonrec
