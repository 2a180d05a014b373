// The direct frame paths against the general JSON writer and reader: the same bytes out, the
// same envelopes (or the same refusals) in, and gathered writes that keep every byte in order.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "broker/broker.hpp"
#include "support/wire_test_support.hpp"
#include "wire/codec.hpp"
#include "wire/msg.hpp"

namespace {

using frame::Envelope;
using frame::Json;
using wire_test::MemWriter;

// The same seed gives the same bytes on every run, so a failing case can be repeated. Each byte is
// the low eight bits of one draw.
std::string random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// What the general writer gives for `env`.
std::string general_frame(const Envelope& env) { return codec::frame_of_body(env.to_text()); }

// Each hand-built frame is compared with the one the general writer makes from the matching
// envelope, so a change to field order, spelling or number format on one side alone shows up here.
TEST(WirePlain, HotEventFramesAreTheGeneralWritersBytes) {
    constexpr uint64_t kMax = UINT64_MAX;
    // The lengths cover each base64 ending: "a" needs two padding signs, "ab" one and "abc" none.
    // The long chunks do so too, as 8192 leaves a remainder of 2 when divided by 3 and 8191 a
    // remainder of 1. The NUL chunk is built by count because a literal would end at once.
    const std::vector<std::string> chunks = {"", "a", "ab", "abc", std::string(1, '\0'), "\xff\xfe\"\\\n",
                                             random_bytes(8192, 1), random_bytes(8191, 2)};
    // The ids run from one digit to the twenty of the largest 64-bit value. 1ull << 40 shows any
    // narrowing to 32 bits, and the pairs with differing numbers show a swap of session and
    // sequence.
    const std::vector<std::pair<uint64_t, uint64_t>> ids = {{0, 0}, {1, 42}, {kMax, kMax}, {7, 1ull << 40}};
    for (const auto& [session, seq] : ids) {
        for (const auto& chunk : chunks) {
            SCOPED_TRACE(fmt::format("session {} seq {} chunk of {} bytes", session, seq, chunk.size()));
            EXPECT_EQ(codec::output_frame(session, seq, chunk), general_frame(msg::output_envelope(session, seq, chunk)));
        }
        SCOPED_TRACE(fmt::format("session {}", session));
        // This frame and the size frames do not depend on the chunk, so they are checked once per
        // id pair, outside the chunk loop.
        EXPECT_EQ(codec::viewer_evicted_frame(session), general_frame(msg::viewer_evicted_envelope(session)));
        for (auto [rows, cols] : {std::pair<uint16_t, uint16_t>{0, 0}, {24, 80}, {65535, 1}})
            EXPECT_EQ(codec::size_frame(session, rows, cols), general_frame(msg::size_envelope(session, rows, cols)));
        for (bool now : {false, true})
            EXPECT_EQ(codec::applied_frame(session, seq, now), general_frame(msg::applied_envelope(session, seq, now)));
    }
}

// The general writer is the reference, and both encode_frame and write_frame have to match it byte
// for byte. The envelopes include payloads that are not objects, invalid UTF-8, and a kind and a
// key that themselves need escaping, since escaping only the string values would be wrong.
TEST(WirePlain, EveryEnvelopeEncodesAsTheGeneralWriterSpellsIt) {
    const std::vector<Envelope> cases = {
        Envelope("output", Json::parse(R"({"session_id":1,"seq":2,"data_b64":"AAEC"})")),
        Envelope("x", Json(nullptr)),
        Envelope("x", Json::object()),
        Envelope("x", Json::array()),
        Envelope("x", Json::parse(R"({"a":[1,-2,true,false,null,{"b":[]}],"c":"plain text ~"})")),
        // One character that needs care per envelope, so none hides behind another.
        Envelope("x", Json::parse(R"({"quote":"a\"b"})")),
        Envelope("x", Json::parse(R"({"back":"a\\b"})")),
        Envelope("x", Json::parse(R"({"nl":"a\nb"})")),
        Envelope("x", Json::parse(R"({"ctl":"\u0001"})")),
        Envelope("x", Json::parse(R"({"del":"\u007f"})")),
        Envelope("x", Json::parse(R"({"utf8":"h\u00e9 \u2192","float":1.5,"neg0":-0.0,"big":1e300})")),
        Envelope("x", Json(std::string("bad utf8 \xc3"))),
        Envelope("k\"ind", Json(1)),
        Envelope("caf\xc3\xa9", Json::parse(R"({"k\"ey":1})")),
        Envelope::make("x", Json(INT64_MIN)),
    };
    // Each character that needs care at places inside and across the scan's 8- and 16-byte steps.
    std::vector<Envelope> all = cases;
    // Offsets 7, 8, 15, 16 and 17 lie on both sides of a step's edge. The two bytes of "\xc3\xa9"
    // put in at 7 fall at 7 and 8, so the character is split between two 8-byte steps; at 15 it is
    // split between two 16-byte ones.
    for (std::string special : {"\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa9", "\xff"})
        for (size_t at : {0, 7, 8, 15, 16, 17, 31, 40}) {
            // 48 plain characters leave text after the special one even at offset 40, so a scan
            // that stops early or skips the rest is noticed.
            std::string text(48, 'a');
            text.insert(at, special);
            all.push_back(Envelope("x", Json::object({{"data_b64", text}})));
        }
    for (const auto& env : all) {
        SCOPED_TRACE(env.to_text());
        auto got = codec::encode_frame(env);
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(*got, general_frame(env));
        // Writing to a sink is checked apart from encoding to a string, as the two calls could
        // differ while each still succeeds.
        MemWriter w;
        ASSERT_TRUE(codec::write_frame(w, env).ok());
        EXPECT_EQ(w.out, general_frame(env));
    }
}

// Type and value alike (so an unsigned read as signed, or 1 read as 1.0, shows), keys in order.
bool same_json(const Json& a, const Json& b) { return jsonrec::value_equal(a, b) && jsonrec::dump(a) == jsonrec::dump(b); }

// Three readers see each body. Envelope::from_text is the reference, decode_plain_body shows
// whether the direct path takes the body, and decode_body must give the reference's result
// whichever path was used. A body marked false is not always bad JSON: a payload of 1.0 or an
// object with 17 keys is well formed and is merely left to the general reader.
TEST(WirePlain, TheDirectReaderAgreesWithTheGeneralReader) {
    struct Case {
        std::string body;
        bool direct;  // whether the direct path takes it
    };
    // An unfinished body that stops inside the data_b64 string. Cases add characters and then
    // close it with "}} themselves, or leave it open to test a body that is cut short.
    const std::string out = R"({"protocol_version":1,"kind":"output","payload":{"session_id":3,"seq":9,"data_b64":")";
    // substr(4) takes off the four bytes a frame carries before its body. Several entries come in
    // pairs around a limit of the direct path: 16 keys in an object are taken and 17 are not,
    // -9223372036854775808 is taken and the number one below it is not. When a limit moves, both
    // entries of its pair have to be looked at again.
    const std::vector<Case> cases = {
        {codec::output_frame(3, 9, random_bytes(8192, 3)).substr(4), true},
        {codec::output_frame(0, 0, "").substr(4), true},
        {R"({"protocol_version":1,"kind":"input","payload":{"session_id":1,"data_b64":"aGk=","op_id":7,"ack":false}})", true},
        {R"({"protocol_version":1,"kind":"input","payload":{"session_id":18446744073709551615,"data_b64":""}})", true},
        {R"({"kind":"x","protocol_version":4294967295,"extra":[1,{"a":null}],"payload":[true,false,null]})", true},
        {R"({"protocol_version":1,"kind":"x"})", true},
        {R"({"protocol_version":1,"kind":"x","payload":{}})", true},
        {R"({"protocol_version":1,"kind":"x","payload":0})", true},
        // The JSON of brains that write as the usual JSON writers of scripting languages do:
        // white space between tokens, escapes for anything outside printable ASCII, UTF-8.
        {R"({"protocol_version": 1, "kind": "input", "payload": {"session_id": 1, "data_b64": "aGk=", "op_id": 7}})", true},
        {" \t\r\n{ \"protocol_version\" : 1 ,\n\t\"kind\" :\"x\" , \"payload\" : [ 1 , { } , [ ] , \"a\" , -2 ] } \r\n", true},
        {"{\n  \"protocol_version\": 1,\n  \"kind\": \"x\",\n  \"payload\": {\n    \"a\": [\n      true,\n      null\n    ]\n  }\n}\n", true},
        {R"({ "protocol_version":1,"kind":"x"})", true},
        {R"({"protocol_version":1,"kind":"x"} )", true},
        {R"({"protocol_version":1,"kind":"x","payload":[ ]})", true},
        {R"({"protocol_version":1,"kind":"x\n"})", true},
        {R"({"protocol_version":1,"kind":"x","payload":"\"\\\/\b\f\n\r\t"})", true},
        {R"({"protocol_version":1,"kind":"x","payload":"ends in a backslash \\"})", true},
        {R"({"protocol_version":1,"kind":"x","payload":["\\\"", "\\\\\"\\"]})", true},
        {R"({"protocol_version":1,"kind":"x","payload":"nul \u0000 in it"})", true},
        {R"({"protocol_version":1,"kind":"x","payload":"caf\u00e9 \u00E9 \u20ac \u07ff \u0800 \uffff"})", true},
        {R"({"protocol_version":1,"kind":"x","payload":"\ud83d\ude00 \uD83D\uDE00 \udbff\udfff \ud800\udc00"})", true},
        {R"({"protocol_version":1,"k\u0069nd":"x","p\u0061yload":{"\u00e9":1}})", true},
        {"{\"protocol_version\":1,\"kind\":\"caf\xc3\xa9\"}", true},
        {"{\"protocol_version\":1,\"kind\":\"x\",\"payload\":\"\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xed\x9f\xbf \xee\x80\x80 \x7f\"}", true},
        {R"({"protocol_version":1,"kind":"x","payload":[-1,-9223372036854775808,{"b":[[-2]]}]})", true},
        {R"({"protocol_version":1,"kind":"x","payload":{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16}})", true},
        {out + "AA\\u0041A\"}}", true},
        {out + std::string(33, 'A') + "\\u0041A\"}}", true},
        {out + std::string(16, 'A') + "\x7f\"}}", true},
        {out + std::string(40, 'A') + "\xc3\xa9\"}}", true},
        {out + std::string(70000, 'A') + "\\n" + std::string(70000, 'B') + "\\\"\\\\\"}}", true},
        // Left to the general reader, which takes or refuses them as it always did.
        {R"({"protocol_version":1,"kind":"x","payload":{"a":1,"a":2}})", false},
        {R"({"protocol_version":1,"kind":"x","payload":{"a":1,"\u0061":2}})", false},
        {R"({"protocol_version":1,"kind":"x","kind":"y"})", false},
        {R"({"protocol_version":1,"kind":"x","k\u0069nd":"y"})", false},
        {R"({"protocol_version":1,"kind":"x","payload":{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16,"q":17}})", false},
        {"{\"protocol_version\":1,\"kind\":\"x\"}\f", false},
        {"{\"protocol_version\":1,\v\"kind\":\"x\"}", false},
        {std::string("{\"protocol_version\":1,\"kind\":\"x\"}") + std::string(1, '\0'), false},
        {"{\"protocol_version\":1,\"kind\":\"x\",\"payload\":\"\xc2\xa0\"}", true},
        {"{\"protocol_version\":1,\xc2\xa0\"kind\":\"x\"}", false},
        {R"({"protocol_version":1,"kind":"x","payload":"\x41"})", false},
        {R"({"protocol_version":1,"kind":"x","payload":"\U0041"})", false},
        {R"({"protocol_version":1,"kind":"x","payload":"\u12"})", false},
        {R"({"protocol_version":1,"kind":"x","payload":"\u12G4"})", false},
        {R"({"protocol_version":1,"kind":"x","payload":"\ud83d"})", false},
        {R"({"protocol_version":1,"kind":"x","payload":"\ud83dx"})", false},
        {R"({"protocol_version":1,"kind":"x","payload":"\ud83d\u0041"})", false},
        {R"({"protocol_version":1,"kind":"x","payload":"\ud83d\ud83d"})", false},
        {R"({"protocol_version":1,"kind":"x","payload":"\ude00"})", false},
        {R"({"protocol_version":1,"kind":"x","payload":"\)", false},
        {"{\"protocol_version\":1,\"kind\":\"bad \xc3\"}", false},
        {"{\"protocol_version\":1,\"kind\":\"over long \xc0\xaf\"}", false},
        {"{\"protocol_version\":1,\"kind\":\"over long \xe0\x80\xaf\"}", false},
        {"{\"protocol_version\":1,\"kind\":\"over long \xf0\x80\x80\xaf\"}", false},
        {"{\"protocol_version\":1,\"kind\":\"surrogate \xed\xa0\x80\"}", false},
        {"{\"protocol_version\":1,\"kind\":\"beyond \xf4\x90\x80\x80\"}", false},
        {"{\"protocol_version\":1,\"kind\":\"lead \xf5\x80\x80\x80\"}", false},
        {"{\"protocol_version\":1,\"kind\":\"lone \x80\"}", false},
        {"{\"protocol_version\":1,\"kind\":\"short \xe2\x82\"}", false},
        {"{\"protocol_version\":1,\"kind\":\"x\",\"payload\":\"\xf0\x9f\x98", false},
        {"{\"protocol_version\":1,\"kind\":\"tab\t\"}", false},
        {"{\"protocol_version\":1,\"kind\":\"nl\n\"}", false},
        {R"({"protocol_version":1,"kind":"x","payload":18446744073709551616})", false},
        {R"({"protocol_version":1,"kind":"x","payload":-9223372036854775809})", false},
        {R"({"protocol_version":1,"kind":"x","payload":-0})", false},
        {R"({"protocol_version":1,"kind":"x","payload":-01})", false},
        {R"({"protocol_version":1,"kind":"x","payload":-})", false},
        {R"({"protocol_version":1,"kind":"x","payload":- 1})", false},
        {R"({"protocol_version":1,"kind":"x","payload":01})", false},
        {R"({"protocol_version":1,"kind":"x","payload":1.0})", false},
        {R"({"protocol_version":1,"kind":"x","payload":-1.5})", false},
        {R"({"protocol_version":1,"kind":"x","payload":1e2})", false},
        {R"({"protocol_version":1,"kind":"x","payload":1 2})", false},
        {R"({"protocol_version":-1,"kind":"x"})", false},
        {R"({"protocol_version":4294967296,"kind":"x"})", false},
        {R"({"protocol_version":"1","kind":"x"})", false},
        {R"({"protocol_version":1,"kind":7})", false},
        {R"({"protocol_version":1})", false},
        {R"({"kind":"x"})", false},
        {R"([1,"x",null])", false},
        {R"({"protocol_version":1,"kind":"x","payload":tru})", false},
        {R"({"protocol_version":1,"kind":"x","payload":truex})", false},
        {R"({"protocol_version":1,"kind":"x","payload":nul})", false},
        {R"({"protocol_version":1,"kind":"x","payload":[1,]})", false},
        {R"({"protocol_version":1,"kind":"x","payload":[1 , ]})", false},
        {R"({"protocol_version":1,"kind":"x","payload":[,1]})", false},
        {R"({"protocol_version":1,"kind":"x",})", false},
        {R"({"protocol_version":1,"kind":"x" , })", false},
        {R"({"protocol_version":1,"kind" "x"})", false},
        {R"({"protocol_version":1,"kind":"x")", false},
        {R"({"protocol_version":1,"kind":"x",  )", false},
        {out + "AAAA", false},
        {out + "AA\\", false},
        {out + std::string(17, 'A') + "\t\"}}", false},
        {out + std::string(47, 'A') + "\"}}", true},
        {std::string(200, '[') + std::string(200, ']'), false},
        {R"({"protocol_version":1,"kind":"x","payload":)" + std::string(40, '[') + std::string(40, ']') + "}", false},
        {"", false},
        {"{}", false},
        {"\xef\xbb\xbf{\"protocol_version\":1,\"kind\":\"x\"}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 120));
        // This pins which path was used, not just the result. If the direct reader began to turn
        // down ordinary bodies, the fallback would still give right answers and only this line
        // would fail.
        EXPECT_EQ(codec::decode_plain_body(c.body).has_value(), c.direct);
        auto want = Envelope::from_text(c.body);
        auto got = codec::decode_body(c.body);
        // If the two disagree, exactly one of them holds an error, and the message picks that one.
        ASSERT_EQ(got.ok(), want.ok()) << (want.ok() ? got.error() : want.error());
        if (!want.ok()) {
            // The wording of the error must match too, so a caller cannot tell from a refusal
            // which path was tried first.
            EXPECT_EQ(got.error(), want.error());
            // There is no envelope to compare after a refusal, so the frame reader below is tried
            // only with bodies that were accepted.
            continue;
        }
        EXPECT_EQ(got->protocol_version, want->protocol_version);
        EXPECT_EQ(got->kind, want->kind);
        EXPECT_TRUE(same_json(got->payload, want->payload)) << jsonrec::dump(got->payload) << " vs " << jsonrec::dump(want->payload);
        // The frame reader takes the same path.
        codec::FrameReader r;
        // frame_of_body puts the leading bytes back, so the reader gets the body as it would
        // arrive on a connection.
        r.feed(codec::frame_of_body(c.body));
        auto f = r.next();
        // The result wraps an optional, and both layers must be filled before the double
        // dereference below.
        ASSERT_TRUE(f.ok() && f->has_value());
        EXPECT_TRUE(**f == *want);
    }
}

