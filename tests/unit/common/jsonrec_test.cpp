#include <gtest/gtest.h>

#include "common/jsonrec.hpp"

namespace {

struct Pair {
    uint16_t port = 0;
    std::optional<std::string> name;
    std::vector<uint64_t> list;
};

}  // namespace

template <>
struct jsonrec::Record<Pair> {
    static const Table<Pair>& table() {
        static const Table<Pair> t{"Pair",
                                   {field("port", &Pair::port),
                                    field("name", &Pair::name, Presence::Optional, Write::SkipIfNone),
                                    field("list", &Pair::list, Presence::Default)}};
        return t;
    }
};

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

}  // namespace
