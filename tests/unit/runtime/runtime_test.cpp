/*
 * Checks command templates in three stages: filling placeholders, splitting text into words, and
 * rendering, which splits first and then fills each word. Tables of cases drive the first three
 * tests; a null pointer in a row selects whether success or failure is expected. The last test
 * pins the exact wording of error texts, which the rendering cases also compare in full.
 */
#include "runtime/runtime.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using runtime::RuntimeError;
using Words = std::vector<std::string>;

TEST(Templates, ExpandFillsPlaceholdersOnce) {
    // The empty key and the value that looks like a placeholder serve the "{}" and "{v}" rows.
    const runtime::Values values{{"id", "x"}, {"session_name", "y"}, {"", "E"}, {"v", "{id}"}};
    struct Case {
        const char* tmpl;
        const char* want;         // nullptr: expected to fail
        const char* missing_key;  // the key the failure names
    } cases[] = {
        {"{id}-{session_name}", "x-y", nullptr},
        {"plain text", "plain text", nullptr},
        {"", "", nullptr},
        {"}{id}", "}x", nullptr},
        {"{}", "E", nullptr},
        {"{v}", "{id}", nullptr},  // a value is not expanded again
        {"{id", nullptr, "id"},
        {"{abcdefghijklmnopqrstuvwxyz", nullptr, "abcdefghijklmnop"},
        {"{\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         nullptr, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
        {"{{id}}", nullptr, "{id"},
        {"a {nope} b", nullptr, "nope"},
    };
    // A key runs from the first open brace to the next closing one, so "{{id}}" looks up "{id".
    // With no closing brace the error names the rest of the text, cut to sixteen characters; the
    // accented row, at two UTF-8 bytes a letter, shows that characters are counted, not bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpl);
        auto r = runtime::expand_template(c.tmpl, values);
        if (c.want) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(r.value(), c.want);
        } else {
            ASSERT_FALSE(r.ok());
            // get_if gives null when the error holds another alternative, so the assertion below
            // must come before the key is read.
            auto* mk = std::get_if<RuntimeError::MissingKey>(&r.error().v);
            ASSERT_NE(mk, nullptr);
            EXPECT_EQ(mk->key, c.missing_key);
            EXPECT_EQ(mk->command, c.tmpl);
        }
    }
    // An empty key is looked up like any other: the same template that gave "E" above fails
    // without an entry for it.
    EXPECT_FALSE(runtime::expand_template("{}", {}).ok());
}

TEST(Templates, SplitHonoursWhiteSpaceAndDoubleQuotes) {
    struct Case {
        const char* tmpl;
        Words want;
    } cases[] = {
        {"a  b", {"a", "b"}},
        {"   ", {}},
        {"", {}},
        {"\"\"", {""}},
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"a\"b c\"d", {"ab cd"}},
        {"a\tb", {"a", "b"}},
        {"a\u3000b\u00a0c", {"a", "b", "c"}},  // Unicode white space, not only ASCII
        {"'a b' c\\ d", {"'a", "b'", "c\\", "d"}},
        {"a \"b  c", {"a", "b  c"}},  // an unclosed quote keeps the rest
        {"x \"\" y", {"x", "", "y"}},
    };
    // Quotes group text without ending a word, so a"b c"d is the single word "ab cd", and an empty
    // pair still yields an empty word. Single quotes and backslashes are ordinary characters.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(runtime::split_command_words(c.tmpl), c.want);
    }
}

TEST(Templates, RenderSplitsBeforeFilling) {
    struct Case {
        const char* tmpl;
        runtime::Values values;
        Words want;
        const char* error;  // display text when rendering fails
    } cases[] = {
        {"cmd /c \"echo EID={id}\"", {{"id", "wall-b"}}, {"cmd", "/c", "echo EID=wall-b"}, nullptr},
        {"echo {id}", {{"id", "x y"}}, {"echo", "x y"}, nullptr},
        {"echo {id}", {{"id", "\"q\" {id}"}}, {"echo", "\"q\" {id}"}, nullptr},
        {"  ", {}, {}, nullptr},
        {"", {}, {}, nullptr},
        {"run {nope}", {}, {}, "no value for substitution key {nope} in command: run {nope}"},
        {"run {a b}", {{"a b", "v"}}, {}, "no value for substitution key {a} in command: run {a b}"},
        {"run \"{a b}\"", {{"a b", "v"}}, {"run", "v"}, nullptr},
    };
    // Because splitting comes first, spaces or quotes inside a value cannot add words. It also
    // cuts an unquoted "{a b}" into "{a" and "b}", so key "a" is reported missing although "a b"
    // has a value; the message still quotes the whole command.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpl);
        auto r = runtime::render_command(c.tmpl, c.values);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), c.error);
        } else {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(r.value(), c.want);
        }
    }
}

TEST(Templates, ErrorDisplayTexts) {
    using namespace std::chrono_literals;
    EXPECT_EQ(RuntimeError{RuntimeError::EmptyCommand{}}.display(),
              "command template produced an empty command");
    EXPECT_EQ(RuntimeError{RuntimeError::NoRole{"resume"}}.display(),
              "manifest declares no [session.resume] role");
    EXPECT_EQ(RuntimeError{RuntimeError::Spawn{"No such file or directory (os error 2)"}}.display(),
              "failed to spawn session: No such file or directory (os error 2)");
    // The extra parentheses are needed: braces do not shield the comma in the initialiser from the
    // macro's argument splitting.
    EXPECT_EQ((RuntimeError{RuntimeError::Timeout{250ms, "fetcher"}}.display()),
              "bounded invocation timed out after 250ms (killed): fetcher");
}

}  // namespace
