// Command templates: texts in which a key between braces stands for a value known only when a
// session is brought up ("{id}"), and the argument vectors made from them. `RuntimeError` is
// also the error of starting and supervising harness programs.
//
// Templates have no escape: every opening brace starts a placeholder that ends at the next
// closing brace; a closing brace outside a placeholder is an ordinary character. A command is
// split into words before its placeholders are filled, so a filled-in value stays inside the
// word its placeholder was in and is never split or scanned again.
//
// All operations are pure and safe from any thread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace runtime {

// Substitution values, looked up by exact key.
using Values = std::map<std::string, std::string, std::less<>>;

struct RuntimeError {
    // A placeholder without a value, or an opening brace never closed (then `key` is the first
    // 16 characters after the brace).
    struct MissingKey {
        std::string key;
        std::string command;  // the template the key was missing in
    };
    struct EmptyCommand {};
    struct NoRole {
        std::string role;
    };
    struct Spawn {
        std::string error;  // the I/O error's own text
    };
    struct Timeout {
        std::chrono::nanoseconds bound{};
        std::string detail;
    };
    std::variant<MissingKey, EmptyCommand, NoRole, Spawn, Timeout> v;

    // "no value for substitution key {KEY} in command: COMMAND",
    // "command template produced an empty command", "manifest declares no [session.ROLE] role",
    // "failed to spawn session: ERROR", "bounded invocation timed out after 5s (killed): DETAIL".
    std::string display() const;
};

// Fills every placeholder of `tmpl` from `values`. Fails with `MissingKey` (command: `tmpl`)
// at the first key without a value or the first opening brace without a closing one.
Result<std::string, RuntimeError> expand_template(std::string_view tmpl, const Values& values);

// Cuts a command template into words: Unicode white space outside double quotes ends a word;
// a double quote toggles quoting and is dropped (`""` is one empty word; an unclosed quote
// keeps the rest in the last word). Single quotes and backslashes are ordinary characters.
std::vector<std::string> split_command_words(std::string_view tmpl);

// Splits `tmpl`, then expands each word. A `MissingKey` names the whole `tmpl` as its command.
// A template without words gives an empty vector, not an error.
Result<std::vector<std::string>, RuntimeError> render_command(std::string_view tmpl,
                                                              const Values& values);

}  // namespace runtime