// Takes at most `step` bytes per write, so gathered writes end in the middle of pieces.
class TrickleWriter : public MemWriter {
public:
    // step limits a single write, while room limits the writer as a whole: the tests below expect
    // it to fail once that many bytes are in.
    TrickleWriter(size_t step, size_t room) : MemWriter(room), step_(step) {}
    // Cutting the buffer makes the returned count smaller than what was offered, so the caller has
    // to carry on from that count instead of assuming that everything went out.
    Result<size_t, frame::IoError> write_some(std::span<const uint8_t> buf, std::optional<codec::Deadline> d) override {
        ++writes;
        return MemWriter::write_some(buf.first(std::min(buf.size(), step_)), d);
    }
    // The pieces are joined before the cut, so one write can cover several pieces and end inside
    // another. With pieces of 5 and 5 bytes and a step of 7, it takes the first piece and two
    // bytes of the second. Going through write_some applies the same limit and counts the call
    // once.
    Result<size_t, frame::IoError> write_some_vectored(std::span<const std::string_view> pieces,
                                                       std::optional<codec::Deadline> d) override {
        std::string joined;
        for (auto p : pieces) joined.append(p);
        return write_some(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(joined.data()), joined.size()), d);
    }
    // Counts calls of both kinds, and a gathered write adds one however many pieces it has.
    int writes = 0;

