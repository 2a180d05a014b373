// Frames, envelopes and the hello handshake over in-memory streams.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/wire_test_support.hpp"
#include "wire/codec.hpp"
#include "wire/frame.hpp"
#include "wire/transport.hpp"

namespace {

using codec::MAX_FRAME_LEN;
using frame::Envelope;
using frame::IoKind;
using frame::Json;
using frame::Role;
using wire_test::framed;
using wire_test::MemReader;
using wire_test::MemWriter;

// Serves both as the expected output of send_hello and as the accepted row of the handshake table,
// so it has to be initialised before that table. The key order is part of the expectation.
const std::string kHelloBody = R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";

// An envelope whose body is exactly `size` bytes long.
Envelope envelope_of_size(size_t size) {
    // The text around an empty payload takes 46 bytes, and each letter adds exactly one because it
    // needs no escape. For 16777216 bytes that makes 16777170 letters. A size below the overhead
    // would wrap around in the subtraction.
    const size_t overhead = Envelope("x", Json("")).to_text().size();
    return Envelope("x", Json(std::string(size - overhead, 'a')));
}

// A frame is four length bytes, highest first, followed by the JSON body. The length counts the
// body alone.
TEST(WireFrame, HelloFrameIsTheWorkedExampleBytes) {
    MemWriter w;
    ASSERT_TRUE(transport::send_hello(w, Role::Brain).ok());
    // 85 is 0x55, the last of the four length bytes expected next.
    ASSERT_EQ(kHelloBody.size(), 85u);
    // The explicit count of 4 is needed because the zero bytes would otherwise end the string at
    // once.
    EXPECT_EQ(w.out, std::string("\x00\x00\x00\x55", 4) + kHelloBody);
    // Header and body go out under a single flush.
    EXPECT_EQ(w.flushes, 1);

    MemWriter w2;
    ASSERT_TRUE(codec::write_frame(w2, Envelope("output", Json::object())).ok());
    // An empty object stays {} and is neither dropped nor turned into null.
    EXPECT_EQ(w2.out.substr(4), R"({"protocol_version":1,"kind":"output","payload":{}})");
}

// The limit applies to the body, so the largest legal frame is four bytes longer than
// MAX_FRAME_LEN.
TEST(WireFrame, LimitIsInclusiveOnBothSides) {
    Envelope max = envelope_of_size(MAX_FRAME_LEN);
    MemWriter w;
    ASSERT_TRUE(codec::write_frame(w, max).ok());
    ASSERT_EQ(w.out.size(), 4 + size_t(MAX_FRAME_LEN));
    // 16777216 is 0x01000000.
    EXPECT_EQ(w.out.substr(0, 4), std::string("\x01\x00\x00\x00", 4));
    // Reading it back whole is covered over a real socket.

    MemWriter refused;
    // One byte over the limit has to be noticed before the header is written, or the peer would
    // wait for a body that never comes.
    auto st = codec::write_frame(refused, envelope_of_size(MAX_FRAME_LEN + 1));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, IoKind::InvalidData);
    EXPECT_EQ(st.error().message, "frame too large: 16777217 bytes");
    EXPECT_TRUE(refused.out.empty());
    // Nothing went out, so the stream is still usable.
    EXPECT_FALSE(refused.desynchronised());
    EXPECT_TRUE(codec::write_frame(refused, Envelope("x", nullptr)).ok());
}

TEST(WireFrame, OversizedLengthIsRefusedBeforeTheBody) {
    MemReader r(std::string("\x01\x00\x00\x01", 4) + std::string(64, 'x'));
    auto e = codec::read_frame(r);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, IoKind::InvalidData);
    EXPECT_EQ(e.error().message, "frame too large: 16777217 bytes");
    // Only the header has been consumed; the 64 bytes behind it were not read.
    EXPECT_EQ(r.pos(), 4u);

    // The largest length passes the size rule; the reader then wants the whole body.
    MemReader at_limit(std::string("\x01\x00\x00\x00", 4) + "{}");
    // The end-of-stream error is the evidence that the length was accepted: 2 of 16777216 body
    // bytes arrive, and a refused length would give InvalidData instead.
    auto e2 = codec::read_frame(at_limit);
    ASSERT_FALSE(e2.ok());
    EXPECT_EQ(e2.error().kind, IoKind::UnexpectedEof);
}

