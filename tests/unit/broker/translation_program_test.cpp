// The translation program end to end, with small sh programs written for each case.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker/support/effect_scratch.hpp"
#include "broker/translation.hpp"
#include "common/channel.hpp"
#include "common/env.hpp"

namespace {

using namespace std::chrono_literals;
using effect_scratch::read_file;
using effect_scratch::scaled;
using effect_scratch::TempDir;
using effect_scratch::write_file;

constexpr const char* kDeadlineVar = "ORVO_INJECT_COMMIT_DEADLINE_MS";
// Admits every held-back byte, as the input path does while its queue has room.
bool admit_all(bool) { return true; }

// Answers every event with keys (one of them in a line far too long, one a bare word, one
// with terminal control in it) and commits when it is told of raw input; logs what it reads.
constexpr const char* kTypist = R"(#!/bin/sh
log="$(dirname "$0")/stdin.log"
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$log"
  case "$line" in
    *'"type":"event"'*)
      printf '%s\n' '{"key":"Enter"}' '   {"text":"hi"}   ' '' 'bogus'
      head -c 1100000 /dev/zero | tr '\0' x; echo
      printf 'bad\033[2J\n'
      printf '%s\n' '{"key":"pgdn"}' '{"key":"ctrl+ab"}' '{"key":"C-C"}'
      ;;
    *'"type":"input"'*)
      printf '%s\n' '{"commit":true}' ;;
  esac
done
)";

class TranslationProgram : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = env::get_raw(kDeadlineVar);
        set_deadline(scaled(10s));
    }
    void TearDown() override {
        if (saved_) env::set(kDeadlineVar, *saved_);
        else env::unset(kDeadlineVar);
    }
    static void set_deadline(std::chrono::milliseconds ms) { env::set(kDeadlineVar, std::to_string(ms.count())); }

    std::string program(std::string_view body) {
        auto p = dir_ / "prog.sh";
        write_file(p, body, true);
        return p.string();
    }

    translation::InputSink sink() {
        return [tx = typed_.first](std::string b) mutable { return tx.try_send(std::move(b)).ok(); };
    }

    // The next item the program (or a flush) put on the session's input.
    std::string next_typed() {
        auto r = typed_.second.recv_timeout(scaled(10s));
        if (!r.ok()) {
            ADD_FAILURE() << "nothing was typed within the bound";
            return "<nothing>";
        }
        return r.value();
    }

    template <class F>
    static bool eventually(F&& done) {
        auto until = std::chrono::steady_clock::now() + scaled(10s);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    TempDir dir_;
    std::pair<channel::Sender<std::string>, channel::Receiver<std::string>> typed_ = channel::unbounded<std::string>();
    std::optional<std::string> saved_;
};

