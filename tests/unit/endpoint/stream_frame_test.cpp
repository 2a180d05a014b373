// The body reader both stream protocols decode with: each read takes what it needs or fails
// and leaves the position where it was, so a caller may try another reading; a field above
// its limit is refused before any of its bytes are taken.
#include "endpoint/stream_frame.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using stream_frame::BodyFault;
using stream_frame::BodyReader;

std::string u32(uint32_t v) {
    std::string b;
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
    return b;
}

TEST(StreamFrameBody, AFailedReadLeavesThePositionAndSaysWhy) {
    struct Row {
        const char* name;
        std::string body;
        size_t start;
        std::function<std::optional<BodyFault>(BodyReader&)> read;
        std::optional<BodyFault> want;  // none: the read succeeds
        size_t end;                     // the position after it
    };
    auto fault = [](auto r) -> std::optional<BodyFault> {
        if (r.ok()) return std::nullopt;
        return r.error();
    };
    const Row rows[] = {
        {"u64 of 7 bytes", std::string(7, 'x'), 0, [&](BodyReader& r) { return fault(r.u64()); }, BodyFault::Truncated, 0},
        {"u32 whole", u32(9), 0, [&](BodyReader& r) { return fault(r.u32()); }, std::nullopt, 4},
        {"field cut in its bytes", u32(5) + "abc", 0, [&](BodyReader& r) { return fault(r.field()); },
         BodyFault::Truncated, 0},
        {"field cut in its length", std::string(2, '\0'), 0, [&](BodyReader& r) { return fault(r.field()); },
         BodyFault::Truncated, 0},
        {"field above its limit", u32(5) + "abcde", 0, [&](BodyReader& r) { return fault(r.field(4)); },
         BodyFault::FieldTooLong, 0},
        {"field at its limit", u32(4) + "abcd", 0, [&](BodyReader& r) { return fault(r.field(4)); }, std::nullopt, 8},
        {"take past the end", "abc", 2, [&](BodyReader& r) { return fault(r.take(SIZE_MAX)); }, BodyFault::Truncated, 2},
        {"start past the end", "abc", 5, [&](BodyReader& r) { return fault(r.u8()); }, BodyFault::Truncated, 5},
        {"array whole", "0123456789", 1, [&](BodyReader& r) { return fault(r.array<8>()); }, std::nullopt, 9},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        BodyReader r(row.body, row.start);
        EXPECT_EQ(row.read(r), row.want);
        EXPECT_EQ(r.position(), row.end);
    }
}

TEST(StreamFrameBody, AFieldWrittenIsReadBack) {
    std::string body;
    stream_frame::put_field(body, "net");
    stream_frame::put_field(body, "");
    EXPECT_EQ(body, u32(3) + "net" + u32(0));
    BodyReader r(body);
    auto a = r.field();
    auto b = r.field();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value(), "net");
    EXPECT_EQ(b.value(), "");
    EXPECT_EQ(r.remaining(), 0u);
}

}  // namespace
