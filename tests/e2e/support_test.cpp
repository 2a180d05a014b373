// Checks of the suite's own helpers: the searches the verdicts rest on, the consumer view,
// socket names, connecting with retries, and reading frames against a scripted broker.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brain.hpp"
#include "broker/broker.hpp"
#include "wire/codec.hpp"
#include "wire/local_socket.hpp"
#include "wire/msg.hpp"
#include "wire/transport.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Matches are counted without overlap: after "aa" is found at 0 in "aaaa" the search goes on at 2,
// which gives 2, where a step of one byte would give 3.
TEST(support, searches) {
    struct Case {
        std::string_view hay, needle;
        size_t count;
        bool contains;
    } cases[] = {
        {"aaaa", "aa", 2, true},          // non-overlapping
        {"aaa", "aa", 1, true},
        {"abc", "", 0, true},             // an empty needle counts nothing
        {"ab", "abc", 0, false},          // a needle longer than the haystack
        {"xONCEyONCE", "ONCE", 2, true},
        {"ONC", "ONCE", 0, false},
        {"", "a", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hay) + " / " + std::string(c.needle));
        EXPECT_EQ(count_occurrences(c.hay, c.needle), c.count);
        // The empty needle is checked for its count alone; the `contains` column of that row is
        // not compared.
        if (!c.needle.empty()) {
            EXPECT_EQ(contains_bytes(c.hay, c.needle), c.contains);
        }
    }
}

// "ACK-LINE" is also the tail of "NOACK-LINE", so a plain search would report the first row as
// true. An occurrence counts only when it is not part of the longer word; in "xNOACK-LINEACK-LINE"
// the second one qualifies although no line break comes before it.
TEST(support, ack_line_told_apart_from_noack_line) {
    struct Case {
        std::string_view text;
        bool own;
    } cases[] = {
        {"NOACK-LINE\r\nNOACK-LINE\r\n", false},
        {"NOACK-LINE\r\nACK-LINE\r\n", true},
        {"ACK-LINE", true},
        {"xNOACK-LINEACK-LINE", true},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(has_own_ack_line(c.text), c.own);
    }
}

TEST(support, consumer_view_goes_only_forward) {
    ConsumerView view;
    Bytes buf;
    ASSERT_TRUE(view.accept(0, "a", buf).ok());
    ASSERT_TRUE(view.accept(1, "b", buf).ok());
    // A replay still returns ok and leaves the buffer alone. The capitals make a wrongly appended
    // replay show up in `buf`.
    ASSERT_TRUE(view.accept(1, "B", buf).ok());  // replay of what it has
    ASSERT_TRUE(view.accept(0, "A", buf).ok());
    // Accepting 5 moves next_seq from 2 to 6, so the 3 that follows is below it and is skipped
    // like a replay.
    ASSERT_TRUE(view.accept(5, "f", buf).ok());  // a jump ahead is taken
    ASSERT_TRUE(view.accept(3, "d", buf).ok());  // and what it jumped over is then skipped
    EXPECT_EQ(buf, "abf");
    EXPECT_EQ(view.accepted, (std::vector<uint64_t>{0, 1, 5}));
    EXPECT_EQ(view.next_seq, 6u);
    // The largest number has no successor: next_seq would wrap to 0 and old output would be
    // accepted again, so this is an error and not a skip.
    EXPECT_FALSE(view.accept(UINT64_MAX, "z", buf).ok());
}

TEST(support, socket_names_differ_by_the_counter) {
    auto a = test_socket_name();
    auto b = test_socket_name();
    auto prefix = "orvo-daemon-b1-" + std::to_string(::getpid()) + "-";
    ASSERT_EQ(a.rfind(prefix, 0), 0u) << a;
    ASSERT_EQ(b.rfind(prefix, 0), 0u) << b;
    // Takes the digits between the prefix and the five characters of ".sock". The prefix checks
    // above must pass first, or the length computed here could wrap below zero.
    auto num = [&](const std::string& s) {
        return std::stoull(s.substr(prefix.size(), s.size() - prefix.size() - 5));
    };
    // Holds only as long as nothing else in the process draws a name between the two calls.
    EXPECT_EQ(num(b), num(a) + 1);
    EXPECT_EQ(a.substr(a.size() - 5), ".sock");
}

