// The process environment, read and changed only here: getenv and setenv are not
// thread-safe, so every access takes one process-wide mutex.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace env {

enum class VarErrorKind { NotPresent, NotUnicode };

struct VarError {
    VarErrorKind kind;
    std::string raw;  // the value that is not valid UTF-8 (NotUnicode only)

    // "environment variable not found" / "environment variable was not valid unicode: {:?}"
    std::string to_string() const;
    // "NotPresent" / "NotUnicode(\"…\")"
    std::string debug() const;
};

// The raw value, or none when unset.
std::optional<std::string> get_raw(std::string_view name);

// The value as text. Errors: VarErrorKind::NotPresent, VarErrorKind::NotUnicode (with the
// raw value).
Result<std::string, VarError> get(std::string_view name);

void set(std::string_view name, std::string_view value);
void unset(std::string_view name);

// A copy of the whole environment, name to value, in name order.
std::map<std::string, std::string> snapshot();

// A source of variables: the process environment by default, a fixed map in tests.
class Source {
public:
    virtual ~Source() = default;
    virtual std::optional<std::string> get_raw(std::string_view name) const = 0;
    // As env::get, from this source: the same two errors.
    Result<std::string, VarError> get(std::string_view name) const;
};

// The process environment as a Source.
const Source& process();

class MapSource : public Source {
public:
    explicit MapSource(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
    std::optional<std::string> get_raw(std::string_view name) const override;

private:
    std::map<std::string, std::string> vars_;
};

}  // namespace env
