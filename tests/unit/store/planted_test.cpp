// Layouts another local user could leave in a data home, or a careless umask could make: the
// store either refuses to write in them, naming the folder and why, or writes files that only
// this user can change, and no file that was there changes.
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/info.hpp"
#include "store/peeraddrs.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"
#include "support/store_support.hpp"

namespace {

namespace fs = std::filesystem;
using storetest::ScratchDir;
using storetest::slurp;
using storetest::spit;

// Stands for the other local user; the test plants files in its name with chown (root only).
constexpr uid_t kOther = 4242;

constexpr const char* kRecord = R"({"id":"s","started":"t","pid":7,"session_id":"s","state":"run"})";

enum class Writer { Roster, Subnet, PeerAddrs, Info };

const char* writer_name(Writer w) {
    switch (w) {
        case Writer::Roster: return "roster";
        case Writer::Subnet: return "subnet";
        case Writer::PeerAddrs: return "peer-addrs";
        case Writer::Info: return "info";
    }
    return "?";
}

// A data home of the test's own (ORVO_HOME = <scratch>/home) holding every store file, in
// folders of 0755 as a data home made under the usual umask has them.
struct Home {
    ScratchDir scratch;
    fs::path home = scratch.path() / "home";
    env::MapSource src{storetest::Vars{{"ORVO_HOME", home.string()}}};

    fs::path identity() const { return home / "identity"; }
    fs::path owlery() const { return home / "owlery"; }
    fs::path session() const { return owlery() / "s"; }

    // The file each writer replaces.
    fs::path file_of(Writer w) const {
        switch (w) {
            case Writer::Roster: return identity() / "roster.json";
            case Writer::Subnet: return identity() / "subnet.json";
            case Writer::PeerAddrs: return identity() / "peer-addrs.json";
            case Writer::Info: return session() / "info.json";
        }
        return {};
    }

    void lay_out() const { lay_out_at(home); }
    static void lay_out_at(const fs::path& h) {
        for (const auto& d : {h, h / "identity", h / "owlery", h / "owlery" / "s"}) {
            fs::create_directories(d);
            ::chmod(d.c_str(), 0755);
        }
        spit(h / "identity" / "roster.json",
             R"({"members":[{"pubkey_hex":"aa","subnet":"m","label":"victim","machine_id":"x","last_seen":"1","lease_epoch":1}],"tombstones":[]})");
        spit(h / "identity" / "subnet.json",
             R"({"subnets":[{"name":"m","seed_hex":"00","epoch":1,"created":"1","hide_new_endpoints":false}]})");
        spit(h / "identity" / "peer-addrs.json", R"({"addrs":{"aa":"10.0.0.1:1"}})");
        spit(h / "owlery" / "s" / "info.json", kRecord);
        for (const char* f : {"identity/roster.json", "identity/peer-addrs.json", "owlery/s/info.json"})
            ::chmod((h / f).c_str(), 0644);
        ::chmod((h / "identity" / "subnet.json").c_str(), 0600);
    }

    // How many records the writer's store loads from this home (for the info record, which
    // no store loads: none).
    size_t load(Writer w) const {
        switch (w) {
            case Writer::Roster: {
                auto r = roster::RosterStore::load(src);
                return r.members.size() + r.tombstones.size();
            }
            case Writer::Subnet: return subnet::SubnetStore::load(src).subnets.size();
            case Writer::PeerAddrs: return peeraddrs::PeerAddrStore::load(peeraddrs::peer_addrs_path(src)).addrs.size();
            case Writer::Info: break;
        }
        return 0;
    }

