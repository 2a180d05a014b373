// The JSON forms of the protocol's records: one row per presence, range and shape rule.
#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"
#include "wire/msg.hpp"

namespace {

using frame::Json;

// Reads `text` as a payload (repeated keys collapse first, as in a frame) and writes the
// record again; or gives the refusal.
template <class T>
Result<std::string, std::string> reread(const std::string& text) {
    // The payload goes through the parser before the record reader, so syntax errors and repeated
    // keys are settled first; `{"session_id":1,"session_id":2}` reaches the reader with just the
    // 2.
    auto doc = jsonrec::parse(text);
    // The prefix tells text that is not JSON apart from a record refusal, whose message is passed
    // on unchanged below.
    if (!doc.ok()) return err("parse: " + doc.error());
    // T appears in no argument, so it has to be named here and in each table row.
    auto rec = msg::read<T>(doc->value);
    // Moving out of the result hands over the message without copying it; `rec` must not be used
    // after this.
    if (!rec.ok()) return err(std::move(rec).error());
    // Comparing the text written again, not the record, also pins what a reader of the JSON would
    // see: key order, filled-in defaults, and whether an empty optional is left out or written as
    // null.
    return jsonrec::dump(msg::to_value(*rec));
}

using Reread = Result<std::string, std::string> (*)(const std::string&);

// One case for `reread`. Rows for different record types share a table because the type is hidden
// behind the function pointer.
struct Row {
    // Serves only as the label in a failure's trace; it is not compared with anything.
    const char* rule;
    // An instantiation such as `reread<msg::KillReq>`. Every instantiation has the same signature,
    // so one pointer type fits them all.
    Reread fn;
    const char* input;
    const char* expect;  // the record written again, or (with refused) part of the refusal
    // Stays last with a default so that accepting rows can leave it out; a refusing row must end
    // in `true`, or its message fragment would be taken for the expected record.
    bool refused = false;
};

// Accepted rows give the full text in the record's own field order, whatever order the input used:
// in the env row `env` comes before `cwd` in the input and after it in the output. Limits are
// tested in pairs on either side of the edge, for instance 65535 is kept and 65536 is refused as
// u16. The array rows do the same for length: `[1,"QQ=="]` is enough for InputReq because only
// trailing optional and defaulted fields are missing, while `[1]` lacks a required one.
const Row kRows[] = {
    // object form and presence
    {"unknown keys are ignored", reread<msg::KillReq>, R"({"session_id":5,"x":{"y":[1]}})", R"({"session_id":5})"},
    {"a repeated key counts with its last value", reread<msg::KillReq>, R"({"session_id":1,"session_id":2})",
     R"({"session_id":2})"},
    {"keys match case-sensitively", reread<msg::KillReq>, R"({"Session_id":1})", "missing field `session_id`", true},
    {"the first missing required field is named", reread<msg::SpawnReq>, R"({"cols":80})", "missing field `program`", true},
    {"defaults fill an absent key and are written", reread<msg::SpawnReq>, R"({"program":"sh","rows":24,"cols":80})",
     R"({"program":"sh","args":[],"rows":24,"cols":80,"endpoint":""})"},
    {"env is written with keys ascending", reread<msg::SpawnReq>,
     R"({"program":"a","rows":1,"cols":1,"env":{"b":"2","a":"1"},"cwd":"/","translation_binary":"t"})",
     R"({"program":"a","args":[],"rows":1,"cols":1,"endpoint":"","cwd":"/","env":{"a":"1","b":"2"},"translation_binary":"t"})"},
    {"env values must be text", reread<msg::SpawnReq>, R"({"program":"a","rows":1,"cols":1,"env":{"a":1}})",
     "expected a string", true},
    {"a default refuses null", reread<msg::InputReq>, R"({"session_id":1,"data_b64":"","ack":null})",
     "invalid type: null, expected a boolean", true},
    {"ack defaults to true", reread<msg::InputReq>, R"({"session_id":1,"data_b64":"QQ=="})",
     R"({"session_id":1,"data_b64":"QQ==","ack":true})"},
    {"ack false is kept", reread<msg::InputReq>, R"({"session_id":1,"data_b64":"","ack":false})",
     R"({"session_id":1,"data_b64":"","ack":false})"},
    {"optional left out: null reads as none", reread<msg::InputReq>, R"({"session_id":1,"data_b64":"","op_id":null})",
     R"({"session_id":1,"data_b64":"","ack":true})"},
    {"optional left out: written with a value", reread<msg::InputReq>, R"({"session_id":1,"data_b64":"","op_id":9})",
     R"({"session_id":1,"data_b64":"","op_id":9,"ack":true})"},
    {"optional null: written as null", reread<msg::Spawned>, R"({"session_id":3})", R"({"session_id":3,"pid":null})"},
    {"optional null: exit code", reread<msg::ExitEvent>, R"({"session_id":3,"code":null})", R"({"session_id":3,"code":null})"},
    {"optional null: controller", reread<msg::SessionsReply>, R"({"sessions":[{"session_id":1,"endpoint":"e","resume_seq":4}]})",
     R"({"sessions":[{"session_id":1,"endpoint":"e","resume_seq":4,"controller_by":null}]})"},
    {"applied_now defaults to false", reread<msg::AppliedEvent>, R"({"session_id":1,"op_id":2})",
     R"({"session_id":1,"op_id":2,"applied_now":false})"},
    // attach intent
    {"intent defaults to control", reread<msg::SubscribeReq>, R"({"session_id":1,"from_seq":0})",
     R"({"session_id":1,"from_seq":0,"intent":"control"})"},
    {"intent take", reread<msg::SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":"take","by":"me"})",
     R"({"session_id":1,"from_seq":0,"intent":"take","by":"me"})"},
    {"intent names are exact", reread<msg::SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":"Take"})",
     "unknown variant `Take`, expected one of `viewer`, `control`, `take`", true},
    // array form
    {"array of the fields", reread<msg::KillReq>, "[7]", R"({"session_id":7})"},
    {"array: trailing defaults and optionals may be missing", reread<msg::InputReq>, R"([1,"QQ=="])",
     R"({"session_id":1,"data_b64":"QQ==","ack":true})"},
    {"array: optional missing", reread<msg::NetStreamOpenReq>, "[3]", R"({"conn_id":3})"},
    {"array: a required element missing", reread<msg::InputReq>, "[1]",
     "invalid length 1, expected struct InputReq with 4 elements", true},
    {"array: one-field expectation", reread<msg::KillReq>, "[]", "invalid length 0, expected struct KillReq with 1 element", true},
    {"array: too many elements", reread<msg::KillReq>, "[1,2]", "invalid length 2", true},
    // other values
    {"null is no record", reread<msg::KillReq>, "null", "invalid type: null, expected struct KillReq", true},
    {"a number is no record", reread<msg::KillReq>, "5", "expected struct KillReq", true},
    // integers
    {"u16 upper bound", reread<msg::ResizeReq>, R"({"session_id":1,"rows":65535,"cols":1})",
     R"({"session_id":1,"rows":65535,"cols":1})"},
    {"u16 beyond", reread<msg::ResizeReq>, R"({"session_id":1,"rows":65536,"cols":1})", "expected u16", true},
    {"u64 exact", reread<msg::KillReq>, R"({"session_id":18446744073709551615})", R"({"session_id":18446744073709551615})"},
    {"u64 beyond", reread<msg::KillReq>, R"({"session_id":18446744073709551616})", "expected u64", true},
    {"negative unsigned", reread<msg::OutputEvent>, R"({"session_id":1,"seq":-1,"data_b64":""})", "expected u64", true},
    {"negative signed", reread<msg::ExitEvent>, R"({"session_id":1,"code":-1})", R"({"session_id":1,"code":-1})"},
    {"i32 beyond", reread<msg::ExitEvent>, R"({"session_id":1,"code":2147483648})", "expected i32", true},
    {"fraction", reread<msg::KillReq>, R"({"session_id":1.5})", "floating point", true},
    {"exponent", reread<msg::KillReq>, R"({"session_id":1e3})", "floating point", true},
    {"number as text", reread<msg::KillReq>, R"({"session_id":"1"})", "invalid type: string \"1\"", true},
    {"booleans are JSON booleans", reread<msg::EndpointInjected>, R"({"endpoint":"e","delivered":1})", "expected a boolean", true},
    // subscription outcome
    {"busy_controlled carries by", reread<msg::SubscribedReply>, R"({"session_id":2,"role":"busy_controlled","by":"x"})",
     R"({"session_id":2,"role":"busy_controlled","by":"x"})"},
    {"other outcomes carry no by", reread<msg::SubscribedReply>, R"({"session_id":2,"role":"took_control","by":"x"})",
     R"({"session_id":2,"role":"took_control"})"},
    {"busy_controlled needs by", reread<msg::SubscribedReply>, R"({"session_id":2,"role":"busy_controlled"})",
     "missing field `by`", true},
    {"unknown outcome", reread<msg::SubscribedReply>, R"({"session_id":2,"role":"boss"})", "unknown variant `boss`", true},
    // network and pairing
    {"JSON value fields take null", reread<msg::NetDialReq>, R"({"addr":null})", R"({"addr":null})"},
    {"JSON value fields carry any value", reread<msg::NetDialReq>, R"({"addr":{"id":"ab","addrs":[{"Ip":"1.2.3.4:5"}]},"op_id":4})",
     R"({"addr":{"id":"ab","addrs":[{"Ip":"1.2.3.4:5"}]},"op_id":4})"},
    {"a required JSON value must be present", reread<msg::NetDialReq>, R"({"op_id":4})", "missing field `addr`", true},
    {"an optional JSON value: null is none", reread<msg::PairJoinReq>, R"({"subnet":"s","code":"c","responder_addr":null})",
     R"({"subnet":"s","code":"c"})"},
    {"pair-join needs a code", reread<msg::PairJoinReq>, R"({"subnet":"s"})", "missing field `code`", true},
    {"finish defaults to false", reread<msg::NetStreamSendReq>, R"({"stream_id":1,"data_b64":""})",
     R"({"stream_id":1,"data_b64":"","finish":false})"},
    {"finish refuses null", reread<msg::NetStreamSendReq>, R"({"stream_id":1,"data_b64":"","finish":null})",
     "expected a boolean", true},
    {"class uses its JSON key", reread<msg::PairJoinReply>, R"({"ok":false,"class":"wrong-code","retry_after_secs":3,"detail":"d"})",
     R"({"ok":false,"class":"wrong-code","retry_after_secs":3,"detail":"d"})"},
    {"reply without class or retry", reread<msg::PairJoinReply>, R"({"ok":true,"detail":"d"})", R"({"ok":true,"detail":"d"})"},
    {"status without a host", reread<msg::NetStatusReply>, R"({"enabled":false,"addr":null,"conn_count":0})",
     R"({"enabled":false,"addr":null,"conn_count":0})"},
    {"rows of streams: cut defaults to false", reread<msg::NetStreamsReply>,
     R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"aa","next_seq":3,"finished":true,"initiated_locally":false}]})",
     R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"aa","next_seq":3,"finished":true,"initiated_locally":false,"cut":false}]})"},
    {"a cut row", reread<msg::NetStreamsReply>,
     R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"aa","next_seq":3,"finished":true,"initiated_locally":false,"cut":true}]})",
     R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"aa","next_seq":3,"finished":true,"initiated_locally":false,"cut":true}]})"},
    {"the end of a stream: cut defaults to false", reread<msg::NetStreamEof>, R"({"stream_id":2,"next_seq":10})",
     R"({"stream_id":2,"next_seq":10,"cut":false})"},
    {"a row with a field missing", reread<msg::NetStreamsReply>, R"({"streams":[{"stream_id":1}]})", "missing field `conn_id`", true},
};