// A broker stand-in: accepts one brain, takes its hello and one request, writes `script`,
// then reads until the brain goes away.
class ScriptedBroker {
public:
    // The socket is bound on the thread, so even with no delay a brain may try to connect before
    // anyone listens and depends on its retries. The thread uses `this`, so the object has to stay
    // where it is until the join. Each blocking step has a deadline, which keeps a brain that
    // never arrives from hanging the join.
    ScriptedBroker(std::string name, std::vector<Envelope> script, std::chrono::milliseconds listen_after = 0ms)
        : name_(std::move(name)) {
        thread_ = std::thread([this, script = std::move(script), listen_after] {
            std::this_thread::sleep_for(listen_after);
            auto l = local_socket::listen(name_);
            if (!l.ok()) return fail("listen: " + l.error().to_string());
            auto s = l->accept(Deadline::in(10s).at());
            if (!s.ok()) return fail("accept: " + s.error().to_string());
            auto hello = transport::recv_hello(*s, frame::Role::Brain, Deadline::in(10s).at());
            if (!hello.ok()) return fail("hello: " + hello.error().to_string());
            auto req = codec::read_frame(*s, Deadline::in(10s).at());
            if (!req.ok()) return fail("request: " + req.error().to_string());
            request_kind_ = req->kind;
            for (const auto& env : script)
                if (!codec::write_frame(*s, env).ok()) return fail("write");
            // Keeps the connection open while the brain reads the script. Any failed read ends the
            // loop, a timeout included, and none is recorded as a failure.
            while (codec::read_frame(*s, Deadline::in(10s).at()).ok()) {
            }
        });
    }
    // A failed ASSERT returns from the test before its join(), and destroying a std::thread that
    // is still joinable would terminate the process.
    ~ScriptedBroker() {
        if (thread_.joinable()) thread_.join();
    }
    void join() { thread_.join(); }
    // The thread writes this and the request kind without a lock, so read them only after join().
    const std::string& failure() const { return failure_; }
    const std::string& request_kind() const { return request_kind_; }

private:
    // Returns void so that the thread can store the reason and leave in one statement; the test
    // checks it after the join.
    void fail(std::string why) { failure_ = std::move(why); }
    std::string name_;
    std::string failure_;
    std::string request_kind_;
    std::thread thread_;
};

// The first attempts find no listener. The 300 ms delay is well inside the 1500 ms that the next
// test requires connect_brain to keep trying.
TEST(support, connect_reaches_a_broker_that_listens_late) {
    auto name = test_socket_name();
    msg::Spawned spawned;
    spawned.session_id = 9;
    ScriptedBroker fake(name, {msg::to_envelope(spawned)}, 300ms);
    auto s = connect_brain(name);
    ASSERT_TRUE(s.ok()) << s.error();
    Bytes out;
    auto id = spawn_and_wait(*s, out);
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(*id, 9u);
    s->close();
    fake.join();
    EXPECT_EQ(fake.failure(), "");
    EXPECT_EQ(fake.request_kind(), "spawn");
}

// Nobody listens on the fresh name. Only a lower bound is checked, as a slow machine can stretch
// the retries but not shorten them.
TEST(support, connect_gives_up_after_its_retries) {
    auto t0 = std::chrono::steady_clock::now();
    auto s = connect_brain(test_socket_name());
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "connect to broker");
    EXPECT_GE(took, 1500ms);
}

TEST(support, spawn_wait_keeps_early_output_and_reports_a_refusal) {
    {
        auto name = test_socket_name();
        msg::Spawned spawned;
        spawned.session_id = 4;
        // The output frame goes out ahead of "spawned", so spawn_and_wait has to store it in `out`
        // while it is still waiting for the id.
        ScriptedBroker fake(name, {msg::output_envelope(4, 0, std::string_view("early")),
                                   msg::to_envelope(spawned)});
        auto s = connect_brain(name);
        ASSERT_TRUE(s.ok()) << s.error();
        Bytes out;
        auto id = spawn_and_wait(*s, out);
        ASSERT_TRUE(id.ok()) << id.error();
        EXPECT_EQ(*id, 4u);
        EXPECT_EQ(out, "early");
    }
    {
        auto name = test_socket_name();
        msg::ErrorEvent refused;
        refused.message = "no such program";
        // An "error" in place of "spawned" ends the wait at once, with the broker's message behind
        // the prefix "spawn failed: ".
        ScriptedBroker fake(name, {msg::to_envelope(refused)});
        auto s = connect_brain(name);
        ASSERT_TRUE(s.ok()) << s.error();
        Bytes out;
        auto id = spawn_and_wait(*s, out);
        ASSERT_FALSE(id.ok());
        EXPECT_EQ(id.error(), "spawn failed: no such program");
    }
}

TEST(support, a_read_that_times_out_mid_frame_loses_nothing) {
    auto pair = local_socket::stream_pair();
    ASSERT_TRUE(pair.ok());
    auto ends = std::move(pair).value();
    auto& writer = ends.first;
    BrainStream brain(std::move(ends.second));

    auto bytes = broker::encode_frame(msg::output_envelope(1, 7, std::string_view("hello")));
    ASSERT_TRUE(bytes.ok());
    // The cut leaves the reader with an incomplete frame. If the timeout threw that half away, the
    // next read would take bytes from the middle of the frame for its start.
    std::string half = bytes->substr(0, bytes->size() / 2), rest = bytes->substr(bytes->size() / 2);
    auto write_raw = [&](const std::string& b) {
        return codec::write_all(writer, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()))
            .ok();
    };

    ASSERT_TRUE(write_raw(half));
    auto early = brain.read_frame(Deadline::in(100ms));
    ASSERT_FALSE(early.ok());
    EXPECT_TRUE(brain.timed_out());

    // Both pieces go out in one write, so one read from the socket may bring in bytes of two
    // frames; the second pass of the loop shows that the surplus is kept.
    ASSERT_TRUE(write_raw(rest + *bytes));  // the rest, then a whole second frame
    for (int i = 0; i < 2; ++i) {
        auto f = brain.read_frame(Deadline::in(2s));
        ASSERT_TRUE(f.ok()) << f.error();
        Bytes out;
        ASSERT_TRUE(append_output(*f, out).ok());
        EXPECT_EQ(out, "hello");
    }
}