// Bytes the C library's allocator has handed out and not taken back. The sanitizers bring
// allocators of their own that it does not count, so there the check below proves nothing.
int64_t heap_in_use() {
#if defined(__GLIBC__)
    struct mallinfo2 m = ::mallinfo2();
    // uordblks counts bytes in use inside the arenas and hblkhd those in separately mapped blocks.
    // A 16 MiB buffer would normally land in the second group, so both are needed.
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
#else
    // A constant makes every difference zero, so the bounds on held memory pass on other C
    // libraries.
    return 0;
#endif
}

// Hands out `data`, then notes how much heap the reading side holds when the stream ends.
class EndWatchingReader : public codec::Reader {
public:
    explicit EndWatchingReader(std::string data) : data_(std::move(data)) {}
    Result<size_t, frame::IoError> read_some(std::span<uint8_t> buf, std::optional<codec::Deadline>) override {
        // The measurement has to happen inside this call, while the frame reader still holds its
        // buffer; once read_frame has returned, that memory may be gone.
        if (pos_ == data_.size()) {
            held_at_end = heap_in_use() - baseline_;
            return size_t{0};
        }
        size_t n = std::min(buf.size(), data_.size() - pos_);
        std::copy(data_.begin() + pos_, data_.begin() + pos_ + n, buf.begin());
        pos_ += n;
        return n;
    }
    int64_t held_at_end = -1;

private:
    std::string data_;
    size_t pos_ = 0;
    // Declared last on purpose: members are initialised in declaration order, so the storage of
    // data_ is already counted in the baseline and does not show up as memory held by the reader.
    int64_t baseline_ = heap_in_use();
};

TEST(WireFrame, AnAnnouncedLengthClaimsOnlyWhatArrived) {
    // A peer announces the largest body and sends a few bytes of it: the reader holds about
    // what it was sent, not the announced 16 MiB.
    EndWatchingReader r(std::string("\x01\x00\x00\x00", 4) + R"({"protocol_version":1)");
    auto e = codec::read_frame(r);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, IoKind::UnexpectedEof);
    ASSERT_GE(r.held_at_end, -(int64_t(1) << 20)) << "the stream's end was never read";
    // The bound of 1 MiB leaves room for a read buffer and is still a sixteenth of the announced
    // body.
    EXPECT_LT(r.held_at_end, int64_t(1) << 20) << "bytes held for a body of 21 bytes received";

    // A whole largest frame still reads back, in pieces that do not line up with the
    // reader's own steps.
    Envelope max = envelope_of_size(MAX_FRAME_LEN);
    MemWriter w;
    ASSERT_TRUE(codec::write_frame(w, max).ok());
    // 65537 is one more than a power of two, so the end of each piece shifts by a byte against
    // steps of 65536.
    MemReader in(w.out, 65537);
    auto back = codec::read_frame(in);
    ASSERT_TRUE(back.ok()) << back.error().message;
    // A plain truth check, so that a mismatch does not print two envelopes of 16 MiB.
    EXPECT_TRUE(*back == max);
    EXPECT_EQ(in.pos(), w.out.size());
}

// One byte stream and what read_frame makes of it. Since Other marks success here, a row cannot
// expect an error of that kind.
struct ReadRow {
    const char* name;
    std::string bytes;
    IoKind kind;               // Other: reads
    // Looked for inside the message. Empty text matches any message, so such a row checks the kind
    // alone.
    const char* message_part;  // for errors
    const char* rewritten;     // for reads: the envelope as written again
};

