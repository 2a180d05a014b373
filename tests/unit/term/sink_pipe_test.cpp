// The way from the output reader to its sink: whatever thread makes the calls, the sink sees
// the chunks and pauses in the order they were handed over, one call at a time; no more than
// the pipe's slots wait, so a slow sink holds the reader back instead of filling memory; and
// finishing hands over the rest.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/threads.hpp"
#include "term/sink_pipe.hpp"
#include "term_support.hpp"

namespace {

using reader::SinkPipe;

// What the sink saw, as text: each chunk's bytes, each idle as "|". Fails the test when two
// calls overlap.
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::string text;
    size_t calls = 0;
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};

    void enter() {
        if (inside.exchange(true)) overlapped = true;
    }
    void leave(std::string_view what) {
        {
            std::lock_guard l(m);
            text.append(what);
            ++calls;
        }
        inside = false;
        cv.notify_all();
    }
    std::string get() {
        std::lock_guard l(m);
        return text;
    }
};

std::string piece(size_t i) { return std::to_string(i) + ","; }

// Where `got` first differs from `want`, with a little of each from there; empty when equal.
std::string difference(const std::string& got, const std::string& want) {
    if (got == want) return "";
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    const size_t from = i < 20 ? 0 : i - 20;
    return "at byte " + std::to_string(i) + " of " + std::to_string(want.size()) + ": got \"" +
           got.substr(from, 60) + "\", want \"" + want.substr(from, 60) + "\"";
}

// Chunks handed over at once and for the sink thread, pauses among them, and the end: the sink
// sees exactly that sequence.
TEST(SinkPipe, TheSinkSeesEveryChunkAndPauseInOrderOneCallAtATime) {
    Seen seen;
    reader::Sink sink = [&](std::string_view c) {
        seen.enter();
        seen.leave(c);
    };
    reader::Idle idle = [&] {
        seen.enter();
        seen.leave("|");
    };
    std::string want;
    {
        SinkPipe pipe(sink, idle);
        for (size_t i = 0; i < 5000; ++i) {
            // Streams mostly; every 7th chunk as the first after a pause, every 13th a pause.
            pipe.chunk(piece(i), i % 7 == 0);
            want += piece(i);
            if (i % 13 == 12) {
                pipe.idle();
                want += "|";
            }
        }
        pipe.idle();
        want += "|";
        EXPECT_TRUE(pipe.threaded()) << "streamed chunks must go to the sink thread";
        pipe.finish();
        EXPECT_EQ(difference(seen.get(), want), "") << "not everything reached the sink before finish returned";
        // After the end, chunks go to the sink at once, on this thread.
        pipe.chunk("late", false);
        want += "late";
    }
    EXPECT_EQ(difference(seen.get(), want), "");
    EXPECT_FALSE(seen.overlapped) << "two calls of the sink ran at once";
}

// A sink that is slow to take its first chunk: the reader may hand over only as many chunks as
// there are slots (one of them is the chunk being taken), and then waits; once the sink takes
// them, everything arrives.
TEST(SinkPipe, ASlowSinkHoldsTheReaderBackAtTheSlots) {
    constexpr size_t kChunks = 200;
    std::atomic<size_t> handed{0};
    std::mutex m;
    std::condition_variable cv;
    size_t calls = 0;
    size_t worst = 0;  // the most chunks handed beyond those the sink had taken, at any call
    std::string got;
    reader::Sink sink = [&](std::string_view c) {
        std::unique_lock l(m);
        if (calls == 0) {
            // Held until the reader has filled every slot (this chunk's too).
            const bool filled = cv.wait_for(l, termtest::deadline(), [&] { return handed.load() >= SinkPipe::kSlots; });
            EXPECT_TRUE(filled) << "the reader could not fill the slots: " << handed.load();
        }
        worst = std::max(worst, handed.load() - calls);
        ++calls;
        got.append(c);
    };
    reader::Idle idle;
    std::string want;
    {
        SinkPipe pipe(sink, idle);
        std::thread producer([&] {
            for (size_t i = 0; i < kChunks; ++i) {
                pipe.chunk(piece(i), false);
                handed.fetch_add(1);
                cv.notify_all();
            }
        });
        for (size_t i = 0; i < kChunks; ++i) want += piece(i);
        producer.join();
        pipe.finish();
    }
    EXPECT_EQ(difference(got, want), "");
    // Handed over = taken + in the slots (the chunk being taken holds its slot until its call
    // returns, and the reader may just have handed one more once a slot came free).
    EXPECT_LE(worst, SinkPipe::kSlots) << "more chunks waited for the sink than the pipe has slots";
}

// When the system starts no sink thread, every chunk goes to the sink from the reader's
// thread, in order, and nothing is lost.
TEST(SinkPipe, WithoutASinkThreadEveryChunkGoesAtOnce) {
    const auto me = std::this_thread::get_id();
    std::vector<std::string> got;
    bool elsewhere = false;
    reader::Sink sink = [&](std::string_view c) {
        if (std::this_thread::get_id() != me) elsewhere = true;
        got.emplace_back(c);
    };
    reader::Idle idle;
    threads::fail_next_starts(reader::kSinkThreadName, 1);
    SinkPipe pipe(sink, idle);
    for (size_t i = 0; i < 50; ++i) pipe.chunk(piece(i), false);
    pipe.idle();
    pipe.finish();
    threads::fail_next_starts(reader::kSinkThreadName, 0);
    ASSERT_EQ(got.size(), 50u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], piece(i));
    EXPECT_FALSE(elsewhere);
    EXPECT_FALSE(pipe.threaded());
}

}  // namespace