// Runs the whole table in one test. A failed ASSERT leaves the test, so the rows after it are not
// run; a failed EXPECT lets the loop go on.
TEST(WireMsg, RecordRules) {
    for (const auto& row : kRows) {
        // The explicit std::string is needed because two C strings cannot be joined with `+`.
        // Several rows share a record type, so the trace carries both the rule and the input to
        // identify the failing one.
        SCOPED_TRACE(std::string(row.rule) + ": " + row.input);
        auto got = row.fn(row.input);
        if (!row.refused) {
            // ASSERT, because the next line dereferences the result. The error is streamed only
            // when the check fails, which is when there is an error to show.
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(*got, row.expect);
        } else {
            // The mirror case: `*got` is evaluated only if the input was wrongly accepted, and
            // then shows the record it was read as.
            ASSERT_FALSE(got.ok()) << *got;
            // A substring match, so a row can name just the part that matters, such as `expected
            // u64`. An empty `expect` would match every refusal and prove nothing.
            EXPECT_NE(got.error().find(row.expect), std::string::npos) << got.error();
        }
    }
}

// One envelope with what it must hold. The envelope is stored by value, so every builder has
// already run when the loop starts.
struct BuilderRow {
    frame::Envelope env;
    // Compared exactly, and the spellings are mixed: `viewer_evicted` has an underscore while
    // `endpoint-injected` has a hyphen. It is also the trace label, so two rows of the same kind
    // are told apart only by their payload.
    const char* kind;
    const char* payload;
};