// Streams that end early give UnexpectedEof; bodies that are complete but wrong give InvalidData.
// In "inside the body" the header announces 10 bytes and 4 follow. A zero length passes as a
// header, but an empty body is not JSON. A missing payload reads as null, in the object form and
// in the array form alike. These rows also run through the resumable reader further down, so a row
// added here tests both.
const ReadRow kReads[] = {
    {"empty stream", "", IoKind::UnexpectedEof, "failed to fill whole buffer", ""},
    {"one length byte", std::string(1, '\0'), IoKind::UnexpectedEof, "failed to fill whole buffer", ""},
    {"three length bytes", std::string(3, '\0'), IoKind::UnexpectedEof, "failed to fill whole buffer", ""},
    {"inside the body", std::string("\x00\x00\x00\x0a{\"a\"", 8), IoKind::UnexpectedEof, "failed to fill whole buffer", ""},
    {"length zero", std::string(4, '\0'), IoKind::InvalidData, "", ""},
    {"no payload", framed(R"({"protocol_version":1,"kind":"sessions"})"), IoKind::Other, "",
     R"({"protocol_version":1,"kind":"sessions","payload":null})"},
    {"extra key", framed(R"({"protocol_version":1,"kind":"x","payload":{},"extra":5})"), IoKind::Other, "",
     R"({"protocol_version":1,"kind":"x","payload":{}})"},
    {"white space around", framed(" {\"protocol_version\":1,\"kind\":\"x\"}\n "), IoKind::Other, "",
     R"({"protocol_version":1,"kind":"x","payload":null})"},
    {"trailing text", framed(R"({"protocol_version":1,"kind":"x"} x)"), IoKind::InvalidData, "", ""},
    {"two values", framed(R"({"protocol_version":1,"kind":"x"}{})"), IoKind::InvalidData, "", ""},
    {"repeated envelope key", framed(R"({"protocol_version":1,"kind":"x","kind":"y"})"), IoKind::InvalidData,
     "duplicate field `kind`", ""},
    {"repeated payload key keeps the last", framed(R"({"protocol_version":1,"kind":"x","payload":{"a":1,"b":2,"a":3}})"),
     IoKind::Other, "", R"({"protocol_version":1,"kind":"x","payload":{"a":3,"b":2}})"},
    {"missing kind", framed(R"({"protocol_version":1})"), IoKind::InvalidData, "missing field `kind`", ""},
    {"version beyond 32 bits", framed(R"({"protocol_version":4294967296,"kind":"x"})"), IoKind::InvalidData,
     "expected u32", ""},
    {"negative version", framed(R"({"protocol_version":-1,"kind":"x"})"), IoKind::InvalidData, "expected u32", ""},
    {"kind of the wrong case of key", framed(R"({"protocol_version":1,"Kind":"x"})"), IoKind::InvalidData,
     "missing field `kind`", ""},
    {"array of two", framed(R"([1,"x"])"), IoKind::Other, "", R"({"protocol_version":1,"kind":"x","payload":null})"},
    {"array of three", framed(R"([1,"x",[2]])"), IoKind::Other, "", R"({"protocol_version":1,"kind":"x","payload":[2]})"},
    {"array of one", framed(R"([1])"), IoKind::InvalidData, "expected struct Envelope with 3 elements", ""},
    {"array of four", framed(R"([1,"x",null,4])"), IoKind::InvalidData, "invalid length 4", ""},
    {"not an object", framed(R"("hello")"), IoKind::InvalidData, "expected struct Envelope", ""},
    {"big integers stay exact", framed(R"({"protocol_version":1,"kind":"x","payload":18446744073709551615})"),
     IoKind::Other, "", R"({"protocol_version":1,"kind":"x","payload":18446744073709551615})"},
};

TEST(WireFrame, ReadCases) {
    for (const auto& row : kReads) {
        SCOPED_TRACE(row.name);
        // One byte at a time: a frame may arrive in any pieces.
        MemReader r(row.bytes, 1);
        auto env = codec::read_frame(r);
        if (row.kind == IoKind::Other) {
            ASSERT_TRUE(env.ok()) << env.error().message;
            EXPECT_EQ(env->to_text(), row.rewritten);
            // The reader must stop exactly at the end of the frame, having neither left bytes of
            // it nor asked for more.
            EXPECT_EQ(r.pos(), row.bytes.size());
        } else {
            ASSERT_FALSE(env.ok());
            EXPECT_EQ(env.error().kind, row.kind);
            EXPECT_NE(env.error().message.find(row.message_part), std::string::npos) << env.error().message;
        }
    }
}

