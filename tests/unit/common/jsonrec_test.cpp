#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/jsonrec.hpp"

namespace {

struct Pair {
    uint16_t port = 0;
    std::optional<std::string> name;
    std::vector<uint64_t> list;
};

struct Outer {
    Pair inner;
};

}  // namespace

ORVO_RECORD(Outer)
ORVO_RECORD(Pair)

ORVO_RECORD_TABLE(Outer, "Outer", field("inner", &R::inner))
ORVO_RECORD_TABLE(Pair, "Pair",
                  field("port", &R::port), field("name", &R::name, Presence::Optional, Write::SkipIfNone),
                  field("list", &R::list, Presence::Default))

namespace {

struct Row {
    const char* input;
    const char* error;  // empty: reads
};

class JsonrecRead : public ::testing::TestWithParam<Row> {};

TEST_P(JsonrecRead, ReadsOrRefusesWithItsText) {
    const Row& row = GetParam();
    auto r = jsonrec::from_text<Pair>(row.input);
    if (std::string(row.error).empty()) {
        ASSERT_TRUE(r.ok()) << r.error();
    } else {
        ASSERT_FALSE(r.ok()) << row.input;
        EXPECT_EQ(r.error(), row.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, JsonrecRead,
    ::testing::Values(
        Row{R"({"port":65535})", ""}, Row{R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
        Row{R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
        Row{R"({"port":1.5})", "invalid type: floating point `1.5`, expected u16"},
        Row{R"({"port":-0})", "invalid type: floating point `-0.0`, expected u16"},
        Row{R"({"port":"1"})", "invalid type: string \"1\", expected u16"},
        Row{R"({"name":"a"})", "missing field `port`"},
        Row{R"({"port":1,"port":2})", "duplicate field `port`"},
        Row{R"({"port":1,"zzz":{"a":1,"a":2}})", ""},
        Row{R"([1])", "invalid length 1, expected struct Pair with 3 elements"},
        Row{R"([1,null])", ""}, Row{R"([1,null,[],4])", "invalid length 4, expected fewer elements in array"},
        Row{R"("x")", "invalid type: string \"x\", expected struct Pair"},
        Row{"\xEF\xBB\xBF{\"port\":1}", "a byte-order mark is not allowed at the start of JSON"}));

TEST(Jsonrec, DeepNestingIsRefusedWithoutRecursing) {
    std::string deep(1 << 20, '[');
    auto r = jsonrec::parse(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("recursion limit"), std::string::npos);
}

TEST(Jsonrec, FreeFormKeepsLastValueInFirstPosition) {
    auto d = jsonrec::parse(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(jsonrec::dump(d->value), R"({"a":3,"b":2})");
}

TEST(Jsonrec, ValueEqualityIsByValue) {
    using J = jsonrec::Json;
    EXPECT_FALSE(jsonrec::value_equal(J::parse("1"), J::parse("1.0")));
    EXPECT_TRUE(jsonrec::value_equal(J::parse(R"({"a":1,"b":[2]})"), J::parse(R"({"b":[2],"a":1})")));
}

TEST(Jsonrec, WritesFieldsInOrderAndSkipsEmptyOptionals) {
    Pair p;
    p.port = 7;
    EXPECT_EQ(jsonrec::dump(jsonrec::to_json(p)), R"({"port":7,"list":[]})");
}

// An object of many keys, some repeated (once, twice, next to each other and far apart, while
// the object is still small and once it is large): the free-form value holds each key once, at
// its first position, with its last value; a typed record still refuses its own repeated field.
TEST(Jsonrec, ManyRepeatedKeysKeepFirstPositionAndLastValue) {
    constexpr size_t kKeys = 50000;
    std::vector<std::string> order;                   // first positions
    std::unordered_map<std::string, uint64_t> last;  // last values
    std::string text = "{";
    uint64_t value = 0;
    auto add = [&](const std::string& key) {
        if (text.size() > 1) text += ",";
        text += fmt::format("\"{}\":{}", key, ++value);
        if (!last.count(key)) order.push_back(key);
        last[key] = value;
    };
    for (size_t i = 0; i < kKeys; ++i) {
        add(fmt::format("k{}", i));
        if (i == 3) add("k0");                             // while a scan finds keys
        if (i % 7 == 6) add(fmt::format("k{}", i / 2));   // once the object is large
        if (i % 1000 == 999) add(fmt::format("k{}", i));  // right after itself
    }
    add("k0");
    add(fmt::format("k{}", kKeys - 1));
    text += "}";

    auto d = jsonrec::parse(text);
    ASSERT_TRUE(d.ok()) << d.error();
    const auto& obj = d->value;
    ASSERT_EQ(obj.size(), kKeys) << "each key appears once";
    size_t pos = 0;
    for (auto it = obj.begin(); it != obj.end(); ++it, ++pos) {
        if (it.key() != order[pos] || it.value() != last[it.key()]) {
            FAIL() << "at position " << pos << ": " << it.key() << "=" << it.value().dump() << ", expected "
                   << order[pos] << "=" << last[order[pos]]
                   << " (each key at its first position, with its last value)";
        }
    }

    // A free-form map read from it keeps the same order and values.
    auto map = jsonrec::from_json<jsonrec::OrderedMap<uint64_t>>(obj);
    ASSERT_TRUE(map.ok()) << map.error();
    ASSERT_EQ(map->size(), kKeys);
    EXPECT_EQ(map->entries.front(), (std::pair<std::string, uint64_t>{"k0", last["k0"]}));
    EXPECT_EQ(map->entries.back().first, order.back());

    // The same object as a typed record: repeated unknown keys are ignored, a repeated field is not.
    std::string with_port = text;
    with_port.insert(1, R"("port":1,)");
    EXPECT_TRUE(jsonrec::from_text<Pair>(with_port).ok());
    std::string port_twice = with_port;
    port_twice.insert(port_twice.size() - 1, R"(,"port":2)");
    auto refused = jsonrec::from_text<Outer>("{\"inner\":" + port_twice + "}");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "duplicate field `port`");
}

// A repeated key replaces an object that had repeated keys of its own. Those belong to the
// dropped object only, not to a later object that happens to reuse its memory.
TEST(Jsonrec, ARepeatedKeyDropsTheRepeatsOfTheValueItReplaces) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        auto r = jsonrec::from_text<Outer>(R"({"junk":{"port":1,"port":2},"junk":0,"inner":{"port":3}})");
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->inner.port, 3);
    }
    auto kept = jsonrec::from_text<Outer>(R"({"junk":0,"inner":{"port":1,"port":2},"junk":1})");
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error(), "duplicate field `port`");
}

}  // namespace
