// The machine id: the system's id files, the fallback file in the identity folder, and
// the published digest, with every path injected.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "pairing/machineid.hpp"
#include "pairing/release.hpp"

namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

// Exercises the three stages a machine id passes through: the system's id files, a fallback file
// made on demand, and the digest that machine_id() returns for whichever raw id it found. Each
// test gets its own temporary folder, made by the constructor and removed by the destructor, so
// the tests share no files and may run in any order. Inputs are planted there with file(), and
// slurp() reads back what the code under test left. The data home comes in through a MapSource,
// which keeps the user's real one out of play.
class MachineId : public ::testing::Test {
protected:
    MachineId() {
        // mkdtemp overwrites the six X's in place, so it needs a writable buffer; afterwards the
        // string holds the name of the folder made.
        std::string tmpl = (fs::temp_directory_path() / "orvo-machineid-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
        dir_ = tmpl;
    }
    ~MachineId() override {
        // The error_code overload does not report a failed removal by throwing, which in a
        // destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // No content means no file: the path is returned but nothing is created, unlike "", which
    // makes an empty file. The temporary stream closes at the end of its statement, so the bytes
    // are written before the caller uses the path.
    fs::path file(const std::string& name, const std::optional<std::string>& content) {
        fs::path p = dir_ / name;
        if (content) std::ofstream(p, std::ios::binary) << *content;
        return p;
    }
    // Binary mode keeps line ends as they are, for exact comparisons. A missing file reads as "".
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static bool is_hex64(const std::string& s) {
        // The length test is needed as well: an empty or short string also has no character
        // outside the set.
        return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
    }
    fs::path dir_;
};

TEST_F(MachineId, SystemIdIsTheTrimmedFirstLineOfTheFirstFileThatGivesOne) {
    struct Row {
        const char* name;
        std::optional<std::string> first, second;
        std::optional<std::string> want;
    };
    // Only the first line counts: "   \nlater\n" falls through to the second file instead of
    // giving "later". A stray 0xff byte does not disqualify a system id; it becomes U+FFFD, the
    // bytes ef bf bd.
    const Row rows[] = {
        {"first_file", "0123abcd\n", "ffff\n", "0123abcd"},
        {"blanks_trimmed", " \t0123abcd \r\nsecond line\n", std::nullopt, "0123abcd"},
        {"no_line_end", "0123abcd", std::nullopt, "0123abcd"},
        {"first_missing", std::nullopt, "fromdbus\n", "fromdbus"},
        {"first_empty", "", "fromdbus\n", "fromdbus"},
        {"first_blank_line", "   \nlater\n", "fromdbus\n", "fromdbus"},
        {"first_uninitialized", "uninitialized\n", "fromdbus\n", "fromdbus"},
        {"both_missing", std::nullopt, std::nullopt, std::nullopt},
        {"both_uninitialized", "uninitialized\n", "uninitialized", std::nullopt},
        {"ill_formed_utf8_replaced", "ab\xff\n", std::nullopt, "ab\xef\xbf\xbd"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto a = file("etc-" + std::to_string(n), row.first);
        // The counter moves on only here, so both files of a row share a number and no row finds a
        // file left by an earlier one.
        const auto b = file("dbus-" + std::to_string(n++), row.second);
        EXPECT_EQ(machineid::registry_machine_guid({a, b}), row.want);
    }
    EXPECT_EQ(machineid::system_machine_id_files(),
              (std::vector<fs::path>{"/etc/machine-id", "/var/lib/dbus/machine-id"}));
}

TEST_F(MachineId, TheFileKeepsAUsableIdAndReplacesAnUnusableOne) {
    struct Row {
        const char* name;
        std::optional<std::string> content;
        std::optional<std::string> kept;  // none: a fresh id is written
    };
    // Stricter than the system files about encoding: "ab\xff" is replaced by a fresh id here, not
    // repaired.
    const Row rows[] = {
        {"abc_with_line_end", "abc\n", "abc"},
        {"blanks_around", "  abc \n", "abc"},
        {"missing", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"blank", " \n\t ", std::nullopt},
        {"not_utf8", "ab\xff", std::nullopt},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto p = file("machine-id-" + std::to_string(n++), row.content);
        auto got = machineid::machine_id_from_path(p);
        ASSERT_TRUE(got.has_value());
        if (row.kept) {
            EXPECT_EQ(*got, *row.kept);
            // Trimming affects only the returned value: "  abc \n" gives "abc" while the file
            // keeps its blanks.
            EXPECT_EQ(slurp(p), *row.content) << "a usable file is not rewritten";
        } else {
            EXPECT_TRUE(is_hex64(*got)) << *got;
            EXPECT_EQ(slurp(p), *got) << "the new id is written without a line end";
            EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_EQ(machineid::machine_id_from_path(p), got) << "and reused afterwards";
        }
    }
}

TEST_F(MachineId, TheFileIsCreatedInTheIdentityFolderOfTheDataHome) {
    // The home folder does not exist yet, so the call has to make both it and the identity folder.
    const env::MapSource src(Vars{{"ORVO_HOME", (dir_ / "home").string()}});
    auto raw = machineid::machine_id_from_file(src);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(slurp(dir_ / "home" / "identity" / "machine-id"), *raw);
    EXPECT_EQ(machineid::machine_id_from_file(src), raw);
}

TEST_F(MachineId, AFileThatCannotBeWrittenGivesNoIdAndIsTriedAgain) {
    file("blocker", "a file where the folder should be");
    // A path below a regular file can be neither opened nor created, whatever rights the test runs
    // with.
    const auto p = dir_ / "blocker" / "machine-id";
    EXPECT_EQ(machineid::machine_id_from_path(p), std::nullopt);
    fs::remove(dir_ / "blocker");
    EXPECT_TRUE(machineid::machine_id_from_path(p).has_value()) << "the next call tries again";
}

// The fallback file is made only in folders that no one but the user can change, and is the
// user's alone whatever the umask.
TEST_F(MachineId, TheFileIsMadeOnlyInTheUsersOwnFolders) {
    struct Row {
        const char* name;
        void (*plant)(const fs::path& home);
        bool made;
    };
    // What decides is write permission for others: 0755 lets them only read and enter, while 0775
    // adds group write and 0757 write for everyone else.
    const Row rows[] = {
        {"new_home_under_umask_000", [](const fs::path&) {}, true},
        {"home_of_0755", [](const fs::path& h) { fs::create_directories(h), ::chmod(h.c_str(), 0755); }, true},
        {"group_writable_identity",
         [](const fs::path& h) { fs::create_directories(h / "identity"), ::chmod((h / "identity").c_str(), 0775); },
         false},
        {"others_writable_home", [](const fs::path& h) { fs::create_directories(h), ::chmod(h.c_str(), 0757); }, false},
        {"identity_is_a_symbolic_link",
         [](const fs::path& h) {
             // The link's target is a real, existing folder, so the refusal cannot come from a
             // dangling link.
             fs::create_directories(h.parent_path() / "elsewhere");
             fs::create_directories(h);
             fs::create_directory_symlink(h.parent_path() / "elsewhere", h / "identity");
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path root = dir_ / row.name;
        const fs::path home = root / "home";
        fs::create_directories(root);
        row.plant(home);
        const env::MapSource src(Vars{{"ORVO_HOME", home.string()}});
        // With a umask of 0 nothing is cut from the requested modes, so the 0600 and 0700 below
        // must come from the code itself. The umask belongs to the whole process, hence the
        // restore straight after the call.
        const mode_t old_mask = ::umask(0);
        auto raw = machineid::machine_id_from_file(src);
        ::umask(old_mask);
        EXPECT_EQ(raw.has_value(), row.made);
        EXPECT_FALSE(fs::exists(root / "elsewhere" / "machine-id")) << "nothing is written through a link";
        if (!row.made) {
            EXPECT_FALSE(fs::exists(home / "identity" / "machine-id")) << "nothing is written in an unsafe folder";
            continue;
        }
        struct stat st {};
        // lstat describes the entry itself, so a link in its place would not pass for its target.
        ASSERT_EQ(::lstat((home / "identity" / "machine-id").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(::lstat((home / "identity").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << "a folder the store makes is private";
    }
}

TEST_F(MachineId, PublishedIdIsTheDigestOfThePrefixAndTheTrimmedRawId) {
    // A known SHA-256 value pins the hash first, since the next check has sha256_hex on its
    // expected side.
    EXPECT_EQ(release::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Prefix and id are joined without a separator: the text hashed is "orvo-machine-idG-1".
    EXPECT_EQ(machineid::hashed_machine_id("G-1"), release::sha256_hex("orvo-machine-id" + std::string("G-1")));
    EXPECT_EQ(machineid::hashed_machine_id(" \tG-1\n "), machineid::hashed_machine_id("G-1"));
    EXPECT_NE(machineid::hashed_machine_id("G-1"), machineid::hashed_machine_id("g-1"));
    EXPECT_TRUE(is_hex64(machineid::hashed_machine_id("")));
    // The explicit length is needed because the first byte is NUL, at which a plain C string would
    // end.
    EXPECT_EQ(release::hex_encode(std::string("\x00\xab\xff", 3)), "00abff");
    EXPECT_EQ(release::hex_encode(""), "");
}

TEST_F(MachineId, TheSystemIdWinsAndThenTheFileIsNeitherReadNorWritten) {
    const env::MapSource src(Vars{{"ORVO_HOME", (dir_ / "home").string()}});
    const auto sys = file("etc-machine-id", "  4c4c4544\n");
    auto id = machineid::machine_id(src, {sys});
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, machineid::hashed_machine_id("4c4c4544"));
    // The digest above came from the system id, and no fallback file was left behind.
    EXPECT_FALSE(fs::exists(dir_ / "home" / "identity" / "machine-id"));
}

TEST_F(MachineId, WithoutASystemIdTheFileServesAndWithoutADataHomeThereIsNone) {
    const env::MapSource src(Vars{{"ORVO_HOME", (dir_ / "home").string()}});
    const auto absent = dir_ / "absent";
    auto id = machineid::machine_id(src, {absent});
    ASSERT_TRUE(id.has_value());
    // The file holds the raw id while the caller gets only its digest, so the expected value is
    // hashed from the file that the call has just written.
    EXPECT_EQ(*id, machineid::hashed_machine_id(slurp(dir_ / "home" / "identity" / "machine-id")));
    EXPECT_EQ(machineid::machine_id(src, {absent}), id) << "stable across calls";

    // With no variables at all there is nowhere to put a fallback file, so the result is no id
    // rather than one that would change with each call.
    const env::MapSource no_home(Vars{});
    EXPECT_EQ(machineid::machine_id(no_home, {absent}), std::nullopt);
}

}  // namespace
