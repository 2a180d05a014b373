/*
 * Turns typed messages into envelopes and ties their members to JSON keys. A builder fills a
 * record, base64-encoding raw bytes on the way, and hands it to `to_envelope`. Field tables
 * further down give each record its keys and say which may be missing on reading and which are
 * left out on writing. The subscription reply has a codec of its own, because its nested outcome
 * travels flat beside the session id and its `by` key depends on the role. That reply is read
 * through one table and written through another, so the two must agree on their keys.
 */
#include "wire/msg.hpp"

#include <string>

#include "common/encoding.hpp"

namespace msg {

namespace {

// Views the bytes as characters without copying them, so the span has to stay valid until the
// encoder returns. Both kinds of byte input thus go through the same encoder.
std::string b64(std::span<const uint8_t> bytes) {
    return encoding::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::string_view role_name(SubscribeOutcome::Role r) { return jsonrec::enum_name(r); }

// Never returns, so a caller needs no error path after it. The message states the expectation that
// did not hold, for example "SizeEvent serializes".
[[noreturn]] void serialize_failed(std::string_view type_name) {
    fatal(std::string(type_name) + " serializes");
}

// Written out by hand because `addr` is JSON and is compared with `jsonrec::value_equal`. A member
// added to the record must be added here too, or two replies that differ in nothing else would
// compare equal.
bool NetStatusReply::operator==(const NetStatusReply& o) const {
    return enabled == o.enabled && node_id_hex == o.node_id_hex && jsonrec::value_equal(addr, o.addr) &&
           conn_count == o.conn_count;
}

bool NetDialReq::operator==(const NetDialReq& o) const {
    return jsonrec::value_equal(addr, o.addr) && op_id == o.op_id;
}

// Compares the cheap members and the presence of the address first, then the address itself. A
// request with an address and one without are already unequal at the first test.
bool PairJoinReq::operator==(const PairJoinReq& o) const {
    if (subnet != o.subnet || code != o.code || responder_addr.has_value() != o.responder_addr.has_value())
        return false;
    // Both sides are known to agree on having an address here, so an empty one on this side means
    // an empty one on the other, and neither dereference can hit an empty optional.
    return !responder_addr || jsonrec::value_equal(*responder_addr, *o.responder_addr);
}

bool NetDialed::operator==(const NetDialed& o) const {
    return conn_id == o.conn_id && remote_id_hex == o.remote_id_hex && op_id == o.op_id &&
           applied_now == o.applied_now && jsonrec::value_equal(remote_addr, o.remote_addr);
}

// ---- builders ----

Envelope size_envelope(uint64_t session_id, uint16_t rows, uint16_t cols) {
    // The members are filled by position. `rows` and `cols` have the same type, so swapping them
    // would compile and silently send a wrong size.
    return to_envelope(SizeEvent{session_id, rows, cols});
}

// Base64 lets arbitrary bytes travel in a JSON string, which can hold nothing but text. `seq` is
// passed on as given: no counter is kept here, so the caller must number the output.
Envelope output_envelope(uint64_t session_id, uint64_t seq, std::string_view bytes) {
    return to_envelope(OutputEvent{session_id, seq, encoding::base64_encode(bytes)});
}

Envelope output_envelope(uint64_t session_id, uint64_t seq, std::span<const uint8_t> bytes) {
    return to_envelope(OutputEvent{session_id, seq, b64(bytes)});
}

Envelope applied_envelope(uint64_t session_id, uint64_t op_id, bool applied_now) {
    return to_envelope(AppliedEvent{session_id, op_id, applied_now});
}

Envelope viewer_evicted_envelope(uint64_t session_id) { return to_envelope(ViewerEvictedEvent{session_id}); }

// The event gets its own copy of `by`, so the caller's view need not outlive the call.
Envelope displaced_envelope(uint64_t session_id, std::string_view by) {
    return to_envelope(DisplacedEvent{session_id, std::string(by)});
}

Envelope subscribed_envelope(uint64_t session_id, const SubscribeOutcome& outcome) {
    return to_envelope(SubscribedReply{session_id, outcome});
}

Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered) {
    return to_envelope(EndpointInjected{std::string(endpoint), delivered});
}

// Takes the address by value and moves it into the record, so a caller that is done with its JSON
// can move it in and avoid a copy.
Envelope net_dialed_envelope(uint64_t conn_id, std::string_view remote_id_hex, std::optional<uint64_t> op_id,
                             bool applied_now, Json remote_addr) {
    return to_envelope(NetDialed{conn_id, std::string(remote_id_hex), op_id, applied_now, std::move(remote_addr)});
}

Envelope net_stream_eof_envelope(uint64_t stream_id, uint64_t next_seq, bool cut) {
    return to_envelope(NetStreamEof{stream_id, next_seq, cut});
}

Envelope net_stream_data_envelope(uint64_t stream_id, uint64_t seq, std::string_view bytes) {
    return to_envelope(NetStreamData{stream_id, seq, encoding::base64_encode(bytes)});
}

Envelope net_stream_data_envelope(uint64_t stream_id, uint64_t seq, std::span<const uint8_t> bytes) {
    return to_envelope(NetStreamData{stream_id, seq, b64(bytes)});
}

Envelope net_presence_envelope(const NetPresenceEvent& ev) { return to_envelope(ev); }

}  // namespace msg

// ---- field tables ----
//
// Presence rules map onto the engine as:
//   required            -> Required, written always
//   default             -> Default,  written always (null refused by the field's type)
//   optional, left out  -> Default,  written only with a value
//   optional, null      -> Default,  written always (null without a value)

namespace {

using jsonrec::Presence;
using jsonrec::Write;

template <class R, class T>
jsonrec::Field<R> req(std::string_view name, T R::*m) {
    return jsonrec::field(name, m, Presence::Required, Write::Always);
}
// Lets the key be missing on reading yet writes it every time, so a reader of our output sees the
// value even when it equals the default.
template <class R, class T>
jsonrec::Field<R> dflt(std::string_view name, T R::*m) {
    return jsonrec::field(name, m, Presence::Default, Write::Always);
}
// Accepts nothing but a `std::optional` member; a plain one fails to compile. An `InputReq`
// without an `op_id` is written with no such key at all.
template <class R, class T>
jsonrec::Field<R> opt_out(std::string_view name, std::optional<T> R::*m) {
    return jsonrec::field(name, m, Presence::Default, Write::SkipIfNone);
}
// Passes the same rules as `dflt`, but the signature ties it to optional members. A `Spawned`
// without a pid is written with `pid` as null, where `opt_out` would drop the key.
template <class R, class T>
jsonrec::Field<R> opt_null(std::string_view name, std::optional<T> R::*m) {
    return jsonrec::field(name, m, Presence::Default, Write::Always);
}

}  // namespace

// Takes the bare type name, adds the namespace and uses the same name as the record's text:
// `KillReq` becomes `msg::KillReq` and "KillReq". Renaming a type therefore changes that text,
// while the JSON keys are separate strings and stay. That separation also lets the member
// `class_`, which cannot be called by the C++ keyword, travel as "class".
#define ORVO_TABLE(T, ...) ORVO_RECORD_TABLE(msg::T, #T, __VA_ARGS__)

// `env` calls `jsonrec::field` directly because none of the four helpers offers `SkipIfEmpty`: an
// empty environment is left out, whereas empty `args` are still written.
ORVO_TABLE(SpawnReq, req("program", &R::program), dflt("args", &R::args), req("rows", &R::rows),
           req("cols", &R::cols), dflt("endpoint", &R::endpoint), opt_out("cwd", &R::cwd),
           jsonrec::field("env", &R::env, Presence::Default, Write::SkipIfEmpty),
           opt_out("translation_binary", &R::translation_binary))
ORVO_TABLE(Spawned, req("session_id", &R::session_id), opt_null("pid", &R::pid))
ORVO_TABLE(SubscribeReq, req("session_id", &R::session_id), req("from_seq", &R::from_seq),
           dflt("intent", &R::intent), opt_out("by", &R::by))
ORVO_TABLE(SizeEvent, req("session_id", &R::session_id), req("rows", &R::rows), req("cols", &R::cols))
ORVO_TABLE(ViewerEvictedEvent, req("session_id", &R::session_id))
ORVO_TABLE(DisplacedEvent, req("session_id", &R::session_id), req("by", &R::by))
ORVO_TABLE(UnsubscribeReq, req("session_id", &R::session_id))
ORVO_TABLE(InputReq, req("session_id", &R::session_id), req("data_b64", &R::data_b64), opt_out("op_id", &R::op_id),
           dflt("ack", &R::ack))
ORVO_TABLE(ResizeReq, req("session_id", &R::session_id), req("rows", &R::rows), req("cols", &R::cols))
ORVO_TABLE(KillReq, req("session_id", &R::session_id))
ORVO_TABLE(OutputEvent, req("session_id", &R::session_id), req("seq", &R::seq), req("data_b64", &R::data_b64))
ORVO_TABLE(ExitEvent, req("session_id", &R::session_id), opt_null("code", &R::code))
ORVO_TABLE(AppliedEvent, req("session_id", &R::session_id), req("op_id", &R::op_id),
           dflt("applied_now", &R::applied_now))
ORVO_TABLE(ErrorEvent, req("message", &R::message))
ORVO_TABLE(SessionInfo, req("session_id", &R::session_id), req("endpoint", &R::endpoint),
           req("resume_seq", &R::resume_seq), opt_null("controller_by", &R::controller_by))
ORVO_TABLE(SessionsReply, req("sessions", &R::sessions))
ORVO_TABLE(EndpointInputReq, req("endpoint", &R::endpoint), req("data_b64", &R::data_b64))
ORVO_TABLE(EndpointInjected, req("endpoint", &R::endpoint), req("delivered", &R::delivered))
ORVO_TABLE(BrainRestarted, req("honored", &R::honored))
ORVO_TABLE(NetStatusReply, req("enabled", &R::enabled), opt_out("node_id_hex", &R::node_id_hex),
           req("addr", &R::addr), req("conn_count", &R::conn_count))
ORVO_TABLE(NetDialReq, req("addr", &R::addr), opt_out("op_id", &R::op_id))
ORVO_TABLE(PairJoinReq, req("subnet", &R::subnet), req("code", &R::code),
           opt_out("responder_addr", &R::responder_addr))
ORVO_TABLE(PairJoinReply, req("ok", &R::ok), opt_out("class", &R::class_),
           opt_out("retry_after_secs", &R::retry_after_secs), req("detail", &R::detail))
ORVO_TABLE(NetDialed, req("conn_id", &R::conn_id), req("remote_id_hex", &R::remote_id_hex),
           opt_out("op_id", &R::op_id), req("applied_now", &R::applied_now), req("remote_addr", &R::remote_addr))
ORVO_TABLE(NetStreamOpenReq, req("conn_id", &R::conn_id), opt_out("op_id", &R::op_id))
ORVO_TABLE(NetStreamOpened, req("stream_id", &R::stream_id), req("conn_id", &R::conn_id),
           opt_out("op_id", &R::op_id), req("applied_now", &R::applied_now))
ORVO_TABLE(NetStreamSendReq, req("stream_id", &R::stream_id), req("data_b64", &R::data_b64),
           opt_out("op_id", &R::op_id), dflt("finish", &R::finish))
ORVO_TABLE(NetSent, req("stream_id", &R::stream_id), req("op_id", &R::op_id), req("applied_now", &R::applied_now))
ORVO_TABLE(NetStreamInfo, req("stream_id", &R::stream_id), req("conn_id", &R::conn_id),
           req("remote_id_hex", &R::remote_id_hex), req("next_seq", &R::next_seq), req("finished", &R::finished),
           req("initiated_locally", &R::initiated_locally), dflt("cut", &R::cut))
ORVO_TABLE(NetStreamsReply, req("streams", &R::streams))
ORVO_TABLE(NetStreamSubscribeReq, req("stream_id", &R::stream_id), req("from_seq", &R::from_seq))
ORVO_TABLE(NetStreamData, req("stream_id", &R::stream_id), req("seq", &R::seq), req("data_b64", &R::data_b64))
ORVO_TABLE(NetStreamEof, req("stream_id", &R::stream_id), req("next_seq", &R::next_seq), dflt("cut", &R::cut))
ORVO_TABLE(NetPresenceSubscribeReq, req("from_seq", &R::from_seq))
ORVO_TABLE(NetPresenceEvent, req("seq", &R::seq), req("kind", &R::kind), req("conn_id", &R::conn_id),
           req("remote_id_hex", &R::remote_id_hex))
#undef ORVO_TABLE

// ---- the subscription reply: one flat object ----

const std::vector<std::pair<msg::SubscribeOutcome::Role, std::string_view>>&
jsonrec::EnumNames<msg::SubscribeOutcome::Role>::names() {
    using Role = msg::SubscribeOutcome::Role;
    // Built once, on the first call, and safely so when threads race for it; callers get a
    // reference that stays valid. These strings are the wire form of the roles, so changing one
    // breaks peers that use the old spelling.
    static const std::vector<std::pair<Role, std::string_view>> n{
        {Role::Controller, "controller"},
        {Role::Viewer, "viewer"},
        {Role::BusyControlled, "busy_controlled"},
        {Role::TookControl, "took_control"},
    };
    return n;
}

namespace {

// The reply as read: the outcome's keys side by side with the session id.
struct FlatSubscribed {
    // Keeping `by` optional tells a missing key from an empty string, which the codec's `read`
    // needs to judge a busy reply. The initial role is a mere placeholder, since the table
    // requires the key.
    uint64_t session_id = 0;
    msg::SubscribeOutcome::Role role = msg::SubscribeOutcome::Role::Controller;
    std::optional<std::string> by;
};

// Serves reading alone. `by` is not required here because whether it must be present depends on
// the role, which a rule for a single field cannot express.
const jsonrec::Table<FlatSubscribed>& flat_subscribed_table() {
    using R = FlatSubscribed;
    static const jsonrec::Table<R> t{"SubscribedReply",
                                     {req("session_id", &R::session_id), req("role", &R::role),
                                      jsonrec::field("by", &R::by, Presence::Default, Write::SkipIfNone)}};
    return t;
}

}  // namespace

namespace {

// A key of the nested outcome, read into it; `write` gives the key's value, none to leave
// it out.
template <class T>
jsonrec::Field<msg::SubscribedReply> outcome_field(
    std::string_view name, Presence presence, Write write_rule, T msg::SubscribeOutcome::*m,
    std::function<std::optional<jsonrec::Json>(const msg::SubscribedReply&)> write) {
    using R = msg::SubscribedReply;
    // Assembled by hand because `jsonrec::field` takes a pointer to a member of the record itself,
    // and C++ has no member pointer that reaches through `outcome` to a member inside it.
    jsonrec::Field<R> f;
    f.name = name;
    f.presence = presence;
    f.write_rule = write_rule;
    // The field keeps this function after `outcome_field` has returned, so `m` is captured by
    // value; a reference to the parameter would dangle.
    f.read = [m](R& r, const jsonrec::Json& v, const jsonrec::Ctx& ctx) -> Status<jsonrec::Error> {
        auto got = jsonrec::Codec<T>::read(v, ctx);
        if (!got.ok()) return err(std::move(got).error());
        // Reached only after a successful read, so a bad value leaves the outcome as it was.
        r.outcome.*m = std::move(got).value();
        return Unit{};
    };
    f.write = std::move(write);
    return f;
}

jsonrec::Field<msg::SubscribedReply> outcome_role_field() {
    using Role = msg::SubscribeOutcome::Role;
    return outcome_field("role", Presence::Required, Write::Always, &msg::SubscribeOutcome::role,
                         [](const msg::SubscribedReply& r) -> std::optional<jsonrec::Json> {
                             return jsonrec::Codec<Role>::write(r.outcome.role);
                         });
}

jsonrec::Field<msg::SubscribedReply> outcome_by_field() {
    using Role = msg::SubscribeOutcome::Role;
    return outcome_field("by", Presence::Default, Write::SkipIfNone, &msg::SubscribeOutcome::by,
                         [](const msg::SubscribedReply& r) -> std::optional<jsonrec::Json> {
                             // The role decides, not the content of `by`: a viewer outcome that
                             // still carries a name is written without the key. Returning none
                             // works together with `SkipIfNone` to leave it out.
                             if (r.outcome.role != Role::BusyControlled) return std::nullopt;
                             return jsonrec::Json(r.outcome.by);
                         });
}

}  // namespace

// Supplies the keys for writing. It must keep the same names as `flat_subscribed_table`, or this
// side could no longer read what it writes.
ORVO_RECORD_TABLE(msg::SubscribedReply, "SubscribedReply", req("session_id", &R::session_id), outcome_role_field(),
                  outcome_by_field())

Result<msg::SubscribedReply, jsonrec::Error> jsonrec::Codec<msg::SubscribedReply>::read(const Json& v,
                                                                                        const Ctx& ctx) {
    // A flattened record has no positional form.
    if (!v.is_object()) return err(invalid_type(v, "struct SubscribedReply"));
    auto flat = read_record(flat_subscribed_table(), v, ctx);
    if (!flat.ok()) return err(std::move(flat).error());
    msg::SubscribedReply r;
    r.session_id = flat->session_id;
    r.outcome.role = flat->role;
    // For any other role a `by` in the input is dropped without an error: role "viewer" with `by`
    // "x" yields a viewer whose `by` keeps its initial value.
    if (flat->role == msg::SubscribeOutcome::Role::BusyControlled) {
        // Tests for presence, not content, so an empty string is accepted.
        if (!flat->by) return err(missing_field("by"));
        r.outcome.by = *flat->by;
    }
    return r;
}

jsonrec::Json jsonrec::Codec<msg::SubscribedReply>::write(const msg::SubscribedReply& r) {
    // Uses the record's own table, whose `by` field applies the role rule, so the output satisfies
    // the check that `read` makes.
    return write_record(Record<msg::SubscribedReply>::table(), r);
}
