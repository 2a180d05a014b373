// The reader's idle hook: told once the chunks handed over are all there is for now, before
// the thread waits for more and before it ends, so that a sink holding frames back for the
// next chunk never holds them across a pause.
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "term/pty.hpp"
#include "term/reader.hpp"
#include "term/winprog.hpp"
#include "term_support.hpp"

namespace {

pty::ChildCommand sh(const std::string& script) {
    return pty::ChildCommand{winprog::resolve_program("sh").program, {"-c", script}, {}, {}};
}

// Chunks as their text, each idle call as "|", in the order the reader thread made them.
struct Log {
    std::mutex m;
    std::condition_variable cv;
    std::string text;
    void add(std::string_view s) {
        std::lock_guard l(m);
        text.append(s);
        cv.notify_all();
    }
    bool wait_for(const std::string& needle) {
        std::unique_lock l(m);
        return cv.wait_for(l, termtest::deadline(), [&] { return text.find(needle) != std::string::npos; });
    }
    std::string get() {
        std::lock_guard l(m);
        return text;
    }
};

TEST(OutputReader, IdleComesAfterEveryPauseAndAtTheEnd) {
    struct Row {
        const char* name;
        const char* script;
        bool kill;  // the terminal goes away under the reader (EIO), not by the program's end
    } rows[] = {
        {"program ends", "stty -echo; printf A; sleep 0.3; printf B; sleep 0.3; printf C", false},
        {"terminal killed", "stty -echo; printf A; sleep 0.3; printf B; sleep 0.3; printf C; exec sleep 300", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto s = pty::PtySession::spawn(sh(r.script), pty::pty_size(24, 80));
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        auto log = std::make_shared<Log>();
        auto h = reader::start_pty_reader(
            *s, [log](std::string_view chunk) { log->add(chunk); }, [log] { log->add("|"); });
        ASSERT_TRUE(h.ok());
        // Each letter comes alone, after a pause: idle follows it while the program sleeps.
        for (const char* want : {"A|", "A|B|", "A|B|C|"})
            ASSERT_TRUE(log->wait_for(want)) << "no idle before the pause: " << log->get();
        if (r.kill) (*s)->kill();
        ASSERT_TRUE(termtest::finished(*h)) << "the reader must end with the terminal";
        EXPECT_EQ(log->get(), "A|B|C|") << "idle is told once per pause and never twice in a row";
        (void)(*s)->wait();
    }
}

}  // namespace
