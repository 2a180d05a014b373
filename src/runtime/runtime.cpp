/*
 * Turns command templates into argument vectors and words the errors of doing so. `render_command`
 * first cuts the template with `split_command_words`, then passes each word through
 * `expand_template`, and stops at the first word that fails. That order keeps spaces and quotes in
 * a filled-in value from changing the number of arguments. Nothing is shared between calls.
 */
#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace runtime {

namespace {

// Merges several lambdas into one visitor by inheriting every call operator, so `std::visit` picks
// by alternative; an alternative that no lambda accepts does not compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The byte length of the first `n` characters of `s`. A character starts at every byte that
// is not a UTF-8 continuation byte, so ill-formed input still counts each stray byte once.
size_t prefix_of_chars(std::string_view s, size_t n) {
    size_t i = 0;
    size_t seen = 0;
    while (i < s.size()) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Stops only where the next character starts, so the continuation bytes of the n-th
            // are kept: for "é{" and n = 1 the result is 2, not 1.
            if (seen == n) break;
            ++seen;
        }
        ++i;
    }
    return i;
}

}  // namespace

std::string RuntimeError::display() const {
    return std::visit(
        Overload{
            [](const MissingKey& e) {
                return fmt::format("no value for substitution key {{{}}} in command: {}", e.key,
                                   e.command);
            },
            [](const EmptyCommand&) {
                return std::string("command template produced an empty command");
            },
            [](const NoRole& e) { return fmt::format("manifest declares no [session.{}] role", e.role); },
            [](const Spawn& e) { return fmt::format("failed to spawn session: {}", e.error); },
            [](const Timeout& e) {
                return fmt::format("bounded invocation timed out after {} (killed): {}",
                                   text::debug_duration(e.bound), e.detail);
            },
        },
        v);
}

Result<std::string, RuntimeError> expand_template(std::string_view tmpl, const Values& values) {
    std::string out;
    out.reserve(tmpl.size());
    std::string_view rest = tmpl;
    for (;;) {
        size_t open = rest.find('{');
        if (open == std::string_view::npos) {
            out.append(rest);
            return out;
        }
        out.append(rest.substr(0, open));
        std::string_view tail = rest.substr(open + 1);
        size_t close = tail.find('}');
        if (close == std::string_view::npos) {
            // Counted in characters, so the cut never splits a multi-byte one in well-formed text.
            std::string key(tail.substr(0, prefix_of_chars(tail, 16)));
            return err(RuntimeError{RuntimeError::MissingKey{std::move(key), std::string(tmpl)}});
        }
        // The key runs to the first closing brace, whatever lies between: "{a{b}" looks up "a{b",
        // and "{}" looks up the empty key.
        std::string_view key = tail.substr(0, close);
        auto it = values.find(key);
        if (it == values.end()) {
            return err(RuntimeError{RuntimeError::MissingKey{std::string(key), std::string(tmpl)}});
        }
        // The value goes in as it is: braces inside it are not placeholders.
        out.append(it->second);
        rest = tail.substr(close + 1);
    }
}

std::vector<std::string> split_command_words(std::string_view tmpl) {
    std::vector<std::string> words;
    std::string current;
    bool quoting = false;
    // Kept apart from `current` being empty: a quote pair alone starts a word without adding a
    // byte, which is how `""` becomes an empty argument.
    bool started = false;
    const bool utf8 = text::is_utf8(tmpl);
    size_t i = 0;
    while (i < tmpl.size()) {
        size_t start = i;
        char32_t c;
        if (utf8) {
            c = text::decode_utf8(tmpl, i);
        } else {
            // Ill-formed text: bytes stand for themselves; only ASCII can be white space.
            c = static_cast<unsigned char>(tmpl[i]);
            // Bytes such as 0x85 and 0xA0 would, as code points, be Unicode white space and split
            // a word.
            if (c >= 0x80) c = 0xFFFD;
            ++i;
        }
        if (c == U'"') {
            quoting = !quoting;
            started = true;
        } else if (!quoting && text::is_unicode_space(c)) {
            if (started) {
                words.push_back(std::move(current));
                current.clear();
                started = false;
            }
        } else {
            current.append(tmpl.substr(start, i - start));
            started = true;
        }
    }
    if (started) words.push_back(std::move(current));
    return words;
}

Result<std::vector<std::string>, RuntimeError> render_command(std::string_view tmpl,
                                                              const Values& values) {
    std::vector<std::string> argv;
    // Quotes matter for keys too: an unquoted "{a b}" is cut into "{a" and "b}", and the first
    // fails as an unclosed brace with key "a".
    for (auto& word : split_command_words(tmpl)) {
        auto r = expand_template(word, values);
        if (!r.ok()) {
            RuntimeError e = std::move(r).error();
            // `expand_template` saw only one word and named that as the command; the message
            // should show the whole template.
            if (auto* mk = std::get_if<RuntimeError::MissingKey>(&e.v)) mk->command = std::string(tmpl);
            return err(std::move(e));
        }
        argv.push_back(std::move(r).value());
    }
    return argv;
}

}  // namespace runtime