// read_frame keeps nothing between calls, so it may not take bytes of the second frame while
// reading the first; they would be missing from the next call.
TEST(WireFrame, FramesFollowEachOtherAndReadStopsAtTheEnd) {
    MemWriter w;
    ASSERT_TRUE(codec::write_frame(w, Envelope("a", 1)).ok());
    ASSERT_TRUE(codec::write_frame(w, Envelope("b", nullptr)).ok());
    MemReader r(w.out);
    EXPECT_EQ(codec::read_frame(r)->kind, "a");
    EXPECT_EQ(codec::read_frame(r)->kind, "b");
    // An end between two frames is reported with the same kind as an end inside one.
    auto end = codec::read_frame(r);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().kind, IoKind::UnexpectedEof);
}

TEST(WireFrame, WriteFailingPartWayLeavesTheWriterUnusable) {
    // The header takes 4 bytes, so a room of 2 lies inside it and a room of 10 lies six bytes into
    // the body; 0 takes nothing.
    for (size_t room : {size_t(0), size_t(2), size_t(10)}) {
        SCOPED_TRACE(room);
        MemWriter w(room);
        auto st = codec::write_frame(w, Envelope("output", Json::object()));
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().kind, IoKind::BrokenPipe);
        // Unlike the oversized envelope, which is refused before writing, a failed write may have
        // left part of a frame with the peer. Anything sent afterwards would be read as the rest
        // of that frame, so the writer is marked for good.
        EXPECT_TRUE(w.desynchronised());
        size_t before = w.out.size();
        auto again = codec::write_frame(w, Envelope("x", nullptr));
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().message, codec::desync_error().message);
        // The second attempt must fail on the mark alone, without adding a byte.
        EXPECT_EQ(w.out.size(), before);
    }
}

TEST(WireFrame, EnvelopeBasics) {
    Envelope e("output", Json::array({1, 2}));
    // The constructor fills in the version, which the caller does not pass.
    EXPECT_EQ(e.protocol_version, 1u);
    Envelope c = e.clone();
    EXPECT_EQ(c, e);
    // Changing the clone must not reach the original, so the payload has to be a copy and not
    // shared.
    c.payload.push_back(3);
    EXPECT_NE(c, e);
    // Equality is by value: 1 and 1.0 differ.
    EXPECT_NE(Envelope("x", Json(1)), Envelope("x", Json(1.0)));
}

// A hello body without its length header, which the test adds, and the text its refusal must
// contain.
struct HelloRow {
    const char* name;
    std::string body;
    const char* error;  // empty: accepted
};

// The rows fix the order of the checks: kind, then the payload's shape, then version, then role.
// "another kind first" has a payload that is no hello at all, yet the error names the kind.
// Versions have a lower bound of 1 and no upper one: 4294967295 is accepted, and 4294967296 fails
// only because it does not fit in 32 bits.
const HelloRow kHellos[] = {
    {"brain hello", kHelloBody, ""},
    {"version 2", R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":2,"role":"brain"}})", ""},
    {"version 7", R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":7,"role":"brain"}})", ""},
    {"highest version", R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":4294967295,"role":"brain"}})", ""},
    {"envelope version is not looked at", R"({"protocol_version":99,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})", ""},
    {"extra payload key", R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain","x":[1]}})", ""},
    {"array payload", R"({"protocol_version":1,"kind":"hello","payload":[1,"brain"]})", ""},
    {"version 0", R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})",
     "peer protocol version 0 below minimum supported 1"},
    {"wrong role", R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})",
     "expected peer role Brain, got Broker"},
    {"version is tested before role", R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"broker"}})",
     "peer protocol version 0 below minimum supported 1"},
    {"kind in capitals", R"({"protocol_version":1,"kind":"Hello","payload":{"protocol_version":1,"role":"brain"}})",
     "expected hello frame, got kind \"Hello\""},
    {"another kind first", R"({"protocol_version":1,"kind":"spawn","payload":{}})", "expected hello frame, got kind \"spawn\""},
    {"kind quoted with escapes", R"({"protocol_version":1,"kind":"a\"b\n","payload":{}})",
     "expected hello frame, got kind \"a\\\"b\\n\""},
    {"role in capitals", R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"Brain"}})",
     "unknown variant `Brain`, expected `broker` or `brain`"},
    {"no payload", R"({"protocol_version":1,"kind":"hello"})", "invalid type: null, expected struct Hello"},
    {"missing role", R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1}})", "missing field `role`"},
    {"short array", R"({"protocol_version":1,"kind":"hello","payload":[1]})",
     "invalid length 1, expected struct Hello with 2 elements"},
    {"version beyond 32 bits", R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":4294967296,"role":"brain"}})",
     "expected u32"},
};