// Covers the writing side that the table of reread rows does not reach: the envelope's kind and
// version, and the arguments the builders turn into fields.
TEST(WireMsg, BuildersWriteTheirKindAndRecord) {
    // Its own kind, `connected`, goes into the payload and must not be confused with the
    // envelope's kind, `net-presence-event`. It is a named local because the clone check after the
    // loop needs it too.
    msg::NetPresenceEvent presence{5, "connected", 2, "ab"};
    // Neither byte is plain text, so this exercises the binary overload: ff 00 splits into the
    // six-bit groups 63, 48 and 0, giving `/wA` plus one `=` of padding.
    const uint8_t bytes[] = {0xff, 0x00};
    // Where a builder has optional arguments, both ways of calling it appear. For net-dialed, an
    // absent op id drops the key and 6 writes it, whereas a null address is still written as
    // `"remote_addr":null`. For net-stream-eof, leaving out the last argument must give
    // `"cut":false`.
    const BuilderRow rows[] = {
        {msg::size_envelope(1, 24, 80), "size", R"({"session_id":1,"rows":24,"cols":80})"},
        {msg::output_envelope(1, 7, std::string_view("hi")), "output", R"({"session_id":1,"seq":7,"data_b64":"aGk="})"},
        {msg::output_envelope(1, 8, std::span<const uint8_t>(bytes)), "output", R"({"session_id":1,"seq":8,"data_b64":"/wA="})"},
        {msg::applied_envelope(1, 9, true), "applied", R"({"session_id":1,"op_id":9,"applied_now":true})"},
        {msg::viewer_evicted_envelope(4), "viewer_evicted", R"({"session_id":4})"},
        {msg::displaced_envelope(4, "b"), "displaced", R"({"session_id":4,"by":"b"})"},
        {msg::subscribed_envelope(4, msg::SubscribeOutcome::busy_controlled("c")), "subscribed",
         R"({"session_id":4,"role":"busy_controlled","by":"c"})"},
        {msg::subscribed_envelope(4, msg::SubscribeOutcome::viewer()), "subscribed", R"({"session_id":4,"role":"viewer"})"},
        {msg::endpoint_injected_envelope("ep", false), "endpoint-injected", R"({"endpoint":"ep","delivered":false})"},
        {msg::net_dialed_envelope(3, "ab", std::nullopt, true, nullptr), "net-dialed",
         R"({"conn_id":3,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})"},
        {msg::net_dialed_envelope(3, "ab", 6, false, Json::object({{"id", "ab"}})), "net-dialed",
         R"({"conn_id":3,"remote_id_hex":"ab","op_id":6,"applied_now":false,"remote_addr":{"id":"ab"}})"},
        {msg::net_stream_eof_envelope(2, 10), "net-stream-eof", R"({"stream_id":2,"next_seq":10,"cut":false})"},
        {msg::net_stream_eof_envelope(2, 10, true), "net-stream-eof", R"({"stream_id":2,"next_seq":10,"cut":true})"},
        {msg::net_stream_data_envelope(2, 0, std::string_view()), "net-stream-data", R"({"stream_id":2,"seq":0,"data_b64":""})"},
        {msg::net_presence_envelope(presence), "net-presence-event",
         R"({"seq":5,"kind":"connected","conn_id":2,"remote_id_hex":"ab"})"},
        {msg::to_envelope(msg::ErrorEvent{"no such session 4"}), "error", R"({"message":"no such session 4"})"},
        {msg::to_envelope(msg::NetStreamOpened{1, 2, std::nullopt, true}), "net-stream-opened",
         R"({"stream_id":1,"conn_id":2,"applied_now":true})"},
        {msg::to_envelope(msg::BrainRestarted{true}), "brain-restarted", R"({"honored":true})"},
        {msg::to_envelope(msg::SessionsReply{}), "sessions-reply", R"({"sessions":[]})"},
    };
    // Only EXPECT is used here, so one wrong envelope does not hide failures in the rows after it.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        EXPECT_EQ(row.env.protocol_version, 1u);
        EXPECT_EQ(row.env.kind, row.kind);
        // Exact text again, so a reordered key or an empty optional written as null fails the row.
        EXPECT_EQ(jsonrec::dump(row.env.payload), row.payload);
    }
    // Checks the clone through the record's own `==`, independently of its JSON form.
    EXPECT_EQ(presence.clone(), presence);
}