private:
    size_t step_;
};

// Checks two things about write_all_vectored: the bytes arrive complete and in order wherever
// single writes end, and the count it reports covers whole pieces only, on success and on failure.
TEST(WirePlain, GatheredWritesKeepEveryByteInOrderAndCountWholePieces) {
    // The second frame carries an empty chunk but is not itself empty, as its envelope is still
    // sent. The third is far longer than the rest, so small steps end inside it many times.
    const std::vector<std::string> frames = {codec::output_frame(1, 0, "first"), codec::output_frame(1, 1, ""),
                                             codec::output_frame(1, 2, random_bytes(3000, 4)),
                                             codec::output_frame(1, 3, "last")};
    // The views point into the strings of frames, which must therefore stay alive and unchanged
    // until the last write below.
    std::vector<std::string_view> views(frames.begin(), frames.end());
    std::string all;
    for (const auto& f : frames) all += f;
    // One byte per write stops at every possible place, 7 and 64 end at uneven places within
    // frames, and 100000 is more than all four frames together.
    for (size_t step : {size_t{1}, size_t{7}, size_t{64}, size_t{100000}}) {
        SCOPED_TRACE(fmt::format("{} bytes per write", step));
        TrickleWriter w(step, SIZE_MAX);
        // 99 is no possible count for four frames, so a call that forgot to set the count would be
        // noticed.
        size_t whole = 99;
        ASSERT_TRUE(codec::write_all_vectored(w, views, std::chrono::seconds(5), &whole).ok());
        EXPECT_EQ(w.out, all);
        EXPECT_EQ(whole, frames.size());
        if (step == 100000) {
            // With room for everything, the four frames must go out in a single call. Writing them
            // one by one would give the same bytes but a count of 4.
            EXPECT_EQ(w.writes, 1);
        }
    }
    // A sink that fails part-way through the third frame: two went out whole.
    const size_t room = frames[0].size() + frames[1].size() + 10;
    // The failure has to be reported alike whether the room runs out after many small writes or in
    // the middle of one large one.
    for (size_t step : {size_t{3}, size_t{100000}}) {
        TrickleWriter w(step, room);
        size_t whole = 99;
        EXPECT_FALSE(codec::write_all_vectored(w, views, std::nullopt, &whole).ok());
        // The ten bytes of the third frame that got through do not count, because a frame sent in
        // part is of no use to its reader.
        EXPECT_EQ(whole, 2u);
        // Those ten bytes are in the output all the same, so the stream now ends inside a frame.
        EXPECT_EQ(w.out, all.substr(0, room));
    }
    // The connection writer reports the same count, and its failure closes the connection.
    auto sink = std::make_unique<TrickleWriter>(5, room);
    // The connection writer takes over the sink, so its output can no longer be looked at here,
    // and the checks rest on the count and the failed state.
    broker::ConnWriter cw(std::move(sink), std::chrono::seconds(5));
    size_t whole = 99;
    EXPECT_FALSE(cw.send_encoded_all(views, &whole).ok());
    EXPECT_EQ(whole, 2u);
    // Part of a frame has gone out, so anything sent later would be read as the rest of it. The
    // connection must therefore count as failed from here on.
    EXPECT_TRUE(cw.failed());
}

}  // namespace
