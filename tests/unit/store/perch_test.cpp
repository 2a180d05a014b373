/*
 * Checks how the data home is chosen from environment variables, which paths hang below it, where
 * a session's folder goes by its name, and how a host label is picked. Variables come in through
 * env::MapSource, so each case states its whole environment. Paths are compared as values, and the
 * tests create none of these folders. Most cases are table rows, with the row's text as the trace
 * on failure.
 */
#include <gtest/gtest.h>

#include "common/env.hpp"
#include "store/perch.hpp"
#include "support/store_support.hpp"

namespace {

using perch::Path;

struct HomeRow {
    const char* what;
    std::map<std::string, std::string> vars;
    const char* home;   // empty: no data home
    const char* error;  // the text when there is none
};

TEST(DataHome, ResolvesFromTheEnvironmentInOrder) {
    // ORVO_HOME is taken as it stands, even relative or blank, while the fallbacks get a suffix:
    // /x becomes /x/orvo-core and /h becomes /h/.local/share/orvo-core. An empty, relative or
    // non-UTF-8 XDG_DATA_HOME passes the choice on to HOME. HOME is the last resort, so bad bytes
    // there are an error, shown with U+FFFD in their place, yet an empty HOME is accepted.
    const HomeRow rows[] = {
        {"ORVO_HOME wins", {{"ORVO_HOME", "/o"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/o", ""},
        {"ORVO_HOME of spaces is kept untrimmed", {{"ORVO_HOME", "  "}, {"HOME", "/h"}}, "  ", ""},
        {"relative ORVO_HOME stays relative", {{"ORVO_HOME", "rel/d"}}, "rel/d", ""},
        {"empty ORVO_HOME falls back", {{"ORVO_HOME", ""}, {"XDG_DATA_HOME", "/x"}}, "/x/orvo-core", ""},
        {"ORVO_HOME not UTF-8 falls back", {{"ORVO_HOME", "\xff"}, {"HOME", "/h"}},
         "/h/.local/share/orvo-core", ""},
        {"XDG_DATA_HOME", {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/orvo-core", ""},
        {"XDG_DATA_HOME with a trailing slash", {{"XDG_DATA_HOME", "/x/"}}, "/x/orvo-core", ""},
        {"empty XDG_DATA_HOME", {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/orvo-core", ""},
        {"relative XDG_DATA_HOME is ignored", {{"XDG_DATA_HOME", "x"}, {"HOME", "/h"}},
         "/h/.local/share/orvo-core", ""},
        {"XDG_DATA_HOME not UTF-8", {{"XDG_DATA_HOME", "/\xfe"}, {"HOME", "/h"}},
         "/h/.local/share/orvo-core", ""},
        {"empty HOME gives a relative path", {{"HOME", ""}}, ".local/share/orvo-core", ""},
        {"nothing set", {}, "", "XDG_DATA_HOME or HOME must be set: NotPresent"},
        {"HOME not UTF-8", {{"HOME", "/h\xff"}}, "", "XDG_DATA_HOME or HOME must be set: NotUnicode(\"/h\xEF\xBF\xBD\")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        env::MapSource src(row.vars);
        auto home = perch::try_data_home(src);
        // An empty home marks a row that expects an error; no successful row resolves to an empty
        // path.
        if (std::string(row.home).empty()) {
            ASSERT_FALSE(home.ok());
            EXPECT_EQ(home.error(), row.error);
        } else {
            ASSERT_TRUE(home.ok()) << home.error();
            EXPECT_EQ(home.value(), Path(row.home));
        }
    }
}

TEST(DataHome, FolderTreeFollowsEveryCall) {
    env::MapSource a(storetest::Vars{{"ORVO_HOME", "/a"}});
    // The calls below switch between two homes in one process, so a home remembered from the first
    // call would fail them. The trailing slash must not show in the results.
    env::MapSource b(storetest::Vars{{"ORVO_HOME", "/b/"}});
    EXPECT_EQ(perch::identity_dir(a), Path("/a/identity"));
    EXPECT_EQ(perch::epoch_path(a), Path("/a/identity/epoch"));
    EXPECT_EQ(perch::roster_path(a), Path("/a/identity/roster.json"));
    EXPECT_EQ(perch::subnet_path(b), Path("/b/identity/subnet.json"));
    EXPECT_EQ(perch::owlery_dir(b), Path("/b/owlery"));
    EXPECT_EQ(perch::session_dir("scout-w2", std::nullopt, a), Path("/a/owlery/scout/nested/scout-w2"));
    EXPECT_EQ(perch::session_dir("..", std::nullopt, a), std::nullopt);
}

TEST(DataHomeDeathTest, PlainFormStopsWithoutAHome) {
    env::MapSource none(storetest::Vars{});
    // The plain form returns no error to its caller but ends the process, so the check runs it in
    // a child process and matches the message on standard error.
    EXPECT_DEATH(perch::data_home(none), "XDG_DATA_HOME or HOME must be set: NotPresent");
}

struct NestRow {
    const char* name;
    // None and an empty string differ: with none the parent comes from the name, while an empty
    // parent is refused.
    std::optional<const char*> parent;
    std::optional<const char*> folder;  // relative to the base; none: no folder
};

TEST(NestedPath, PlacesSessionsByTheirNames) {
    // Only the last suffix is split off, so scout-psyche-w12 goes under scout-psyche, one level
    // deep. A given parent replaces the derived one but does nothing for a name without a suffix,
    // as wall-b shows. A suffix needs text before it, and -w needs digits after it and a small w.
    // Names with a separator or colon, empty names and dot names get no folder, nor does
    // ..-psyche, whose parent would be the dot name.
    const NestRow rows[] = {
        {"wall-b", std::nullopt, "wall-b"},
        {"wall-b", "main", "wall-b"},
        {"scout-psyche", std::nullopt, "scout/nested/scout-psyche"},
        {"scout-w2", std::nullopt, "scout/nested/scout-w2"},
        {"scout-w2", "main", "main/nested/scout-w2"},
        {"scout-psyche-w12", std::nullopt, "scout-psyche/nested/scout-psyche-w12"},
        {"scout-w1-psyche", std::nullopt, "scout-w1/nested/scout-w1-psyche"},
        {"-psyche", std::nullopt, "-psyche"},
        {"-w5", std::nullopt, "-w5"},
        {"scout-w", std::nullopt, "scout-w"},
        {"scout-W2", std::nullopt, "scout-W2"},
        {"a-w3-w", std::nullopt, "a-w3-w"},
        {"..\\scout", std::nullopt, std::nullopt},
        {"a/b", std::nullopt, std::nullopt},
        {"c:d", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {".", std::nullopt, std::nullopt},
        {"..-psyche", std::nullopt, std::nullopt},
        {"x-w1", "../up", std::nullopt},
        {"x-w1", "", std::nullopt},
    };
    const Path base("/base/owlery");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<std::string_view> parent;
        if (row.parent) parent = *row.parent;
        auto got = perch::nested_path(base, row.name, parent);
        if (!row.folder) {
            EXPECT_EQ(got, std::nullopt);
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, base / *row.folder);
        }
    }
    // The length is given because a C string would end at the NUL, which also keeps this case out
    // of the table. A name holding a NUL gets no folder.
    EXPECT_EQ(perch::nested_path(base, std::string_view("a\0b", 3), std::nullopt), std::nullopt);
}

TEST(NestedPath, ClassesAndParents) {
    using perch::NestClass;
    EXPECT_EQ(perch::nest_class("scout-psyche-w12"), NestClass::WSuffix);
    EXPECT_EQ(perch::nest_class("scout-psyche"), NestClass::PsycheSuffix);
    EXPECT_EQ(perch::nest_class("-psyche"), NestClass::Plain);
    // The class is passed in, but the name must still bear it out: scout with PsycheSuffix and
    // scout-w with WSuffix both yield no parent.
    EXPECT_EQ(perch::nest_parent("scout", NestClass::Plain), std::nullopt);
    EXPECT_EQ(perch::nest_parent("scout", NestClass::PsycheSuffix), std::nullopt);
    EXPECT_EQ(perch::nest_parent("scout-w", NestClass::WSuffix), std::nullopt);
    EXPECT_EQ(perch::nest_parent("a-w3", NestClass::WSuffix), "a");
    EXPECT_TRUE(perch::is_w_name("x-w0123"));
    EXPECT_FALSE(perch::is_w_name("x-w1a"));
}

TEST(HostLabel, TrimmedEnvironmentThenSystemName) {
    struct Row {
        const char* what;
        std::map<std::string, std::string> vars;
        std::optional<std::string> system;
        std::optional<std::string> label;
    };
    // Both sources are trimmed, also of wide spaces such as U+3000, and a value left blank counts
    // as absent. A variable that is not UTF-8 is passed over, whereas a system name with a bad
    // byte is kept with U+FFFD in its place, there being no further source.
    const Row rows[] = {
        {"variable trimmed", {{"COMPUTERNAME", " \tbox-1\u3000"}}, "sys", "box-1"},
        {"blank variable uses the system name", {{"COMPUTERNAME", " \t "}}, " sys\n", "sys"},
        {"unset variable", {}, "sys", "sys"},
        {"variable not UTF-8", {{"COMPUTERNAME", "\xff"}}, "sys", "sys"},
        {"nothing usable", {{"COMPUTERNAME", ""}}, "  ", std::nullopt},
        {"no system name", {}, std::nullopt, std::nullopt},
        {"system name made UTF-8", {}, "h\xffx", "h\xef\xbf\xbdx"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        env::MapSource src(row.vars);
        // The system name is an argument, so the result does not depend on the machine that runs
        // the test.
        EXPECT_EQ(roster::host_label_with(src, row.system), row.label);
    }
}

}  // namespace