// How the shared client tells the ends of a stream apart; a read after an undecodable frame
// never hands out a frame cut from the middle of the stream.
TEST(support, brain_client_read_failures) {
    auto good = codec::encode_frame(msg::output_envelope(1, 0, std::string_view("ok")));
    ASSERT_TRUE(good.ok());
    struct Case {
        const char* name;
        std::string bytes;  // written, then the writer closes
        brainclient::ReadFail first, second;
    } cases[] = {
        {"end between frames", *good, brainclient::ReadFail::EndOfStream, brainclient::ReadFail::EndOfStream},
        {"end inside a frame", *good + good->substr(0, 5), brainclient::ReadFail::EndInsideFrame,
         brainclient::ReadFail::EndInsideFrame},
        {"undecodable frame", *good + codec::frame_of_body("{not json") + *good, brainclient::ReadFail::Broken,
         brainclient::ReadFail::Broken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = local_socket::stream_pair();
        ASSERT_TRUE(pair.ok());
        auto ends = std::move(pair).value();
        brainclient::Client client(std::move(ends.second));
        {
            // The inner block destroys the writer before the reads begin. That ends the stream,
            // and without it the reads after the good frame could only time out.
            brainclient::Client writer(std::move(ends.first));
            ASSERT_TRUE(writer.send_raw(c.bytes, std::nullopt).ok());
        }
        const auto until = Deadline::in(2s).at();
        // The intact first frame must be delivered even though the bytes behind it are bad or cut
        // short.
        auto f = client.read(until);
        ASSERT_TRUE(f.ok()) << f.error().text;
        // Reading again repeats the same failure. In the undecodable case a good frame follows the
        // bad one, and it must not be handed out.
        for (auto want : {c.first, c.second}) {
            auto r = client.read(until);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, want) << r.error().text;
        }
    }
}

// Output of the session asked for is collected (other sessions' output is dropped); frames put
// back come first, and every frame that is no output reaches the caller.
TEST(support, brain_client_collects_one_sessions_output) {
    auto pair = local_socket::stream_pair();
    ASSERT_TRUE(pair.ok());
    auto ends = std::move(pair).value();
    brainclient::Client client(std::move(ends.second));
    brainclient::Client writer(std::move(ends.first));
    msg::ExitEvent exited;
    exited.session_id = 9;
    for (const auto& env : {msg::output_envelope(9, 0, std::string_view("other-")), msg::to_envelope(exited),
                            msg::output_envelope(2, 1, std::string_view("mine-END")), msg::output_envelope(2, 2, std::string_view("late"))})
        ASSERT_TRUE(writer.send(env.kind, env.payload, std::nullopt).ok());
    // Put back after the others were sent, yet it must be read before them, which is why "first-"
    // leads the collected text.
    client.put_back(msg::output_envelope(2, 0, std::string_view("first-")));

    std::string out;
    std::vector<std::string> others;
    // Collection stops at the frame that brings "END", so "late" stays unread for the client.read
    // below. The "exit" belongs to session 9 and still reaches the callback, because the session
    // filter applies to output only.
    auto r = brainclient::collect_output(
        client, uint64_t{2}, out, [](std::string_view got) { return got.find("END") != std::string_view::npos; },
        Deadline::in(2s).at(), [&](Envelope&& e) { others.push_back(e.kind); });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(out, "first-mine-END");
    EXPECT_EQ(others, std::vector<std::string>{"exit"});
    auto late = client.read(Deadline::in(2s).at());
    ASSERT_TRUE(late.ok());
    auto chunk = brainclient::decode_output(*late);
    ASSERT_TRUE(chunk.ok()) << chunk.error();
    EXPECT_EQ(chunk->seq, 2u);
    EXPECT_EQ(chunk->bytes, "late");

    Envelope bad = msg::output_envelope(2, 3, std::string_view("x"));
    // Four characters are a valid base64 length, so the refusal comes from "@" being outside the
    // alphabet. The check compares only the start of the message and leaves the rest open.
    bad.payload["data_b64"] = "@@@@";
    auto refused = brainclient::decode_output(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("bad output payload: invalid base64", 0), 0u) << refused.error();
}

}  // namespace
}  // namespace e2e
