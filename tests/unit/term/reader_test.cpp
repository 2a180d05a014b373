#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/threads.hpp"
#include "term/pty.hpp"
#include "term/reader.hpp"
#include "term/winprog.hpp"
#include "term_support.hpp"

namespace {

using termtest::Collector;

TEST(CursorQueries, CountedAcrossChunks) {
    struct Row {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<uint64_t> counts;  // per chunk
    };
    const Row rows[] = {
        {"whole", {"a\x1b[6nb"}, {1}},
        {"two in one chunk", {"\x1b[6n\x1b[6n"}, {2}},
        {"split after ESC [", {"x\x1b[", "6ny"}, {0, 1}},
        {"split byte by byte", {"\x1b", "[", "6", "n"}, {0, 0, 0, 1}},
        {"ESC restarts a match", {"\x1b\x1b[6n"}, {1}},
        {"broken by ESC then whole", {"\x1b[6\x1b[6n"}, {1}},
        {"wrong last byte", {"\x1b[6x"}, {0}},
        {"capital N", {"\x1b[6N"}, {0}},
        {"reply is not a query", {"\x1b[1;1R"}, {0}},
        {"partial match dropped by other bytes", {"\x1b[", "x6n"}, {0, 0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        unsigned position = 0;
        for (size_t i = 0; i < r.chunks.size(); ++i)
            EXPECT_EQ(reader::count_cursor_queries(position, r.chunks[i]), r.counts[i]) << "chunk " << i;
    }
}

pty::ChildCommand sh(const std::string& script) {
    return pty::ChildCommand{winprog::resolve_program("sh").program, {"-c", script}, {}, {}};
}

// The child reads exactly what the terminal sends back and prints it in hex; raw mode with
// no echo, so the reply is neither held for a line nor shown by the terminal.
TEST(OutputReader, AnswersEveryCursorQuery) {
    struct Row {
        const char* name;
        const char* writes;  // shell commands that write the queries
        int replies;
    };
    const Row rows[] = {
        {"whole", "printf 'A\\033[6nB'", 1},
        {"split across two writes", "printf 'A\\033['; sleep 0.3; printf '6nB'", 1},
        {"twice in one write", "printf 'A\\033[6n\\033[6nB'", 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string script = std::string("stty raw -echo; ") + r.writes + "; dd bs=1 count=" +
                             std::to_string(6 * r.replies) +
                             " 2>/dev/null | od -An -v -tx1 | tr -s ' \\n' '  '; printf '|END'";
        auto s = pty::PtySession::spawn(sh(script), pty::pty_size(24, 80));
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        Collector out;
        auto h = reader::start_pty_reader(*s, out.sink());
        ASSERT_TRUE(h.ok());

        std::string want;
        for (int i = 0; i < r.replies; ++i) want += " 1b 5b 31 3b 31 52";
        ASSERT_TRUE(out.wait_for("|END")) << "the child must get its replies: " << out.shown();
        std::string data = out.data();
        EXPECT_NE(data.find(want + " |END"), std::string::npos)
            << "exactly " << r.replies << " replies expected: " << out.shown();
        std::string queries;
        for (int i = 0; i < r.replies; ++i) queries += "\x1b[6n";
        EXPECT_EQ(data.rfind("A" + queries + "B", 0), 0u) << "the queries stay in the output: " << out.shown();

        (*s)->kill();
        ASSERT_TRUE(termtest::finished(*h)) << "the reader must end with the terminal";
        EXPECT_EQ(h->cursor_replies->load(), static_cast<uint64_t>(r.replies));
        EXPECT_EQ(h->bytes_read->load(), out.data().size());
        (void)(*s)->wait();
    }
}

// A child that asks for the cursor position far more often than it reads the answers fills
// its input; the replies that no longer fit are dropped, and its output still flows.
TEST(OutputReader, ChildThatDoesNotReadItsRepliesKeepsItsOutputFlowing) {
    auto s = pty::PtySession::spawn(
        sh("stty raw -echo; printf '\\033[6n%.0s' $(seq 40000); echo ALL-PRINTED; exec sleep 300"),
        pty::pty_size(24, 80));
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    Collector out;
    auto h = reader::start_pty_reader(*s, out.sink());
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(out.wait_for("ALL-PRINTED"))
        << "output must keep coming while the child reads none of its replies; got "
        << out.data().size() << " bytes";
    EXPECT_EQ(h->cursor_replies->load(), 40000u) << "every query is counted, written or not";
    (*s)->kill();
    EXPECT_TRUE(termtest::finished(*h)) << "the reader must end with the terminal";
    (void)(*s)->wait();
}

TEST(OutputReader, LargeOutputArrivesWholeInBoundedChunks) {
    auto s = pty::PtySession::spawn(sh("stty -opost; seq 1 6000 | head -c 20000"),
                                    pty::pty_size(24, 80));
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    Collector out;
    auto h = reader::start_pty_reader(*s, out.sink());
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(termtest::finished(*h)) << "the reader must end at the end of output";

    std::string want;
    for (int i = 1; want.size() < 20000; ++i) want += std::to_string(i) + "\n";
    want.resize(20000);
    EXPECT_EQ(out.data(), want) << "every byte, in order";
    auto sizes = out.sizes();
    EXPECT_GE(sizes.size(), 3u);
    for (size_t n : sizes) {
        EXPECT_GT(n, 0u) << "never an empty chunk";
        EXPECT_LE(n, reader::kChunkSize);
    }
    EXPECT_EQ(h->bytes_read->load(), 20000u);
    auto code = (*s)->wait();
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, 0u);
}

// The thread carries its name, so that it can be found among a broker's threads (the
// benchmarks read its CPU time by it).
TEST(OutputReader, TheThreadIsNamed) {
    auto s = pty::PtySession::spawn(sh("printf x"), pty::pty_size(24, 80));
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    std::mutex mu;
    std::string name;
    auto h = reader::start_pty_reader(*s, [&](std::string_view) {
        char buf[32] = {};
        (void)::pthread_getname_np(::pthread_self(), buf, sizeof buf);
        std::lock_guard l(mu);
        name = buf;
    });
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(termtest::finished(*h)) << "the reader must end at the end of output";
    std::lock_guard l(mu);
    EXPECT_EQ(name, reader::kThreadName);
    (void)(*s)->wait();
}

// The idle hook tells the sink that what it was given is all there is for now: it must come
// while the child waits (or the last chunk before a pause would wait with it), before the
// reader ends, and never twice without a chunk between.
TEST(OutputReader, IdleComesBeforeEveryWaitAndBeforeTheEnd) {
    auto s = pty::PtySession::spawn(
        sh("stty raw -echo; printf one; head -c 2 >/dev/null; head -c 100000 /dev/zero; printf two"),
        pty::pty_size(24, 80));
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    termtest::Collector out;
    auto h = reader::start_pty_reader(*s, out.sink(), out.idle());
    ASSERT_TRUE(h.ok());
    ASSERT_TRUE(out.wait_idle_after("one")) << "no idle while the child waits for input: " << out.events();
    ASSERT_TRUE((*s)->write_input("go").ok());
    ASSERT_TRUE(out.wait_for("two")) << out.data().size() << " bytes";
    ASSERT_TRUE(termtest::finished(*h)) << "the reader must end at the end of output";
    const std::string ev = out.events();
    EXPECT_EQ(ev.front(), 'c') << ev;
    EXPECT_EQ(ev.back(), 'i') << "no idle before the reader ended: " << ev;
    EXPECT_EQ(ev.find("ii"), std::string::npos) << "idle twice without a chunk: " << ev;
    EXPECT_EQ(std::count(ev.begin(), ev.end(), 'c'), static_cast<long>(out.sizes().size()));
    EXPECT_EQ(out.data().size(), 3u + 100000u + 3u);
    (void)(*s)->wait();
}

}  // namespace

namespace {

// A reader whose thread cannot start is an error that names it, not the end of the process;
// its sink is let go uncalled.
TEST(OutputReader, AThreadThatCannotStartIsAnError) {
    auto s = pty::PtySession::spawn(sh("echo never-read; exec sleep 300"), pty::pty_size(24, 80));
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> seen = held;
    bool called = false;
    threads::fail_next_starts("output reader", 1);
    auto h = reader::start_pty_reader(*s, [&called, held = std::move(held)](std::string_view) { called = true; });
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().kind, pty::PtyError::Kind::Thread);
    EXPECT_EQ(h.error().to_string(),
              "cannot start the output reader thread: Resource temporarily unavailable (os error 11)");
    EXPECT_TRUE(seen.expired()) << "the sink of a reader that did not start is still held";
    EXPECT_FALSE(called);
    (*s)->kill();
    (void)(*s)->wait();
}

}  // namespace