// Goes from record to JSON value and back without passing through text, and compares with the
// records' own `==`. This catches a field that is lost or swapped on one side only.
TEST(WireMsg, RecordsReadBackEqual) {
    // The env entries are listed Z before A, but env is written with keys ascending, so equality
    // must not depend on insertion order. The trailing nullopt is left out when written and has to
    // read back as none.
    msg::SpawnReq spawn{"prog", {"a", "b"}, 24, 80, "ep", "/tmp", {{"Z", "1"}, {"A", "2"}}, std::nullopt};
    EXPECT_EQ(msg::read<msg::SpawnReq>(msg::to_value(spawn)).value(), spawn);
    // Uses the outcome that carries a `by`: writing spreads it over the keys `role` and `by`, and
    // reading has to put the two together again.
    msg::SubscribedReply sub{1, msg::SubscribeOutcome::busy_controlled("x")};
    EXPECT_EQ(msg::read<msg::SubscribedReply>(msg::to_value(sub)).value(), sub);
    // The address is free-form JSON; its empty array must come back as an empty array, not as null
    // or a missing key.
    msg::PairJoinReq pj{"s", "c", Json::object({{"id", "ab"}, {"addrs", Json::array()}})};
    EXPECT_EQ(msg::read<msg::PairJoinReq>(msg::to_value(pj)).value(), pj);
    // Bytes survive the builders' base64.
    std::string raw("\x00\x01\xfe\xff", 4);
    // `raw` was built with an explicit length because it starts with a NUL byte, and the view
    // passes that length on. The four bytes encode to `AAH+/w==`, which uses both special
    // characters of the base64 alphabet and double padding.
    auto env = msg::output_envelope(1, 2, std::string_view(raw));
    auto ev = msg::read<msg::OutputEvent>(env.payload);
    // Must stop the test on failure, since the next line reads through `ev`.
    ASSERT_TRUE(ev.ok());
    EXPECT_EQ(encoding::base64_decode(ev->data_b64), raw);
}

}  // namespace
