/*
 * Exercises the store of named subnets, each with a seed, an epoch and a creation time, from
 * creation through saving, reading and recovery. Names are unique and compared by exact case, and
 * a refused creation leaves the existing subnet as it was. Files are written with private modes,
 * which the tests check on the saved file, on its folders and on a copy set aside. As with loading
 * a missing file, loading an unreadable one gives an empty store, and the next save moves the old
 * file away before writing.
 */
#include <array>

#include <gtest/gtest.h>

#include "store/subnet.hpp"
#include "support/store_support.hpp"

namespace {

using storetest::ScratchDir;
using storetest::slurp;
using storetest::spit;
using subnet::SubnetError;
using subnet::SubnetStore;

// Fills the seed with consecutive byte values, so its hex form can be read off: starting at 0 it
// runs from 00 to 13, which is 40 digits for 20 bytes.
std::array<uint8_t, 20> seed_of(uint8_t first) {
    std::array<uint8_t, 20> s{};
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first + i);
    return s;
}

TEST(Subnet, CreateAppendsOnceAndSavesPrivately) {
    ScratchDir dir;
    env::MapSource src(storetest::Vars{{"ORVO_HOME", (dir.path() / "home").string()}});
    SubnetStore store = SubnetStore::load(src);
    EXPECT_TRUE(store.subnets.empty());

    auto made = store.create("Mesh", seed_of(0), 3);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made.value()->seed_hex, "000102030405060708090a0b0c0d0e0f10111213");
    EXPECT_EQ(made.value()->seed_hex.size(), 40u);
    EXPECT_FALSE(made.value()->created.empty());
    EXPECT_TRUE(store.create("mesh", seed_of(1), 1).ok());  // case matters

    // Uses a different seed and epoch on purpose, so the lookups below would show it if the
    // refused call had overwritten anything.
    auto again = store.create("Mesh", seed_of(9), 99);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().to_string(), "subnet already exists: Mesh");
    EXPECT_EQ(store.subnets.size(), 2u);
    EXPECT_EQ(store.find("Mesh")->epoch, 3u);
    EXPECT_EQ(store.find("Mesh")->seed_hex, "000102030405060708090a0b0c0d0e0f10111213");
    EXPECT_EQ(store.find("MESH"), nullptr);

    ASSERT_TRUE(store.save(src).ok());
    const auto path = dir.path() / "home" / "identity" / "subnet.json";
    EXPECT_EQ(storetest::mode_of(path), 0600u);
    EXPECT_EQ(storetest::mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(storetest::mode_of(dir.path() / "home"), 0700u);
    // The creation time is not passed in by the test, so the expected text borrows it from the
    // store.
    const std::string created = store.subnets[0].created;
    const std::string first = "{\n  \"subnets\": [\n    {\n      \"name\": \"Mesh\",\n"
                              "      \"seed_hex\": \"000102030405060708090a0b0c0d0e0f10111213\",\n"
                              "      \"epoch\": 3,\n      \"created\": \"" + created +
                              "\",\n      \"hide_new_endpoints\": false\n    },\n";
    // Compares only the part up to the end of the first subnet. No user line appears there,
    // because an unset user is left out of the text.
    EXPECT_EQ(slurp(path).substr(0, first.size()), first);
    auto back = SubnetStore::load(src);
    EXPECT_EQ(back.subnets, store.subnets);

    // A file others could read is read, and replaced by a private one.
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(SubnetStore::load_from(path).subnets.size(), 2u);
    ASSERT_TRUE(back.save_to(path).ok());
    EXPECT_EQ(storetest::mode_of(path), 0600u);
}

