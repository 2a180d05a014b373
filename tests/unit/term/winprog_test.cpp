/*
 * Runs the launcher's program lookup against real files in a temporary folder and compares the
 * program and argument list it returns. The lookup rows are a table: each one names a platform, a
 * PATH, a PATHEXT and a program, and the fixture builds one folder tree that the rows share.
 * Environment and platform are passed in as values, so Windows and POSIX rules both run on one
 * host. The later tests check the pieces under the lookup, name splitting and list parsing, on
 * plain strings without touching files.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "term/winprog.hpp"
#include "term_support.hpp"

namespace {

using winprog::ResolvedProgram;

// Puts the temporary folder's path wherever {t} stands: with /tmp/x, "{t}/w1;{t}/w2" becomes
// "/tmp/x/w1;/tmp/x/w2".
std::string fill(std::string s, const std::string& t) {
    // The search goes on behind the inserted text, so a path that held {t} itself could not make
    // the loop run forever.
    for (size_t at = s.find("{t}"); at != std::string::npos; at = s.find("{t}", at + t.size()))
        s.replace(at, 3, t);
    return s;
}

// One lookup and its expected launch form. The test fills {t} in path, program, want_program and
// want_args, but uses pathext as written.
struct ResolveRow {
    const char* name;
    bool windows;         // the Windows parameters, else the POSIX ones
    const char* path;     // PATH, nullptr: unset
    const char* pathext;  // PATHEXT, nullptr: unset
    const char* program;
    const char* want_program;
    std::vector<std::string> want_args;
    bool in_temp_cwd = false;  // run with the temporary folder as the current folder
};

// Stands before the table because the rows copy it while the table is being initialised, and
// objects in one source file are initialised from top to bottom.
const std::vector<std::string> kNone;
// The arguments expected when a batch file is handed to cmd.exe. The path may still hold {t},
// which the test fills later.
std::vector<std::string> batch(const char* p) { return {"/d", "/c", p}; }

// File extensions are expected in the case the extension list gives them, and the tree has files
// in that same case, so the rows also hold on a case-sensitive file system. For "build", w1 has
// only a .BAT and w2 only a .CMD: with w1 first the answer is w1/build.BAT, with the folders
// swapped it is w2/build.CMD, so folder order outranks extension order.
const ResolveRow kResolveRows[] = {
    {"bare name takes the first extension that exists", true, "{t}/w1", nullptr, "findstr",
     "{t}/w1/findstr.EXE", kNone},
    {"first folder wins over a later folder's extension", true, "{t}/w1;{t}/w2", nullptr, "build",
     "cmd.exe", batch("{t}/w1/build.BAT")},
    {"folder order decides", true, "{t}/w2;{t}/w1", nullptr, "build", "cmd.exe",
     batch("{t}/w2/build.CMD")},
    {"ps1 runs under powershell without looking", true, "{t}/w1", nullptr, "run.ps1",
     "powershell.exe", {"-NoProfile", "-File", "run.ps1"}},
    {"upper-case cmd", true, nullptr, nullptr, "Setup.CMD", "cmd.exe", batch("Setup.CMD")},
    {"mixed-case bat", true, nullptr, nullptr, "setup.Bat", "cmd.exe", batch("setup.Bat")},
    {"exe passes unchanged", true, "{t}/w1", nullptr, "tool.exe", "tool.exe", kNone},
    {"other extension passes unchanged", true, "{t}/w1", nullptr, "notes.txt", "notes.txt", kNone},
    {"trailing dot is an empty extension", true, "{t}/w1", nullptr, "name.", "name.", kNone},
    {"leading dot is no extension", true, "{t}/w1", nullptr, ".profile", "{t}/w1/.profile.EXE",
     kNone},
    {"folder name searches its folder only", true, "{t}/w1", nullptr, "{t}/tools/run", "cmd.exe",
     batch("{t}/tools/run.BAT")},
    {"folder name without extension file", true, "{t}/w1", nullptr, "{t}/tools2/run",
     "{t}/tools2/run", kNone},
    {"not found passes unchanged", true, "{t}/w1;{t}/w2", nullptr, "missing", "missing", kNone},
    {"PATH unset searches nothing", true, nullptr, nullptr, "findstr", "findstr", kNone},
    {"quoted PATH entry keeps its separator", true, "\"{t}/semi;colon\"", nullptr, "q",
     "{t}/semi;colon/q.EXE", kNone},
    {"PATHEXT pieces trimmed and dotted", true, "{t}/w3", " exe ; .Com;;", "tool2",
     "{t}/w3/tool2.Com", kNone},
    {"any regular file counts on Windows", true, "{t}/p1;{t}/p2", nullptr, "noexec",
     "{t}/p1/noexec", kNone},
    {"empty PATH entry is the current folder", true, "{t}/w1;;{t}/w2", nullptr, "here",
     "here.EXE", kNone, true},

    {"POSIX: empty PATH entry is the current folder", false, "{t}/p1::{t}/p2", nullptr, "here",
     "here", kNone, true},
    {"POSIX: a hit must be executable", false, "{t}/p1:{t}/p2", nullptr, "noexec",
     "{t}/p2/noexec", kNone},
    {"POSIX: a folder is not a hit", false, "{t}/p1:{t}/p2", nullptr, "adir", "{t}/p2/adir",
     kNone},
    {"POSIX: no default extensions", false, "{t}/w1", nullptr, "findstr", "findstr", kNone},
    {"POSIX: PATHEXT still applies when set", false, "{t}/p1", ".sh", "tool3",
     "{t}/p1/tool3.sh", kNone},
    {"POSIX: no script launch forms", false, "{t}/w1", nullptr, "x.bat", "x.bat", kNone},
    {"POSIX: Windows separator does not split", false, "{t}/p1;{t}/p2", nullptr, "noexec",
     "noexec", kNone},
    {"POSIX: folder name found as itself", false, nullptr, nullptr, "{t}/p2/noexec",
     "{t}/p2/noexec", kNone},
    {"POSIX: folder name not found passes unchanged", false, "{t}/w1", nullptr, "{t}/tools/run",
     "{t}/tools/run", kNone},
};

// GoogleTest finds this overload by the argument's type and prints the row's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const ResolveRow& row, std::ostream* os) { *os << row.name; }

// The tree is made once for the suite and the rows only look things up in it, so they can run in
// any order.
class Resolve : public ::testing::TestWithParam<ResolveRow> {
protected:
    static void SetUpTestSuite() {
        dir_ = new termtest::TempDir();
        const auto& d = *dir_;
        // Mode 0755 makes these files hits under the POSIX rule as well, which asks for an
        // executable file.
        for (const char* f : {"w1/findstr.EXE", "w1/build.BAT", "w2/build.CMD", "w1/.profile.EXE",
                              "w1/run.EXE", "tools/run.BAT", "tools2/run", "semi;colon/q.EXE",
                              "w3/tool2.Com", "p2/noexec", "p2/adir", "p1/tool3.sh", "here",
                              "here.EXE"})
            d.file(f, 0755);
        // Without an execute bit this file is a hit for the Windows parameters only. With p1
        // before p2, POSIX has to pass over it and take p2/noexec; the folder p1/adir forces the
        // same step for adir.
        d.file("p1/noexec", 0644);
        d.dir("p1/adir");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static termtest::TempDir* dir_;
};
termtest::TempDir* Resolve::dir_ = nullptr;

// Expected paths are filled in here and not in the table, because the temporary folder exists only
// once the suite is set up.
TEST_P(Resolve, FindsTheLaunchForm) {
    const ResolveRow& row = GetParam();
    const std::string t = dir_->path();
    std::map<std::string, std::string> vars;
    // An unset variable is left out of the map, not stored as empty text: an empty PATH counts as
    // one empty entry, which means the current folder, while an unset PATH searches nothing.
    if (row.path) vars["PATH"] = fill(row.path, t);
    if (row.pathext) vars["PATHEXT"] = row.pathext;
    env::MapSource source(vars);
    const auto& platform = row.windows ? winprog::windows_platform() : winprog::posix_platform();

    // The current folder belongs to the whole process. It is put back right after the lookup,
    // before the expectations, so that a failed row does not leave later rows running in the
    // temporary folder.
    std::string old_cwd = std::filesystem::current_path().string();
    if (row.in_temp_cwd) {
        ASSERT_EQ(::chdir(t.c_str()), 0);
    }
    ResolvedProgram got = winprog::resolve_program(fill(row.program, t), platform, source);
    if (row.in_temp_cwd) {
        ASSERT_EQ(::chdir(old_cwd.c_str()), 0);
    }

    std::vector<std::string> want_args;
    for (const auto& a : row.want_args) want_args.push_back(fill(a, t));
    EXPECT_EQ(got.program, fill(row.want_program, t));
    EXPECT_EQ(got.args, want_args);
}

INSTANTIATE_TEST_SUITE_P(BothPlatforms, Resolve, ::testing::ValuesIn(kResolveRows),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "POSIX: a hit" turns into "POSIX__a_hit". Row names must still
                             // differ after this replacement, since GoogleTest refuses duplicates.
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

TEST(ResolveNative, NotFoundKeepsTheCallersBytes) {
    // Not valid UTF-8: the search sees replacement characters, a miss returns the original.
    std::string program = "no-such-\xff-program";
    ResolvedProgram got = winprog::resolve_program(program);
    // Compares bytes: a replacement character in UTF-8 takes three bytes where the input has one,
    // so returning the searched text would fail here.
    EXPECT_EQ(got.program, program);
    EXPECT_TRUE(got.args.empty());
}

// Both slashes count as separators and the last one decides: "a/b\c.PS1" splits into parent "a/b"
// and file "c.PS1", with the extension "ps1".
TEST(NameParts, SplitAndExtension) {
    struct Row {
        const char* text;
        const char* file;
        // No value means the text has no separator; an empty string means the separator comes
        // first, as in "\run".
        std::optional<std::string> parent;
        // Held without its dot. No value means no extension, while "name." has an empty one.
        std::optional<std::string> ext;
    };
    const Row rows[] = {
        {"C:\\tools\\run", "run", "C:\\tools", std::nullopt},
        {"a/b\\c.PS1", "c.PS1", "a/b", "ps1"},
        {"\\run", "run", "", std::nullopt},
        {"run", "run", std::nullopt, std::nullopt},
        {".profile", ".profile", std::nullopt, std::nullopt},
        {"name.", "name.", std::nullopt, ""},
        {"dir.d/run", "run", "dir.d", std::nullopt},
        {"Setup.CMD", "Setup.CMD", std::nullopt, "cmd"},
        {"archive.tar.GZ", "archive.tar.GZ", std::nullopt, "gz"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(winprog::file_name_part(r.text), r.file);
        auto parent = winprog::parent_part(r.text);
        // Converted to an optional string so that both sides have one type and a missing parent
        // stays distinct from an empty one.
        EXPECT_EQ(parent ? std::optional<std::string>(*parent) : std::nullopt, r.parent);
        EXPECT_EQ(winprog::extension_lower(r.text), r.ext);
    }
}

TEST(EnvironmentLists, PathAndPathext) {
    const auto& win = winprog::windows_platform();
    const auto& posix = winprog::posix_platform();
    using V = std::vector<std::string>;
    struct Row {
        const char* name;
        const winprog::Platform* platform;
        std::map<std::string, std::string> vars;
        V dirs;
        V exts;
    };
    // The two lists treat empty pieces differently. PATH keeps them, so a;"b;c";;d"" gives a, b;c,
    // an empty entry and d, with the quotes removed. PATHEXT drops them, trims spaces and adds a
    // missing dot, so " exe ; .Com;;" gives .exe and .Com.
    const Row rows[] = {
        {"windows defaults", &win, {}, {}, {".COM", ".EXE", ".BAT", ".CMD"}},
        {"posix defaults", &posix, {}, {}, {}},
        {"windows quotes and empty entries", &win,
         {{"PATH", "a;\"b;c\";;d\"\""}, {"PATHEXT", " exe ; .Com;;"}}, {"a", "b;c", "", "d"},
         {".exe", ".Com"}},
        {"windows PATHEXT not UTF-8 falls back", &win, {{"PATHEXT", "\xff.X"}}, {},
         {".COM", ".EXE", ".BAT", ".CMD"}},
        {"posix colon, quotes kept", &posix, {{"PATH", "a::\"b\";c"}, {"PATHEXT", ".sh"}},
         {"a", "", "\"b\";c"}, {".sh"}},
        {"empty PATH is one empty entry", &posix, {{"PATH", ""}}, {""}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        env::MapSource source(r.vars);
        EXPECT_EQ(winprog::path_dirs(*r.platform, source), r.dirs);
        EXPECT_EQ(winprog::pathext_list(*r.platform, source), r.exts);
    }
}

}  // namespace