TEST(WireFrame, HandshakeCases) {
    for (const auto& row : kHellos) {
        SCOPED_TRACE(row.name);
        MemReader r(framed(row.body));
        // The second argument is the role the peer must claim, not the role of this side.
        auto h = transport::recv_hello(r, Role::Brain);
        // Made into a string first, because comparing two char pointers would compare addresses.
        if (std::string(row.error).empty()) {
            ASSERT_TRUE(h.ok()) << h.error().message;
            EXPECT_EQ(h->role, Role::Brain);
        } else {
            ASSERT_FALSE(h.ok());
            // Refusals share one kind, so only the message tells them apart.
            EXPECT_EQ(h.error().kind, IoKind::InvalidData);
            EXPECT_NE(h.error().message.find(row.error), std::string::npos) << h.error().message;
        }
    }
}

TEST(WireFrame, HandshakeRefusalCarriesTheFrameError) {
    MemReader r(framed(R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})"));
    auto h = transport::recv_hello(r, Role::Brain);
    ASSERT_FALSE(h.ok());
    // The typed error travels inside the I/O error, so a caller can look at the cause without
    // parsing the message.
    ASSERT_TRUE(h.error().inner);
    EXPECT_EQ(h.error().inner->debug(), "UnexpectedRole { expected: Brain, got: Broker }");

    // Called directly, without a stream, to see the typed error for a version below the minimum.
    auto v = frame::Hello::check(frame::Hello{0, Role::Brain}, Role::Brain);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().debug(), "IncompatibleVersion { peer: 0, min_supported: 1 }");
    // A hello built by make must pass the check of the same build.
    EXPECT_TRUE(frame::Hello::check(frame::Hello::make(Role::Broker), Role::Broker).ok());

    // A read failure before the hello is passed on unchanged.
    MemReader empty("");
    auto eof = transport::recv_hello(empty, Role::Brain);
    ASSERT_FALSE(eof.ok());
    EXPECT_EQ(eof.error().kind, IoKind::UnexpectedEof);
    // With no inner error a caller can tell a broken stream from a peer that was refused.
    EXPECT_FALSE(eof.error().inner);
}

// ---- the resumable reader ----

// The outcome of one read as text, so two readers' results compare whole.
std::string outcome(const Result<Envelope, frame::IoError>& r) {
    if (r.ok()) return "frame " + r->to_text();
    // Kind and message both go into the text, so two readers that fail in the same way but with
    // different words do not count as equal.
    return fmt::format("error {} {}", static_cast<int>(r.error().kind), r.error().message);
}

// read_frame fed one byte at a time sets the expected outcome, and the resumable reader must match
// it for each way of cutting the input.
TEST(WireFrameReader, ReadsEveryCaseAsReadFrameDoes) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& row : kReads) rows.emplace_back(row.name, row.bytes);
    rows.emplace_back("length above the limit", std::string("\x01\x00\x00\x01{}", 6));
    rows.emplace_back("largest length, body cut short", std::string("\x01\x00\x00\x00{\"a\"", 8));
    for (const auto& [name, bytes] : rows) {
        // Pieces of 1, 2 and 3 bytes cut the four-byte header in different places, 5 joins it with
        // the first body byte, and 1 MiB delivers any of these rows in one read.
        for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(1) << 20}) {
            SCOPED_TRACE(fmt::format("{}, pieces of {}", name, piece));
            MemReader plain(bytes, 1);
            const std::string want = outcome(codec::read_frame(plain));
            // Made anew for each run, since held bytes or an earlier refusal would carry over into
            // the next case.
            codec::FrameReader frames;
            MemReader in(bytes, piece);
            EXPECT_EQ(outcome(frames.read(in)), want);
        }
    }
}