TEST(Subnet, ReadingRules) {
    struct Row {
        const char* what;
        const char* text;
        int count;  // -1: unreadable
    };
    // Reading checks shape and types, not the seed's content: "zz" is no hex, yet the row loads. A
    // missing creation time, an epoch that is not a non-negative whole number, or a repeated key
    // makes the whole text unreadable. In the array form the sixth value is required.
    const Row rows[] = {
        {"no hide flag reads false, null user none",
         R"({"subnets":[{"name":"a","seed_hex":"zz","epoch":1,"user":null,"created":"x"}]})", 1},
        {"no subnets key", "{}", 0},
        {"negative epoch", R"({"subnets":[{"name":"a","seed_hex":"s","epoch":-1,"created":"x"}]})", -1},
        {"fractional epoch", R"({"subnets":[{"name":"a","seed_hex":"s","epoch":1.5,"created":"x"}]})", -1},
        {"no created", R"({"subnets":[{"name":"a","seed_hex":"s","epoch":1}]})", -1},
        {"array of six values", R"([[["a","s",1,null,null,"x"]]])", 1},
        {"array of five values", R"([[["a","s",1,null,null]]])", -1},
        {"empty store array", "[]", 0},
        {"name twice", R"({"subnets":[{"name":"a","name":"b","seed_hex":"s","epoch":1,"created":"x"}]})", -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto got = SubnetStore::parse(row.text);
        ASSERT_EQ(got.ok(), row.count >= 0) << (got.ok() ? "" : got.error());
        if (!got.ok()) continue;
        ASSERT_EQ(static_cast<int>(got->subnets.size()), row.count);
        if (row.count) {
            EXPECT_FALSE(got->subnets[0].hide_new_endpoints);
            EXPECT_FALSE(got->subnets[0].user.has_value());
            // Writing is not symmetrical for the two optional fields: an absent user stays absent,
            // while the flag is spelled out even when it is false.
            EXPECT_EQ(got->to_text().find("\"user\""), std::string::npos);
            EXPECT_NE(got->to_text().find("\"hide_new_endpoints\": false"), std::string::npos);
        }
    }
}

TEST(Subnet, TextsAndClock) {
    EXPECT_EQ(SubnetError::NotFound("x").to_string(), "subnet not found: x");
    EXPECT_EQ(SubnetError::Io("disk").to_string(), "subnet store io: disk");
    // Bytes below 0x10 must keep their leading zero, or the digits could not be split back into
    // bytes.
    const uint8_t low[] = {0x00, 0x0f, 0xa0};
    EXPECT_EQ(subnet::seed_hex(low), "000fa0");
    using std::chrono::system_clock;
    // Times before the epoch are clamped to 0 instead of giving a negative number, and fractions
    // are cut off, not rounded: 61999 ms gives 61.
    EXPECT_EQ(subnet::unix_secs_text(system_clock::time_point{} - std::chrono::hours(1)), "0");
    EXPECT_EQ(subnet::unix_secs_text(system_clock::time_point{} + std::chrono::milliseconds(61999)), "61");
}

// The seeds of a file that does not read must survive the save that follows its load.
TEST(Subnet, UnreadableFileIsSetAsidePrivately) {
    ScratchDir dir;
    const auto path = dir.path() / "subnet.json";
    // Only the negative epoch makes this unreadable; the seed in it is what must not be lost.
    const std::string spoiled = R"({"subnets":[{"name":"a","seed_hex":"secret","epoch":-1,"created":"1"}]})";
    spit(path, spoiled);
    ::chmod(path.c_str(), 0644);
    SubnetStore store = SubnetStore::load_from(path);
    ASSERT_TRUE(store.subnets.empty());
    ASSERT_TRUE(store.create("b", seed_of(0), 1).ok());
    ASSERT_TRUE(store.save_to(path).ok());
    EXPECT_EQ(SubnetStore::load_from(path).subnets.size(), 1u);
    int aside = 0;
    // The file starts out readable by others, so finding mode 0600 on the copy shows that setting
    // it aside also tightens its permissions.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        if (e.path().filename().string().rfind("subnet.json.unreadable-", 0) != 0) continue;
        ++aside;
        EXPECT_EQ(slurp(e.path()), spoiled);
        EXPECT_EQ(storetest::mode_of(e.path()), 0600u);
    }
    EXPECT_EQ(aside, 1);
}

}  // namespace
