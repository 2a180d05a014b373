/*
 * Checks how prepare_harness_spawn turns a loaded manifest, an endpoint id, an adapter name and a
 * session id into an argument list, an environment and an optional translation binary, or into an
 * error text. Each test appends TOML to the shared adapter table, loads it through the helper and
 * compares the result with literal values. The calls pass the same three names, so "wall-b",
 * "mock" and "sid-1" in an expectation show which input filled a placeholder.
 */
#include "runtime/harnesshost.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using harnesshost::prepare_harness_spawn;
using manifest::Manifest;

// A failed load is recorded without stopping the test, because gtest's ASSERT macros cannot be
// used in a function that returns a value. The caller then goes on with a default Manifest, so
// later failures in the same test may only follow from this one.
Manifest load(const std::string& doc) {
    auto r = Manifest::from_toml_str(doc);
    if (!r.ok()) {
        ADD_FAILURE() << r.error().debug();
        return {};
    }
    return std::move(r).value();
}

// The text ends inside [adapter]: what is appended must open with its own table header, or its
// keys become adapter keys.
const std::string kAdapter =
    "[adapter]\nname = \"mock\"\nkind = \"harness\"\nversion = \"1\"\nmin_orvo_core_version = \"0\"\n\n";

// The manifest the end-to-end suite brings its harness session up with, in its POSIX form.
TEST(HarnessSpawn, EndToEndManifestGivesItsCommandAndEndpointId) {
    Manifest m = load(kAdapter +
                      "[session.self]\n"
                      "command = 'sh -c \"echo EID=$ORVO_ENDPOINT_ID; exec grep --line-buffered .\"'\n"
                      "\n"
                      "[env.ORVO_ENDPOINT_ID]\n"
                      "direction = \"inject\"\n"
                      "value = \"{id}\"\n");
    auto r = prepare_harness_spawn("wall-b", "mock", "sid-1", m, false);
    ASSERT_TRUE(r.ok()) << r.error();
    // The double quotes group the script into one word and are dropped. $ORVO_ENDPOINT_ID must
    // stay unexpanded here, since it is for sh to read from the environment checked next.
    EXPECT_EQ(r->argv, (std::vector<std::string>{
                           "sh", "-c", "echo EID=$ORVO_ENDPOINT_ID; exec grep --line-buffered ."}));
    EXPECT_EQ(r->env, (std::map<std::string, std::string>{{"ORVO_ENDPOINT_ID", "wall-b"}}));
    EXPECT_FALSE(r->translation_binary);
}

TEST(HarnessSpawn, RolesValuesAndFailures) {
    // The two roles use different placeholders, so the argument list alone tells which role was
    // chosen: "self wall-b" or "resume sid-1".
    const std::string self = "[session.self]\ncommand = 'self {id}'\n";
    const std::string resume = "[session.resume]\ncommand = 'resume {session_id}'\n";
    struct Case {
        const char* name;
        std::string doc;
        bool resume;
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
        // Null means the spawn must succeed and argv and env are compared in full; otherwise those
        // two columns are not looked at.
        const char* error;
    } cases[] = {
        {"shell_adapter_refused_first",
         "[adapter]\nname='other'\nkind='shell'\nversion='1'\nmin_orvo_core_version='0'\n"
         "[shell]\nspawn='s'\n[session.self]\ncommand='x'\n",
         false, {}, {},
         "adapter 'mock' is kind=Shell, not a harness \u2014 `orvo endpoint run` brings up harness "
         "endpoints"},
        {"resume_prefers_resume_role", kAdapter + self + resume, true, {"resume", "sid-1"}, {}, nullptr},
        {"resume_falls_back_to_self", kAdapter + self, true, {"self", "wall-b"}, {}, nullptr},
        {"resume_without_any_role", kAdapter, true, {}, {},
         "adapter 'mock' declares no [session.self] \u2014 nothing to bring up"},
        {"only_resume_without_flag", kAdapter + resume, false, {}, {},
         "adapter 'mock' declares no [session.self] \u2014 nothing to bring up"},
        {"session_name_is_the_id", kAdapter + "[session.self]\ncommand='run {session_name} {adapter_name}'\n",
         false, {"run", "wall-b", "mock"}, {}, nullptr},
        {"blank_command", kAdapter + "[session.self]\ncommand='   '\n", false, {}, {},
         "empty session command"},
        {"two_quotes_are_one_empty_word", kAdapter + "[session.self]\ncommand='\"\"'\n", false, {""}, {},
         nullptr},
        {"unknown_key_in_command", kAdapter + "[session.self]\ncommand='run {adapter}'\n", false, {}, {},
         "no value for substitution key {adapter} in command: run {adapter}"},
        {"env_in_name_order_inject_only",
         kAdapter + self +
             "[env.B]\ndirection='inject'\nvalue='{session_id}'\n[env.A]\ndirection='inject'\nvalue='x'\n"
             "[env.C]\ndirection='read'\nvalue='{nope}'\n[env.D]\ndirection='read'\n",
         false, {"self", "wall-b"}, {{"A", "x"}, {"B", "sid-1"}}, nullptr},
        {"env_value_missing_key",
         kAdapter + self + "[env.A]\ndirection='inject'\nvalue='pre-{missing}'\n", false, {}, {},
         "no value for substitution key {missing} in command: pre-{missing}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Manifest m = load(c.doc);
        auto r = prepare_harness_spawn("wall-b", "mock", "sid-1", m, c.resume);
        if (c.error) {
            // An ASSERT leaves the whole test, so a row that fails here also keeps the rows after
            // it from running.
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->argv, c.argv);
            EXPECT_EQ(r->env, c.env);
        }
    }
}

TEST(HarnessSpawn, TranslationBinaryIsTakenAsWritten) {
    Manifest m = load(kAdapter + "[session.self]\ncommand='run'\n"
                                 "[message-idle-translation-binary]\npath = 'tr-{id}.exe'\n");
    auto r = prepare_harness_spawn("wall-b", "mock", "sid-1", m, false);
    ASSERT_TRUE(r.ok()) << r.error();
    // {id} is a key that commands and env values do have filled in, so finding it untouched shows
    // that this path gets no substitution.
    EXPECT_EQ(r->translation_binary, "tr-{id}.exe");
}

}  // namespace
