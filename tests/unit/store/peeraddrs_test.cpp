/*
 * Exercises a JSON file that maps peer names to address values, through the store's parse, upsert,
 * to_text, load and record. The tests pin the exact text written, the cases in which no write
 * happens, and the inputs the reader accepts. Record works on the file as a whole: it takes in
 * what is there, changes one key and replaces the file, so several tests compare the file before
 * and after a call.
 */
#include <gtest/gtest.h>

#include "store/peeraddrs.hpp"
#include "support/store_support.hpp"

namespace {

using peeraddrs::Json;
using peeraddrs::PeerAddrStore;
using storetest::inode_of;
using storetest::ScratchDir;
using storetest::slurp;
using storetest::spit;

TEST(PeerAddrs, RecordWritesOnlyOnChange) {
    ScratchDir dir;
    env::MapSource src(storetest::Vars{{"ORVO_HOME", (dir.path() / "home").string()}});
    const auto path = peeraddrs::peer_addrs_path(src);
    EXPECT_EQ(path, dir.path() / "home" / "identity" / "peer-addrs.json");

    // This test makes neither home nor identity, so the first record also has to create the
    // folders on the way to the file.
    ASSERT_TRUE(PeerAddrStore::record(path, "peer", Json::parse(R"({"ip":"10.0.0.1","port":1})")).ok());
    EXPECT_EQ(slurp(path), "{\n  \"addrs\": {\n    \"peer\": {\n      \"ip\": \"10.0.0.1\",\n      \"port\": 1\n    }\n  }\n}");
    struct Row {
        const char* what;
        const char* value;
        bool rewrites;
    };
    // The rows run in order on one file, each against what the row before left. The last row
    // rewrites only because the third left 1.0 there.
    const Row rows[] = {
        {"same value", R"({"ip":"10.0.0.1","port":1})", false},
        {"members in another order", R"({"port":1,"ip":"10.0.0.1"})", false},
        {"1.0 is not 1", R"({"ip":"10.0.0.1","port":1.0})", true},
        {"back to 1", R"({"ip":"10.0.0.1","port":1})", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto before = inode_of(path);
        const std::string text = slurp(path);
        ASSERT_TRUE(PeerAddrStore::record(path, "peer", Json::parse(row.value)).ok());
        // Every write renames a new file into place, so the inode tells a rewrite.
        EXPECT_EQ(inode_of(path) != before, row.rewrites);
        if (!row.rewrites) {
            EXPECT_EQ(slurp(path), text);
        }
    }
    // The newline right after 1 matters: it proves the integer form came back, since 1.0 would not
    // match.
    EXPECT_NE(slurp(path).find("\"ip\": \"10.0.0.1\",\n      \"port\": 1\n"), std::string::npos);
}

TEST(PeerAddrs, KeysInByteOrderAndReadingRules) {
    PeerAddrStore store;
    EXPECT_TRUE(store.upsert("b", Json(1)));
    EXPECT_TRUE(store.upsert("B", Json(2)));
    EXPECT_TRUE(store.upsert("a", Json(3)));
    EXPECT_FALSE(store.upsert("a", Json(3)));
    // Byte order puts B (0x42) before a (0x61), whatever the order of insertion; an order that
    // ignores case would put a first.
    EXPECT_EQ(store.to_text(), "{\n  \"addrs\": {\n    \"B\": 2,\n    \"a\": 3,\n    \"b\": 1\n  }\n}");
    EXPECT_EQ(PeerAddrStore{}.to_text(), "{\n  \"addrs\": {}\n}");

    struct Row {
        const char* text;
        int count;  // -1: unreadable
    };
    // Unknown members are skipped and a missing addrs counts as empty. A top-level array is read
    // by position, so its first element is the address map, here with the two keys k and j. A
    // repeated addrs is refused, while a repeated key inside a value is accepted.
    const Row rows[] = {{R"({"addrs":{"k":[1,{"x":null}]},"other":1})", 1}, {R"({})", 0},
                        {R"([{"k":1,"j":2}])", 2},                         {"[]", 0},
                        {R"({"addrs":[]})", -1},                           {R"({"addrs":{},"addrs":{}})", -1},
                        {R"({"addrs":{"k":{"a":1,"a":2}}})", 1},           {"{} {}", -1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto got = PeerAddrStore::parse(row.text);
        ASSERT_EQ(got.ok(), row.count >= 0);
        if (got.ok()) {
            EXPECT_EQ(static_cast<int>(got->addrs.size()), row.count);
        }
    }
}

TEST(PeerAddrs, UnreadableFileIsSetAsideAtTheNextChange) {
    ScratchDir dir;
    const auto path = dir.path() / "peer-addrs.json";
    spit(path, R"({"addrs":{"old":1})");  // cut short
    // The record succeeds although the old content cannot be parsed. The new file starts empty, so
    // it holds one key, and the old bytes survive only in the copy set aside.
    ASSERT_TRUE(PeerAddrStore::record(path, "new", Json("addr")).ok());
    auto now = PeerAddrStore::load(path);
    ASSERT_EQ(now.addrs.size(), 1u);
    EXPECT_EQ(now.addrs.count("new"), 1u);
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("peer-addrs.json.unreadable-", 0) == 0) {
            ++aside;
            EXPECT_EQ(slurp(e.path()), R"({"addrs":{"old":1})");
        }
    EXPECT_EQ(aside, 1);

    // A regular file stands where the parent folder should be, so the folder cannot be made and
    // record must return an error with a text.
    spit(dir.path() / "file", "");
    auto r = PeerAddrStore::record(dir.path() / "file" / "peer-addrs.json", "k", Json(1));
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().to_string().empty());
}

}  // namespace

namespace {

// Inside the file a value sits two levels deep: one the reader takes alone may still make the
// file too deep for it, and a file that does not read back would lose every address it held.
TEST(PeerAddrs, AValueTheFileCouldNotReadBackIsRefusedAndChangesNoFile) {
    ScratchDir dir;
    const auto path = dir.path() / "peer-addrs.json";
    ASSERT_TRUE(PeerAddrStore::record(path, "held", Json("addr")).ok());
    const std::string before = slurp(path);
    auto nested = [](size_t depth) { return Json::parse(std::string(depth, '[') + std::string(depth, ']')); };
    // The file's outer object and the addrs object add two levels: 127 + 2 = 129 is over the limit
    // of 128, and 126 + 2 = 128 below just fits.
    auto r = PeerAddrStore::record(path, "deep", nested(127));
    ASSERT_FALSE(r.ok()) << "a file nested 129 levels deep was written";
    EXPECT_EQ(r.error().to_string(), "refusing to write " + path.string() +
                                         ": its text would not read back: recursion limit exceeded: "
                                         "nesting deeper than 128 levels");
    EXPECT_EQ(slurp(path), before);
    ASSERT_TRUE(PeerAddrStore::record(path, "deep", nested(126)).ok());
    EXPECT_EQ(PeerAddrStore::load(path).addrs.size(), 2u);
}

}  // namespace