TEST_F(TranslationProgram, TypesKeysAndReleasesHeldBackInputAfterTheCommit) {
    testing::internal::CaptureStderr();
    auto t = translation::start_translation("ep-1", "node-1", sink(), program(kTypist));
    ASSERT_TRUE(t) << "the program must start";
    auto child = t->child();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first text" : "second text");
        ASSERT_TRUE(t->send_text(round == 0 ? "hello" : "again").ok());
        EXPECT_EQ(next_typed(), "\r");
        EXPECT_EQ(next_typed(), "hi");
        EXPECT_EQ(next_typed(), "\x1b[6~");
        EXPECT_EQ(next_typed(), "\x03") << "ctrl+ab types nothing; C-C is 0x03";
        // Raw input while the text is typed is held back, and queued after the keys.
        EXPECT_EQ(t->capture().hold_if_active("RAW", admit_all), true) << "the capture window is open during a text";
        t->send_input_notice();
        EXPECT_EQ(next_typed(), "RAW");
        EXPECT_TRUE(eventually([&] { return !t->capture().capturing(); })) << "the commit closes the window";
    }
    EXPECT_TRUE(t->usable());

    t.reset();  // the session row goes: the worker terminates the program
    EXPECT_TRUE(eventually([&] { return child->reaped(); })) << "dropping the translation ends the program";
    std::string err = testing::internal::GetCapturedStderr();

    const std::string log = read_file(dir_ / "stdin.log");
    EXPECT_EQ(log,
              "{\"type\":\"init\",\"endpoint_id\":\"ep-1\",\"node\":\"node-1\"}\n"
              "{\"type\":\"event\",\"envelope\":\"hello\"}\n{\"type\":\"input\"}\n"
              "{\"type\":\"event\",\"envelope\":\"again\"}\n{\"type\":\"input\"}\n");

    size_t bad = 0;
    for (size_t p = err.find("TRANSLATION_BIN_BAD_LINE: "); p != std::string::npos;
         p = err.find("TRANSLATION_BIN_BAD_LINE: ", p + 1))
        ++bad;
    EXPECT_EQ(bad, 6u) << "per text: the bare word, the overlong line and the control line; not the empty one\n"
                       << err.substr(0, 4000);
    EXPECT_NE(err.find(": bogus\n"), std::string::npos) << err.substr(0, 4000);
    EXPECT_NE(err.find("line longer than 1048576 bytes: xxx"), std::string::npos) << err.substr(0, 4000);
    EXPECT_NE(err.find(": bad\\u{1b}[2J\n"), std::string::npos) << "control characters are escaped";
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << "no raw terminal control reaches standard error";
    EXPECT_LT(err.size(), 20000u) << "an overlong line is not echoed whole";
}

// A text that is not committed in time: the keys typed stay typed, held-back input and texts
// still waiting go in raw, and the session falls back to raw injection for good.
TEST_F(TranslationProgram, MissedCommitFaultsAndFallsBackToRaw) {
    set_deadline(scaled(1500ms));
    const char* slow = R"(#!/bin/sh
while IFS= read -r line; do
  case "$line" in
    *'"type":"event"'*) printf '%s\n' '{"text":"a"}' '{"delay_ms":100000000}' '{"commit":true}' ;;
  esac
done
)";
    testing::internal::CaptureStderr();
    auto t = translation::start_translation("ep", "", sink(), program(slow));
    ASSERT_TRUE(t);
    auto child = t->child();
    ASSERT_TRUE(t->send_text("first").ok());
    EXPECT_EQ(next_typed(), "a");
    EXPECT_EQ(t->capture().hold_if_active("RAW", admit_all), true);
    ASSERT_TRUE(t->send_text("queued").ok()) << "a second text waits behind the first";

    EXPECT_EQ(next_typed(), "RAW") << "held-back input is released when the deadline passes";
    EXPECT_EQ(next_typed(), "queued") << "a text waiting at the fault is injected raw";
    EXPECT_TRUE(eventually([&] { return child->reaped(); }));
    EXPECT_FALSE(t->usable());
    EXPECT_TRUE(eventually([&] { return !t->send_text("late").ok(); })) << "the worker has ended";
    EXPECT_EQ(t->capture().hold_if_active("after", admit_all), std::nullopt) << "after a fault raw input is not held back";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE — terminating binary, "
                       "reverting to raw inject\n"),
              std::string::npos)
        << err;
}

struct FaultCase {
    const char* name;
    const char* script;
    int64_t deadline_ms;  // scaled unless 0
    size_t text_bytes;
    const char* reason;
    bool text_goes_raw;  // the program never got the text, so it is typed raw
};

// "ready" tells the test that the program has set itself up.
const FaultCase kFaults[] = {
    {"zero_deadline",
     "#!/bin/sh\nwhile IFS= read -r l; do printf '%s\\n' '{\"commit\":true}'; done\n", 0, 5,
     "no {commit} within INJECT_COMMIT_DEADLINE", false},
    {"input_closed", "#!/bin/sh\nexec <&-\n: > \"$(dirname \"$0\")/ready\"\nexec sleep 30\n", 10000, 5,
     "stdin write failed", true},
    {"stops_reading", "#!/bin/sh\n: > \"$(dirname \"$0\")/ready\"\nexec sleep 30\n", 300, 1 << 20,
     "stdin write failed", true},
};