    // The writer's save; none when it succeeded, else its error text.
    std::optional<std::string> write(Writer w) const {
        switch (w) {
            case Writer::Roster: {
                auto r = roster::RosterStore::load(src);
                r.upsert("m", "bb", "newcomer", "y", std::nullopt, "2", 2);
                auto s = r.save(src);
                if (s.ok()) return std::nullopt;
                return s.error().to_string();
            }
            case Writer::Subnet: {
                auto r = subnet::SubnetStore::load(src);
                std::array<uint8_t, subnet::kSeedLen> seed{};
                (void)r.create("newcomer", seed, 2);
                auto s = r.save(src);
                if (s.ok()) return std::nullopt;
                return s.error().to_string();
            }
            case Writer::PeerAddrs: {
                auto s = peeraddrs::PeerAddrStore::record(peeraddrs::peer_addrs_path(src), "newcomer", "10.0.0.2:2");
                if (s.ok()) return std::nullopt;
                return s.error().to_string();
            }
            case Writer::Info: {
                auto s = info::update_info(session(), [](info::InfoJson& r) { r.driven_by = "newcomer"; });
                if (s.ok()) return std::nullopt;
                return s.error().to_string();
            }
        }
        return "no such writer";
    }
};

// What lies on disk under a folder, not following links: each entry's content (or link
// target), inode, mode and owner.
struct Entry {
    std::string content;
    ino_t ino;
    mode_t mode;
    uid_t uid;
    bool operator==(const Entry&) const = default;
};
std::map<std::string, Entry> snapshot(const fs::path& root) {
    std::map<std::string, Entry> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        std::string content;
        if (S_ISREG(st.st_mode)) content = slurp(e.path());
        else if (S_ISLNK(st.st_mode)) content = fs::read_symlink(e.path()).string();
        out[e.path().string()] = Entry{content, st.st_ino, st.st_mode, st.st_uid};
    }
    return out;
}

void give_away(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0) << p; }

void plant_temp(const fs::path& target) {
    const fs::path tmp = target.string() + ".tmp";
    spit(tmp, "planted by another user");
    ::chmod(tmp.c_str(), 0666);
    give_away(tmp);
}

// Moves folder `d` to `<scratch>/elsewhere/<name>` and leaves a symbolic link to it in its
// place: the files the writer would reach through it are the victims.
void link_away(const Home& h, const fs::path& d) {
    const fs::path away = h.scratch.path() / "elsewhere" / d.filename();
    fs::create_directories(away.parent_path());
    fs::rename(d, away);
    fs::create_symlink(away, d);
}

// Replaces the writer's file, wherever the home's folders lead now, with one that names an
// intruder: a member, a subnet with its seed, a peer address the victim never had.
void plant_intruder(const Home& h, Writer w) {
    switch (w) {
        case Writer::Roster:
            spit(h.file_of(w),
                 R"({"members":[{"pubkey_hex":"ee","subnet":"m","label":"intruder","machine_id":"z","last_seen":"1","lease_epoch":1}],"tombstones":[]})");
            return;
        case Writer::Subnet:
            spit(h.file_of(w),
                 R"({"subnets":[{"name":"m","seed_hex":"ee","epoch":9,"created":"1","hide_new_endpoints":false}]})");
            return;
        case Writer::PeerAddrs: spit(h.file_of(w), R"({"addrs":{"ee":"192.0.2.1:1"}})"); return;
        case Writer::Info: return;
    }
}

struct Layout {
    const char* name;
    Writer writer;
    bool needs_root;                             // plants files of another user
    std::function<void(const Home&)> plant;      // after the usual layout
    mode_t umask_during_write;
    // Refused: the folder named and why; empty: the save succeeds.
    std::function<std::string(const Home&)> refusal;
    mode_t saved_mode;                           // when the save succeeds
    // Set: the row loads the writer's store instead of saving, and it must find this many
    // records (0: what lies in an unsafe folder is never read).
    std::optional<size_t> loads = std::nullopt;
};

// A row that loads the writer's store from the planted layout, the intruder's file put in
// place after `plant`, and finds `found` records.
Layout load_row(const char* name, Writer w, bool needs_root, std::function<void(const Home&)> plant, size_t found) {
    auto planted = [w, plant = std::move(plant)](const Home& h) {
        plant(h);
        plant_intruder(h, w);
    };
    return Layout{name, w, needs_root, planted, 022, nullptr, 0, found};
}

std::string unsafe(const fs::path& dir, const std::string& why) {
    return "store folder " + dir.string() + " is not safe to write in: " + why;
}

