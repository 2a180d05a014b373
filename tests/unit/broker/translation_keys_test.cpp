/*
 * Checks the parts of translation that need no running program: the bytes a key name stands for,
 * the reading of the program's output lines, the lines written to it, the commit deadline setting
 * and the capture that holds back raw input. The first four are fed from literals and tables, and
 * the deadline reads a map instead of the process's environment, so no case depends on another.
 * The last test differs: one capture is opened, filled, flushed and reopened, and its steps must
 * stay in order.
 */
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "broker/translation.hpp"

namespace {

using translation::KeyCmd;

// No value in bytes means the name is refused. The field is a std::string because a key may send a
// NUL byte, which a C string literal would turn into an empty string.
struct KeyCase {
    const char* name;
    std::optional<std::string> bytes;
};

// Named keys and chords ignore case, and surrounding white space is dropped, but a single
// character keeps its case: "X" gives "X". A chord with a letter gives the letter's low five bits,
// so "ctrl+c" is 0x63 & 0x1f = 0x03; "ctrl+?" breaks that pattern with 0x7f. "c" and "-" alone are
// plain characters, though "c-" begins a chord.
TEST(TranslationKeys, KeyNamesGiveTheirBytes) {
    const KeyCase cases[] = {
        {"enter", "\r"},     {"Enter", "\r"},       {"  RETURN \t", "\r"}, {"cr", "\r"},
        {"lf", "\n"},        {"tab", "\t"},         {"Escape", "\x1b"},    {"bs", "\x7f"},
        {"space", " "},      {"up", "\x1b[A"},      {"left", "\x1b[D"},    {"end", "\x1b[F"},
        {"pgdn", "\x1b[6~"}, {"PageUp", "\x1b[5~"}, {"del", "\x1b[3~"},    {"ins", "\x1b[2~"},
        {"ctrl+c", "\x03"},  {"C-C", "\x03"},       {"ctrl+Z", "\x1a"},    {"ctrl+space", std::string(1, '\0')},
        {"c-@", std::string(1, '\0')},              {"ctrl+[", "\x1b"},    {"c-\\", "\x1c"},
        {"ctrl+]", "\x1d"},  {"ctrl+^", "\x1e"},    {"ctrl+_", "\x1f"},    {"ctrl+?", "\x7f"},
        {"x", "x"},          {"X", "X"},            {" q ", "q"},          {"\xc3\xa9", "\xc3\xa9"},
        {"c", "c"},          {"-", "-"},
        // Nothing: two letters, a chord of two letters or of another character, an empty chord.
        {"hi", std::nullopt},     {"ctrl+ab", std::nullopt}, {"ctrl+1", std::nullopt},
        {"c-", std::nullopt},     {"ctrl+", std::nullopt},   {"", std::nullopt},
        {"   ", std::nullopt},    {"f13", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("key name \"") + c.name + "\"");
        EXPECT_EQ(translation::key_bytes(c.name), c.bytes);
    }
}

// Bad stands for a refused line and has no counterpart in the parsed variant, so the loop deals
// with it before the switch.
enum class Form { Key, Text, Delay, Commit, Bad };

struct CmdCase {
    const char* line;
    Form form;
    std::string detail;  // the name, text or delay; for Bad, a part of the error text
};

// The forms are tried as key, text, delay, commit, and a form whose field has the wrong type or is
// repeated is passed over, not refused outright. So {"key":5,"text":"hi"} fails as a key and is
// then taken as a text. Unknown extra fields do no harm.
TEST(TranslationKeys, OutputLinesReadAsTheFirstMatchingForm) {
    const CmdCase cases[] = {
        {R"({"key":"enter"})", Form::Key, "enter"},
        {R"({"text":"hi","key":"x"})", Form::Key, "x"},  // key wins over text
        {R"({"key":5,"text":"hi"})", Form::Text, "hi"},  // a key of the wrong type is no Key
        {R"({"key":"a","key":"b","text":"t"})", Form::Text, "t"},  // a repeated field disqualifies
        {R"({"delay_ms":250})", Form::Delay, "250"},
        {R"({"delay_ms":18446744073709551615})", Form::Delay, "18446744073709551615"},
        {R"({"commit":false})", Form::Commit, ""},
        {R"({"commit":true,"extra":[1,2]})", Form::Commit, ""},
        {R"({"delay_ms":-1})", Form::Bad, "data did not match any variant of untagged enum KeyCmd"},
        {R"({"delay_ms":1.5})", Form::Bad, "data did not match any variant of untagged enum KeyCmd"},
        {R"({"commit":"yes"})", Form::Bad, "data did not match any variant of untagged enum KeyCmd"},
        {R"({})", Form::Bad, "data did not match any variant of untagged enum KeyCmd"},
        {R"(42)", Form::Bad, "data did not match any variant of untagged enum KeyCmd"},
        {"bogus", Form::Bad, ""},
        {R"({"key":"a"} trailing)", Form::Bad, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("line ") + c.line);
        auto r = translation::parse_key_cmd(c.line);
        if (c.form == Form::Bad) {
            ASSERT_FALSE(r.ok());
            // An empty detail is found at position 0 of any message, so those cases rest on the
            // next check, which asks for some error text.
            EXPECT_NE(r.error().find(c.detail), std::string::npos) << r.error();
            EXPECT_FALSE(r.error().empty());
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        const auto& cmd = r.value().cmd;
        switch (c.form) {
            case Form::Key:
                // The assertion must come first, since std::get throws when the variant holds
                // another form.
                ASSERT_TRUE(std::holds_alternative<KeyCmd::Key>(cmd));
                EXPECT_EQ(std::get<KeyCmd::Key>(cmd).name, c.detail);
                break;
            case Form::Text:
                ASSERT_TRUE(std::holds_alternative<KeyCmd::Text>(cmd));
                EXPECT_EQ(std::get<KeyCmd::Text>(cmd).text, c.detail);
                break;
            case Form::Delay:
                ASSERT_TRUE(std::holds_alternative<KeyCmd::Delay>(cmd));
                EXPECT_EQ(std::to_string(std::get<KeyCmd::Delay>(cmd).delay_ms), c.detail);
                break;
            // Bad has already left the loop, so this is Commit alone. The flag's value is not
            // compared: true and false both have to parse as a commit.
            default:
                EXPECT_TRUE(std::holds_alternative<KeyCmd::Commit>(cmd));
        }
    }
}

TEST(TranslationKeys, MessagesToTheProgramAreCompactLinesInFieldOrder) {
    EXPECT_EQ(translation::ToBinary::init("ep-1", "host").to_json_line(),
              R"({"type":"init","endpoint_id":"ep-1","node":"host"})");
    // The newline has to come out escaped, because a raw one would split the message in two for a
    // program that reads line by line.
    EXPECT_EQ(translation::ToBinary::event("a\"b\nc").to_json_line(), R"({"type":"event","envelope":"a\"b\nc"})");
    EXPECT_EQ(translation::ToBinary::input().to_json_line(), R"({"type":"input"})");
    // 0xff is not valid UTF-8, so it is replaced by U+FFFD, whose bytes are ef bf bd, and the line
    // stays valid JSON.
    EXPECT_EQ(translation::ToBinary::event("\xff").to_json_line(), "{\"type\":\"event\",\"envelope\":\"\xef\xbf\xbd\"}");
}

// Anything but plain decimal digits that fit in 64 bits gives the default of 5000 ms:
// 18446744073709551616 is 2^64, one too many. Zero is a valid setting and must not be mistaken for
// unset.
TEST(TranslationKeys, CommitDeadlineSetting) {
    using std::chrono::milliseconds;
    const struct {
        std::optional<std::string> value;
        milliseconds want;
    } cases[] = {
        {std::nullopt, milliseconds(5000)}, {"250", milliseconds(250)}, {"0", milliseconds(0)},
        {" 250", milliseconds(5000)},       {"250ms", milliseconds(5000)}, {"-1", milliseconds(5000)},
        {"", milliseconds(5000)},           {"\xff", milliseconds(5000)},
        {"18446744073709551616", milliseconds(5000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : std::string("unset"));
        std::map<std::string, std::string> vars;
        // Left out of the map when there is no value, so that unset and set-but-empty are two
        // separate cases.
        if (c.value) vars["ORVO_INJECT_COMMIT_DEADLINE_MS"] = *c.value;
        EXPECT_EQ(translation::inject_commit_deadline(env::MapSource(vars)), c.want);
    }
    // A huge setting is cut so that adding it to the clock cannot overflow.
    env::MapSource huge(std::map<std::string, std::string>{{"ORVO_INJECT_COMMIT_DEADLINE_MS", "18446744073709551615"}});
    // The test fixes a range, not the exact cut: at least 365 days, at most 2^50 ms.
    EXPECT_GE(translation::inject_commit_deadline(huge), std::chrono::hours(24 * 365));
    EXPECT_LE(translation::inject_commit_deadline(huge).count(), int64_t{1} << 50);
}

TEST(TranslationKeys, CaptureHoldsBackUntilTakenEmpty) {
    translation::InputCapture cap;
    const auto admit = [](bool) { return true; };  // the input path's count, which always has room here
    EXPECT_EQ(cap.hold_if_active("early", admit), std::nullopt) << "no window open yet";
    cap.begin();
    EXPECT_EQ(cap.hold_if_active("a", admit), true);
    EXPECT_EQ(cap.hold_if_active("b", admit), true);
    std::vector<std::string> queued;
    // The sink calls back into the capture from inside the flush, so the flush must leave the
    // capture open and usable while it queues.
    translation::InputSink sink = [&](std::string b) {
        queued.push_back(b);
        // Bytes that come while the flush is queueing are still held back and queued in order.
        if (queued.size() == 1) {
            EXPECT_EQ(cap.hold_if_active("c", admit), true);
        }
        return true;
    };
    translation::flush_captured_input(cap, sink);
    // "a" and "b" were held before the flush and come out joined as one item. "c" arrived during
    // it, so it needs a second take, and the window closes when a take finds nothing.
    EXPECT_EQ(queued, (std::vector<std::string>{"ab", "c"}));
    EXPECT_FALSE(cap.capturing());
    EXPECT_EQ(cap.hold_if_active("late", admit), std::nullopt) << "after the flush raw input goes straight to the queue";
    cap.begin();
    EXPECT_EQ(cap.hold_if_active("x", admit), true);
    cap.begin();
    EXPECT_EQ(cap.take(), std::nullopt) << "begin empties what an earlier window held";
}

}  // namespace