// Frames of a, b (a body longer than one read step) and c, all on one stream.
std::string three_frames() {
    std::string out;
    for (const Envelope& e : {Envelope("a", 1), Envelope("b", Json(std::string(70'000, 'b'))), Envelope("c", nullptr)})
        out += codec::encode_frame(e).value();
    return out;
}

TEST(WireFrameReader, FramesComeOutWhenTheirLastByteIsIn) {
    const std::string bytes = three_frames();
    // a_end and b_end are the offsets just behind the first and second frame. The frames take 49,
    // 70050 and 52 bytes, so a_end is 49, b_end is 70099 and the whole stream is 70151.
    const size_t a_end = codec::encode_frame(Envelope("a", 1))->size();
    const size_t b_end = bytes.size() - codec::encode_frame(Envelope("c", nullptr))->size();
    // Stops before the full length, because the end of the stream is added to every split below.
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < bytes.size(); ++i) every_byte.push_back(i);
    struct Split {
        const char* name;
        std::vector<size_t> cuts;  // where the bytes are cut into feeds
    };
    const Split splits[] = {
        {"all in one feed", {}},
        {"byte by byte", every_byte},
        {"inside the first header", {1, 3}},
        {"right after a header", {4, a_end + 4}},
        {"across the second header", {a_end + 2}},
        {"across frames", {a_end - 1, a_end + 1, b_end - 1, b_end + 1}},
        {"two frames in one feed, then the rest", {b_end + 3}},
    };
    for (const auto& split : splits) {
        SCOPED_TRACE(split.name);
        codec::FrameReader frames;
        std::vector<std::string> kinds;
        size_t from = 0;
        std::vector<size_t> cuts = split.cuts;
        // With the end added, an empty list of cuts means a single feed of everything.
        cuts.push_back(bytes.size());
        for (size_t to : cuts) {
            frames.feed(std::string_view(bytes).substr(from, to - from));
            from = to;
            // One feed can complete several frames, so next is called until it returns success
            // without a frame, which means more bytes are needed.
            for (;;) {
                auto f = frames.next();
                ASSERT_TRUE(f.ok()) << f.error().message;
                if (!*f) break;
                kinds.push_back((*f)->kind);
            }
            // Exactly the frames whose last byte has been fed are out, none early, none held.
            const size_t whole = (to >= a_end) + (to >= b_end) + (to == bytes.size());
            // The comparisons add up as 0 or 1. After b_end + 3 bytes the first two hold and the
            // third does not, so two frames must be out.
            ASSERT_EQ(kinds.size(), whole) << "after " << to << " bytes";
            // What stays buffered is what was fed minus the end of the last frame taken; after
            // b_end + 3 bytes that leaves 3.
            EXPECT_EQ(frames.buffered(), to - (whole == 0 ? 0 : whole == 1 ? a_end : whole == 2 ? b_end : to));
        }
        EXPECT_EQ(kinds, (std::vector<std::string>{"a", "b", "c"}));
    }
}

TEST(WireFrameReader, RefusalsAreFinalAndLikeReadFrame) {
    struct Row {
        const char* name;
        std::string bytes;
        // Null where the test does not pin the wording; the kind is checked in either case.
        const char* message;
    };
    const Row rows[] = {
        {"length above the limit", std::string("\x01\x00\x00\x01", 4), "frame too large: 16777217 bytes"},
        {"length zero", std::string("\x00\x00\x00\x00", 4) + codec::frame_of_body(R"({"protocol_version":1,"kind":"x"})"),
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        codec::FrameReader frames;
        // Three length bytes decide nothing yet.
        frames.feed(std::string_view(row.bytes).substr(0, 3));
        auto early = frames.next();
        ASSERT_TRUE(early.ok());
        // Success without a frame means wait, which differs from both a frame and an error.
        EXPECT_FALSE(early->has_value());
        EXPECT_FALSE(frames.broken());
        // For the first row this feed is the fourth length byte alone, so the refusal must come
        // from the header, before any body byte.
        frames.feed(std::string_view(row.bytes).substr(3));
        auto refused = frames.next();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, IoKind::InvalidData);
        if (row.message) {
            EXPECT_EQ(refused.error().message, row.message);
        }
        EXPECT_TRUE(frames.broken());
        // Nothing after a refused frame is framed, whatever arrives.
        frames.feed(codec::frame_of_body(R"({"protocol_version":1,"kind":"y"})"));
        auto again = frames.next();
        ASSERT_FALSE(again.ok());
        // A refused length leaves no way to find where the next frame starts, so the reader
        // repeats its first error even though a well-formed frame has just been fed.
        EXPECT_EQ(again.error().message, refused.error().message);
    }

    // The largest length is accepted: the reader waits for its body.
    codec::FrameReader frames;
    // 16777216 is the limit itself, so the reader has to wait and not refuse.
    frames.feed(std::string_view("\x01\x00\x00\x00", 4));
    auto waiting = frames.next();
    ASSERT_TRUE(waiting.ok());
    EXPECT_FALSE(waiting->has_value());
}

// Hands out its pieces one read at a time; an empty piece is a read whose deadline passed.
class TimingOutReader : public codec::Reader {
public:
    explicit TimingOutReader(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
    Result<size_t, frame::IoError> read_some(std::span<uint8_t> buf, std::optional<codec::Deadline>) override {
        if (at_ == pieces_.size()) return size_t{0};
        std::string& p = pieces_[at_];
        if (p.empty()) {
            // Moves on before reporting the time-out, or every later read would time out on the
            // same piece.
            ++at_;
            return err(frame::IoError::make(IoKind::TimedOut, "timed out"));
        }
        size_t n = std::min(buf.size(), p.size());
        std::copy(p.begin(), p.begin() + n, buf.begin());
        // A piece larger than the caller's buffer is handed out over several reads, so the rest
        // stays at the front.
        p.erase(0, n);
        // A used-up piece is stepped over here because, left empty, it would count as a time-out
        // on the next read.
        if (p.empty()) ++at_;
        return n;
    }

private:
    std::vector<std::string> pieces_;
    size_t at_ = 0;
};

TEST(WireFrameReader, AReadThatTimesOutMidFrameLosesNothing) {
    const std::string bytes = three_frames();
    const size_t a_end = codec::encode_frame(Envelope("a", 1))->size();
    // Time-outs inside a header, inside a body, and with the next frame partly in.
    TimingOutReader in({bytes.substr(0, 2), "", bytes.substr(2, a_end + 1000 - 2), "", "",
                        bytes.substr(a_end + 1000, 50'000), "", bytes.substr(a_end + 51'000)});
    // Lives across all the reads below. The bytes that arrived before a time-out are kept in it,
    // so a fresh reader after each time-out would lose them.
    codec::FrameReader frames;
    std::vector<std::string> got;
    int timeouts = 0;
    // Three frames and four time-outs need seven calls; the cap of 20 ends the test if the reader
    // stops making progress.
    for (int reads = 0; reads < 20 && got.size() < 3; ++reads) {
        // The stream ignores this deadline and times out where its pieces say so, which keeps the
        // test independent of the clock.
        auto f = frames.read(in, codec::Clock::now());
        if (f.ok()) {
            got.push_back(f->kind);
            continue;
        }
        ASSERT_EQ(f.error().kind, IoKind::TimedOut) << f.error().message;
        // A time-out is not a refusal: the stream is still in step and the next read carries on in
        // the middle of the frame.
        EXPECT_FALSE(frames.broken());
        ++timeouts;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    // One for each empty piece, so none was swallowed and none was reported twice.
    EXPECT_EQ(timeouts, 4);
    EXPECT_EQ(frames.buffered(), 0u);
    // Then the stream's end between frames, as read_frame reports it.
    auto end = frames.read(in);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().kind, IoKind::UnexpectedEof);
    EXPECT_EQ(end.error().message, "failed to fill whole buffer");
}

// After wipe_spent, the bytes of a frame handed out are nowhere in the reader's buffer: not
// where the frame was, not where moving the held bytes forward left a copy. The bytes held
// for the next frame stay as they were.
TEST(WireFrameReader, WipeSpentLeavesNoByteOfTheFramesHandedOut) {
    const std::string code = "zq-7310-secret";
    const std::string secret = codec::frame_of_body(
        R"({"protocol_version":1,"kind":"pair-join","payload":{"subnet":"lab","code":")" + code + R"("}})");
    const std::string before = *codec::encode_frame(Envelope("a", Json(std::string(300, 'a'))));
    const std::string after = *codec::encode_frame(Envelope("b", Json{{"n", 7}}));
    // The offset just behind the code, where the third case cuts: the whole code is already in the
    // buffer when its frame has to wait for the rest.
    const size_t code_end = secret.find(code) + code.size();
    struct Case {
        const char* name;
        std::vector<std::string> feeds;  // fed in turn, the frames that are whole taken after each
    };
    const Case cases[] = {
        {"alone", {secret}},
        {"the next frame partly behind it", {secret + after.substr(0, 5), after.substr(5)}},
        // The frame before it is taken, then the rest comes: the held start of the secret frame
        // is moved to the front, and its old place lies beyond the held bytes.
        {"moved to the front", {before + secret.substr(0, code_end), secret.substr(code_end) + after}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        codec::FrameReader frames;
        std::vector<std::string> kinds;
        bool wiped = false;
        for (const auto& f : c.feeds) {
            frames.feed(f);
            for (;;) {
                auto e = frames.next();
                ASSERT_TRUE(e.ok()) << e.error().message;
                if (!*e) break;
                kinds.push_back((*e)->kind);
                // The other frames are only collected; the wipe follows the frame that carries the
                // code.
                if ((*e)->kind != "pair-join") continue;
                EXPECT_EQ((*e)->payload.at("code"), code);
                // Called while the start of the next frame may be held right behind the spent one,
                // so it must clear the one and spare the other.
                frames.wipe_spent();
                wiped = true;
                // The search covers all of the storage and not just the buffered bytes, because a
                // copy left behind by a move lies beyond them.
                auto st = frames.storage();
                const std::string_view all(reinterpret_cast<const char*>(st.data()), st.size());
                EXPECT_EQ(all.find(code), std::string_view::npos) << "the code is still in the buffer";
                // Searching for the code from its fifth character on catches a wipe or a move that
                // destroyed only its beginning.
                EXPECT_EQ(all.find(code.substr(4)), std::string_view::npos) << "part of the code is still in the buffer";
            }
        }
        // Without this the test would pass if the frame never came out and nothing was searched.
        EXPECT_TRUE(wiped);
        std::vector<std::string> want;
        // The expected kinds depend on the case names, so renaming a case means changing these
        // comparisons too.
        if (std::string(c.name) == "moved to the front") want.push_back("a");
        want.push_back("pair-join");
        if (std::string(c.name) != "alone") want.push_back("b");
        EXPECT_EQ(kinds, want) << "the frames held beside it read as sent";
    }
}

// Both ways of producing a frame must agree byte for byte, for a small envelope and for one
// exactly at the limit, and must refuse one byte more with the same words.
TEST(WireFrameReader, EncodedFrameIsWhatWriteFrameWrites) {
    for (const Envelope& e : {Envelope("hello", Json{{"protocol_version", 1}, {"role", "brain"}}),
                              envelope_of_size(MAX_FRAME_LEN)}) {
        MemWriter w;
        ASSERT_TRUE(codec::write_frame(w, e).ok());
        auto bytes = codec::encode_frame(e);
        ASSERT_TRUE(bytes.ok());
        // Compared as a truth value so that a mismatch at the limit does not print 16 MiB twice.
        EXPECT_TRUE(*bytes == w.out);
    }
    auto over = codec::encode_frame(envelope_of_size(MAX_FRAME_LEN + 1));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, IoKind::InvalidData);
    EXPECT_EQ(over.error().message, "frame too large: 16777217 bytes");
}

}  // namespace