class TranslationFault : public TranslationProgram, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(TranslationFault, EndsTheProgramWithTheReason) {
    const auto& c = GetParam();
    set_deadline(c.deadline_ms == 0 ? 0ms : scaled(std::chrono::milliseconds(c.deadline_ms)));
    testing::internal::CaptureStderr();
    auto t = translation::start_translation("ep", "", sink(), program(c.script));
    ASSERT_TRUE(t);
    auto child = t->child();
    if (std::string(c.script).find("ready") != std::string::npos) {
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir_ / "ready"); }));
    }
    const std::string text(c.text_bytes, 'z');
    ASSERT_TRUE(t->send_text(text).ok());
    const bool behind = t->send_text("behind").ok();  // refused once the fault is already seen
    // A program that ignores the closing of its input is killed; no wait outlives the bound.
    EXPECT_TRUE(eventually([&] { return child->reaped(); })) << "the fault must end the program";
    EXPECT_FALSE(t->usable());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("TRANSLATION_FAULT: ") + c.reason + " — terminating binary"), std::string::npos)
        << err;
    // Every text that was taken is typed, by the program or raw: a taken text is answered as
    // delivered. The program's own keys come to nothing here (no commit in time, or no text).
    if (c.text_goes_raw) {
        std::string got = next_typed();
        EXPECT_TRUE(got == text) << "the text the program never got is typed raw; got " << got.size() << " bytes";
    }
    if (behind) {
        EXPECT_EQ(next_typed(), "behind") << "a text waiting behind it is typed raw";
    }
    EXPECT_TRUE(typed_.second.try_recv().error() == channel::RecvError::Timeout) << "nothing else may be typed";
}

INSTANTIATE_TEST_SUITE_P(Faults, TranslationFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The program is started by the same rules as a session's child: a bare name is found only on
// the PATH the program gets (none when PATH is unset), and a file found that cannot be
// executed is reported as such.
TEST_F(TranslationProgram, ProgramThatCannotStartLeavesTheSessionRaw) {
    write_file(dir_ / "plain.txt", "not a program");
    std::filesystem::create_directories(dir_ / "bin");
    write_file(dir_ / "bin" / "orvo-not-executable", "#!/bin/sh\nexit 0\n");
    const std::string keep = "keep";
    const struct {
        std::string path;
        std::optional<std::string> search;  // PATH while it starts; `keep`: unchanged, none: unset
        std::string error;
    } cases[] = {
        {(dir_ / "missing").string(), keep, "No such file or directory (os error 2)"},
        {"orvo-no-such-program-anywhere", keep, "No such file or directory (os error 2)"},
        {(dir_ / "plain.txt").string(), keep, "Permission denied (os error 13)"},
        {dir_.path().string(), keep, "Permission denied (os error 13)"},
        {"sh", std::nullopt, "No such file or directory (os error 2)"},
        {"orvo-not-executable", (dir_ / "bin").string(), "Permission denied (os error 13)"},
    };
    const std::optional<std::string> saved = env::get_raw("PATH");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " with PATH " + c.search.value_or("unset"));
        if (!c.search) env::unset("PATH");
        else if (*c.search != keep) env::set("PATH", *c.search);
        testing::internal::CaptureStderr();
        auto t = translation::start_translation("ep", "", sink(), c.path);
        std::string err = testing::internal::GetCapturedStderr();
        if (saved) env::set("PATH", *saved);
        EXPECT_FALSE(t);
        EXPECT_EQ(err, "TRANSLATION_SPAWN_FAILED:" + c.path + ": " + c.error + " — degrading to raw inject\n");
    }
}

}  // namespace
