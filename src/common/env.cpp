/*
 * Reads and changes the process environment under one mutex, and hands values out as copies. Raw
 * lookups give bytes or none; the checked ones pass that result through as_text, which tells a
 * missing variable from one that is not UTF-8. A Source supplies only the raw lookup, so the live
 * environment and a map of variables get the same checks.
 */
#include "common/env.hpp"

#include <cstdlib>
#include <mutex>

#include <unistd.h>

#include "common/text.hpp"

extern char** environ;

namespace env {

namespace {
// Built on first use, so static initializers in other files can already take it.
std::mutex& env_mutex() {
    static std::mutex m;
    return m;
}

Result<std::string, VarError> as_text(std::optional<std::string> raw) {
    if (!raw) return err(VarError{VarErrorKind::NotPresent, {}});
    if (!text::is_utf8(*raw)) return err(VarError{VarErrorKind::NotUnicode, *raw});
    return std::move(*raw);
}

class ProcessSource : public Source {
public:
    std::optional<std::string> get_raw(std::string_view name) const override {
        // The qualifier matters: a bare get_raw would find this member and recurse without end.
        return env::get_raw(name);
    }
};
}  // namespace

std::string VarError::to_string() const {
    if (kind == VarErrorKind::NotPresent) return "environment variable not found";
    return "environment variable was not valid unicode: " + text::debug_quote(raw);
}

std::string VarError::debug() const {
    if (kind == VarErrorKind::NotPresent) return "NotPresent";
    return "NotUnicode(" + text::debug_quote(raw) + ")";
}

std::optional<std::string> get_raw(std::string_view name) {
    std::string n(name);
    if (n.empty() || n.find('=') != std::string::npos || text::has_nul(n)) return std::nullopt;
    std::lock_guard lock(env_mutex());
    const char* v = std::getenv(n.c_str());
    if (!v) return std::nullopt;
    // Copied while the lock is held, since a later setenv or unsetenv may invalidate the pointer
    // getenv returned.
    return std::string(v);
}

Result<std::string, VarError> get(std::string_view name) { return as_text(get_raw(name)); }

void set(std::string_view name, std::string_view value) {
    std::string n(name), v(value);
    if (n.empty() || n.find('=') != std::string::npos || text::has_nul(n) || text::has_nul(v))
        fatal("env::set: invalid variable name or value");
    std::lock_guard lock(env_mutex());
    ::setenv(n.c_str(), v.c_str(), 1);
}

void unset(std::string_view name) {
    std::string n(name);
    std::lock_guard lock(env_mutex());
    ::unsetenv(n.c_str());
}

std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    std::lock_guard lock(env_mutex());
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        // Splits at the first '=', so "A=b=c" gives "A" the value "b=c"; emplace keeps the first
        // entry if a name occurs twice.
        out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return out;
}

Result<std::string, VarError> Source::get(std::string_view name) const {
    return as_text(get_raw(name));
}

const Source& process() {
    static const ProcessSource source;
    return source;
}

std::optional<std::string> MapSource::get_raw(std::string_view name) const {
    auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
}

}  // namespace env