const Layout kLayouts[] = {
    // Wide modes under umask 000: written files stay the user's alone.
    {"WideRosterUnderUmask000", Writer::Roster, false,
     [](const Home& h) { ::chmod(h.file_of(Writer::Roster).c_str(), 0666); }, 0, nullptr, 0644},
    {"NewRosterInANewHomeUnderUmask000", Writer::Roster, false, [](const Home& h) { fs::remove_all(h.home); }, 0,
     nullptr, 0644},
    {"NewSubnetUnderUmask000", Writer::Subnet, false, [](const Home& h) { fs::remove(h.file_of(Writer::Subnet)); }, 0,
     nullptr, 0600},
    {"NewPeerAddrsUnderUmask000", Writer::PeerAddrs, false,
     [](const Home& h) { fs::remove(h.file_of(Writer::PeerAddrs)); }, 0, nullptr, 0644},
    {"WideInfoAndNewLockUnderUmask000", Writer::Info, false,
     [](const Home& h) { ::chmod(h.file_of(Writer::Info).c_str(), 0666); }, 0, nullptr, 0644},
    {"WideLockFileIsNarrowed", Writer::Info, false,
     [](const Home& h) {
         spit(h.session() / ".info.lock", "");
         ::chmod((h.session() / ".info.lock").c_str(), 0666);
     },
     022, nullptr, 0644},
    {"NarrowInfoKeepsItsMode", Writer::Info, false,
     [](const Home& h) { ::chmod(h.file_of(Writer::Info).c_str(), 0640); }, 0, nullptr, 0640},
    // A temporary file another user left: never written into.
    {"RosterTempOfAnotherUser", Writer::Roster, true, [](const Home& h) { plant_temp(h.file_of(Writer::Roster)); },
     022, nullptr, 0644},
    {"SubnetTempOfAnotherUser", Writer::Subnet, true, [](const Home& h) { plant_temp(h.file_of(Writer::Subnet)); },
     022, nullptr, 0600},
    {"PeerAddrsTempOfAnotherUser", Writer::PeerAddrs, true,
     [](const Home& h) { plant_temp(h.file_of(Writer::PeerAddrs)); }, 022, nullptr, 0644},
    {"InfoTempOfAnotherUser", Writer::Info, true, [](const Home& h) { plant_temp(h.file_of(Writer::Info)); }, 022,
     nullptr, 0644},
    // Folders others can write in.
    {"GroupWritableIdentity", Writer::Roster, false, [](const Home& h) { ::chmod(h.identity().c_str(), 0775); }, 022,
     [](const Home& h) { return unsafe(h.identity(), "its mode 0775 lets group or others write in it"); }, 0},
    {"OthersWritableDataHome", Writer::Subnet, false, [](const Home& h) { ::chmod(h.home.c_str(), 0757); }, 022,
     [](const Home& h) { return unsafe(h.home, "its mode 0757 lets group or others write in it"); }, 0},
    {"GroupWritableDataHomeWithoutIdentity", Writer::PeerAddrs, false,
     [](const Home& h) {
         fs::remove_all(h.identity());
         ::chmod(h.home.c_str(), 0770);
     },
     022, [](const Home& h) { return unsafe(h.home, "its mode 0770 lets group or others write in it"); }, 0},
    {"GroupWritableSessionFolder", Writer::Info, false, [](const Home& h) { ::chmod(h.session().c_str(), 0775); },
     022, [](const Home& h) { return unsafe(h.session(), "its mode 0775 lets group or others write in it"); }, 0},
    {"GroupWritableOwlery", Writer::Info, false, [](const Home& h) { ::chmod(h.owlery().c_str(), 0775); }, 022,
     [](const Home& h) { return unsafe(h.owlery(), "its mode 0775 lets group or others write in it"); }, 0},
    // Folders of another user.
    {"DataHomeOfAnotherUser", Writer::Roster, true, [](const Home& h) { give_away(h.home); }, 022,
     [](const Home& h) {
         return unsafe(h.home, "it is owned by uid 4242, not by this user (uid " + std::to_string(::geteuid()) + ")");
     },
     0},
    {"SessionFolderOfAnotherUser", Writer::Info, true, [](const Home& h) { give_away(h.session()); }, 022,
     [](const Home& h) {
         return unsafe(h.session(),
                       "it is owned by uid 4242, not by this user (uid " + std::to_string(::geteuid()) + ")");
     },
     0},
    // Folders that are symbolic links.
    {"IdentityIsASymbolicLink", Writer::Roster, false, [](const Home& h) { link_away(h, h.identity()); }, 022,
     [](const Home& h) { return unsafe(h.identity(), "it is a symbolic link"); }, 0},
    {"DataHomeIsASymbolicLink", Writer::Subnet, false, [](const Home& h) { link_away(h, h.home); }, 022,
     [](const Home& h) { return unsafe(h.home, "it is a symbolic link"); }, 0},
    {"SessionFolderIsASymbolicLink", Writer::Info, false, [](const Home& h) { link_away(h, h.session()); }, 022,
     [](const Home& h) { return unsafe(h.session(), "it is a symbolic link"); }, 0},
    // Loads: a file in a folder that someone else can change reads as no file, so nothing the
    // intruder put there is trusted. In safe folders the same file loads (it is the user's).
    load_row("LoadRosterFromSafeFolders", Writer::Roster, false, [](const Home&) {}, 1),
    load_row("LoadRosterThroughLinkedIdentity", Writer::Roster, false,
             [](const Home& h) { link_away(h, h.identity()); }, 0),
    load_row("LoadRosterFromGroupWritableIdentity", Writer::Roster, false,
             [](const Home& h) { ::chmod(h.identity().c_str(), 0775); }, 0),
    load_row("LoadRosterFromDataHomeOfAnotherUser", Writer::Roster, true, [](const Home& h) { give_away(h.home); }, 0),
    load_row("LoadRosterFromIdentityOfAnotherUser", Writer::Roster, true,
             [](const Home& h) { give_away(h.identity()); }, 0),
    load_row("LoadSubnetFromSafeFolders", Writer::Subnet, false, [](const Home&) {}, 1),
    load_row("LoadSubnetFromOthersWritableDataHome", Writer::Subnet, false,
             [](const Home& h) { ::chmod(h.home.c_str(), 0757); }, 0),
    load_row("LoadSubnetThroughLinkedDataHome", Writer::Subnet, false, [](const Home& h) { link_away(h, h.home); }, 0),
    load_row("LoadPeerAddrsFromSafeFolders", Writer::PeerAddrs, false, [](const Home&) {}, 1),
    load_row("LoadPeerAddrsFromGroupWritableIdentity", Writer::PeerAddrs, false,
             [](const Home& h) { ::chmod(h.identity().c_str(), 0770); }, 0),
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class PlantedLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(PlantedLayout, IsRefusedOrSavedForThisUserAlone) {
    const Layout& l = GetParam();
    SCOPED_TRACE(writer_name(l.writer));
    Home h;
    h.lay_out();
    if (l.needs_root && ::geteuid() != 0) GTEST_SKIP() << "planting a file of another user takes root";
    l.plant(h);
    const fs::path target = h.file_of(l.writer);
    const fs::path planted = target.string() + ".tmp";
    // Held open, so that its inode cannot be given to a new file meanwhile.
    const int planted_fd = ::open(planted.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const std::string planted_text = planted_fd >= 0 ? slurp(planted) : "";
    const auto before = snapshot(h.scratch.path());

    if (l.loads) {
        EXPECT_EQ(h.load(l.writer), *l.loads)
            << (*l.loads == 0 ? "a store file in a folder someone else can change was trusted"
                              : "a store file in the user's own folders did not load");
        EXPECT_EQ(snapshot(h.scratch.path()), before) << "a load changes no file or folder";
        if (planted_fd >= 0) ::close(planted_fd);
        return;
    }

    const mode_t old_mask = ::umask(l.umask_during_write);
    const auto failure = h.write(l.writer);
    ::umask(old_mask);

    if (l.refusal) {
        ASSERT_TRUE(failure.has_value()) << "the store wrote in an unsafe folder";
        EXPECT_NE(failure->find(l.refusal(h)), std::string::npos) << *failure;
        EXPECT_EQ(snapshot(h.scratch.path()), before) << "a refused save must change no file or folder";
        return;
    }
    ASSERT_FALSE(failure.has_value()) << *failure;
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, l.saved_mode) << "the saved file's mode";
    EXPECT_EQ(st.st_mode & 022, 0u) << "no one but the user may write the saved file";
    EXPECT_EQ(st.st_uid, ::geteuid()) << "the saved file is the user's";
    EXPECT_NE(slurp(target).find("newcomer"), std::string::npos);
    if (planted_fd >= 0) {
        struct stat pst {};
        ASSERT_EQ(::fstat(planted_fd, &pst), 0);
        EXPECT_NE(st.st_ino, pst.st_ino) << "another user's temporary file must not become the store file";
        std::string now(planted_text.size() + 1, '\0');
        now.resize(static_cast<size_t>(std::max<ssize_t>(::pread(planted_fd, now.data(), now.size(), 0), 0)));
        EXPECT_EQ(now, planted_text) << "nor have this user's content written into it";
        EXPECT_FALSE(fs::exists(planted)) << "nor be left in the folder";
        ::close(planted_fd);
    }
    for (const auto& dir : {h.home, h.identity(), h.owlery(), h.session()}) {
        if (!fs::exists(dir)) continue;
        SCOPED_TRACE(dir.string());
        EXPECT_EQ(storetest::mode_of(dir) & 022, 0u) << "no folder of the store is writable by others";
    }
    if (l.umask_during_write == 0 && fs::exists(h.identity()) && before.count(h.identity().string()) == 0) {
        EXPECT_EQ(storetest::mode_of(h.identity()), 0700u) << "a folder the store makes is private";
    }
    if (l.writer == Writer::Info) {
        // Whoever can open the lock file can hold its lock.
        EXPECT_EQ(storetest::mode_of(h.session() / ".info.lock"), 0600u) << "the lock file is the user's alone";
    }
}

INSTANTIATE_TEST_SUITE_P(Store, PlantedLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// The same as the user would meet it without root: the store runs as a second user whose
// data home holds a temporary file of root's that it cannot even open. A child process
// switches to that user and saves; the parent reads what it left.
TEST(PlantedAsAnotherUser, ATemporaryFileTheUserCannotOpenIsReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to a second user takes root";
    Home h;
    h.lay_out();
    for (const auto& e : fs::recursive_directory_iterator(h.scratch.path())) give_away(e.path());
    give_away(h.scratch.path());
    const fs::path target = h.file_of(Writer::Roster);
    const fs::path planted = target.string() + ".tmp";
    spit(planted, "root's own");
    ::chmod(planted.c_str(), 0644);
    const int planted_fd = ::open(planted.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(planted_fd, 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(3);
        const auto failure = h.write(Writer::Roster);
        if (failure) {
            const std::string line = *failure + "\n";
            (void)!::write(2, line.data(), line.size());
        }
        ::_exit(failure ? 1 : 0);
    }
    // The child's descriptor becomes readable when it ends.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    pollfd ended{pidfd, POLLIN, 0};
    const int limit_ms = static_cast<int>(10000 * storetest::timeout_scale());
    const bool in_time = pidfd >= 0 && ::poll(&ended, 1, limit_ms) == 1;
    if (pidfd >= 0) ::close(pidfd);
    if (!in_time) ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(in_time) << "the save as the second user did not end";
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the save as the second user failed (its error is on standard error)";
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther) << "the saved file is the user's";
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(slurp(target).find("newcomer"), std::string::npos);
    struct stat pst {};
    ASSERT_EQ(::fstat(planted_fd, &pst), 0);
    EXPECT_NE(pst.st_ino, st.st_ino);
    EXPECT_EQ(pst.st_uid, 0u) << "the planted file is still root's";
    EXPECT_FALSE(fs::exists(planted));
    ::close(planted_fd);
}

}  // namespace
