// The records of the local protocol: one per request, reply and event kind, each carried as
// the payload of an Envelope whose kind names it.
//
// Every record is plain data with a jsonrec field table (see the specialisations at the end
// of this file): written as an object with its keys in field order, read from an object
// (unknown keys ignored, a missing required field refused with "missing field `x`") or from an
// array of its values in field order. Presence rules, as the tables below say per field:
// - required: always written, refused when absent;
// - default: always written, absent takes the default, null refused;
// - optional (left out): written only with a value; absent or null is none;
// - optional (null): written as null without a value; absent or null is none.
// Trailing array elements of default and optional fields may be missing.
//
// `_b64` fields hold base64 text; the records carry it as text and the party that needs the
// bytes decodes it strictly (encoding::base64_decode). `Json` fields carry any JSON value.
//
// Read a payload with `msg::read<T>(env.payload)`; build an envelope with
// `msg::to_envelope(rec)` (kind from `msg::KindOf<T>`) or one of the builders below.
// Everything here is stateless and callable from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/jsonrec.hpp"
#include "wire/attach.hpp"
#include "wire/frame.hpp"

namespace msg {

using frame::Envelope;
using Json = jsonrec::Json;
using attach::AttachIntent;

// ---- kinds ----
namespace kind {
inline constexpr std::string_view HELLO = "hello";
inline constexpr std::string_view SPAWN = "spawn";
inline constexpr std::string_view SPAWNED = "spawned";
inline constexpr std::string_view SUBSCRIBE = "subscribe";
inline constexpr std::string_view SUBSCRIBED = "subscribed";
inline constexpr std::string_view UNSUBSCRIBE = "unsubscribe";
inline constexpr std::string_view SIZE = "size";
inline constexpr std::string_view VIEWER_EVICTED = "viewer_evicted";
inline constexpr std::string_view DISPLACED = "displaced";
inline constexpr std::string_view INPUT = "input";
inline constexpr std::string_view RESIZE = "resize";
inline constexpr std::string_view KILL = "kill";
inline constexpr std::string_view OUTPUT = "output";
inline constexpr std::string_view EXIT = "exit";
inline constexpr std::string_view APPLIED = "applied";
inline constexpr std::string_view ERROR = "error";
inline constexpr std::string_view SESSIONS = "sessions";
inline constexpr std::string_view SESSIONS_REPLY = "sessions-reply";
inline constexpr std::string_view ENDPOINT_INPUT = "endpoint-input";
inline constexpr std::string_view ENDPOINT_INJECTED = "endpoint-injected";
inline constexpr std::string_view BRAIN_RESTART = "brain-restart";
inline constexpr std::string_view BRAIN_RESTARTED = "brain-restarted";
inline constexpr std::string_view NET_STATUS = "net-status";
inline constexpr std::string_view NET_STATUS_REPLY = "net-status-reply";
inline constexpr std::string_view NET_DIAL = "net-dial";
inline constexpr std::string_view NET_DIAL_LOOPBACK = "net-dial-loopback";
inline constexpr std::string_view NET_DIALED = "net-dialed";
inline constexpr std::string_view NET_STREAM_OPEN = "net-stream-open";
inline constexpr std::string_view NET_STREAM_OPENED = "net-stream-opened";
inline constexpr std::string_view NET_STREAM_SEND = "net-stream-send";
inline constexpr std::string_view NET_SENT = "net-sent";
inline constexpr std::string_view NET_STREAMS = "net-streams";
inline constexpr std::string_view NET_STREAMS_REPLY = "net-streams-reply";
inline constexpr std::string_view NET_STREAM_SUBSCRIBE = "net-stream-subscribe";
inline constexpr std::string_view NET_STREAM_DATA = "net-stream-data";
inline constexpr std::string_view NET_STREAM_EOF = "net-stream-eof";
inline constexpr std::string_view NET_PRESENCE_SUBSCRIBE = "net-presence-subscribe";
inline constexpr std::string_view NET_PRESENCE_EVENT = "net-presence-event";
inline constexpr std::string_view PAIR_JOIN = "pair-join";
inline constexpr std::string_view PAIR_JOINED = "pair-joined";
}  // namespace kind

// ---- subscription outcome ----

// The answer to a subscription, tagged by "role": "controller", "viewer",
// "busy_controlled" (with "by") or "took_control".
struct SubscribeOutcome {
    enum class Role { Controller = 0, Viewer = 1, BusyControlled = 2, TookControl = 3 };
    Role role = Role::Controller;
    std::string by;  // BusyControlled only: who holds control

    static SubscribeOutcome controller() { return {Role::Controller, {}}; }
    static SubscribeOutcome viewer() { return {Role::Viewer, {}}; }
    static SubscribeOutcome busy_controlled(std::string by) { return {Role::BusyControlled, std::move(by)}; }
    static SubscribeOutcome took_control() { return {Role::TookControl, {}}; }

    bool operator==(const SubscribeOutcome& o) const {
        return role == o.role && (role != Role::BusyControlled || by == o.by);
    }
};

// "controller", "viewer", "busy_controlled", "took_control".
std::string_view role_name(SubscribeOutcome::Role r);

// ---- session records ----

// "spawn", request.
struct SpawnReq {
    std::string program;                          // required
    std::vector<std::string> args;                // default: empty
    uint16_t rows = 0;                            // required
    uint16_t cols = 0;                            // required
    std::string endpoint;                         // default: empty
    std::optional<std::string> cwd;               // optional, left out
    std::map<std::string, std::string> env;       // default: empty; left out when empty; keys ascending
    std::optional<std::string> translation_binary;  // optional, left out
    bool operator==(const SpawnReq&) const = default;
};

// "spawned", reply to "spawn".
struct Spawned {
    uint64_t session_id = 0;
    std::optional<uint32_t> pid;  // optional, null
    bool operator==(const Spawned&) const = default;
};

// "subscribe", request.
struct SubscribeReq {
    uint64_t session_id = 0;
    uint64_t from_seq = 0;
    AttachIntent intent = AttachIntent::Control;  // default: "control"
    std::optional<std::string> by;                // optional, left out
    bool operator==(const SubscribeReq&) const = default;
};

// "subscribed", reply: {"session_id":..,"role":..[,"by":..]} (one flat object).
struct SubscribedReply {
    uint64_t session_id = 0;
    SubscribeOutcome outcome;
    bool operator==(const SubscribedReply&) const = default;
};

// "size", event.
struct SizeEvent {
    uint64_t session_id = 0;
    uint16_t rows = 0;
    uint16_t cols = 0;
    bool operator==(const SizeEvent&) const = default;
};

// "viewer_evicted", event.
struct ViewerEvictedEvent {
    uint64_t session_id = 0;
    bool operator==(const ViewerEvictedEvent&) const = default;
};

// "displaced", event to the controller that lost control.
struct DisplacedEvent {
    uint64_t session_id = 0;
    std::string by;
    bool operator==(const DisplacedEvent&) const = default;
};

// "unsubscribe", request.
struct UnsubscribeReq {
    uint64_t session_id = 0;
    bool operator==(const UnsubscribeReq&) const = default;
};

// "input", request.
struct InputReq {
    uint64_t session_id = 0;
    std::string data_b64;
    std::optional<uint64_t> op_id;  // optional, left out
    bool ack = true;                // default: true
    bool operator==(const InputReq&) const = default;
};

// "resize", request.
struct ResizeReq {
    uint64_t session_id = 0;
    uint16_t rows = 0;
    uint16_t cols = 0;
    bool operator==(const ResizeReq&) const = default;
};

// "kill", request.
struct KillReq {
    uint64_t session_id = 0;
    bool operator==(const KillReq&) const = default;
};

// "output", event.
struct OutputEvent {
    uint64_t session_id = 0;
    uint64_t seq = 0;
    std::string data_b64;
    bool operator==(const OutputEvent&) const = default;
};

// "exit", event.
struct ExitEvent {
    uint64_t session_id = 0;
    std::optional<int32_t> code;  // optional, null
    bool operator==(const ExitEvent&) const = default;
};

// "applied", reply to an input request.
struct AppliedEvent {
    uint64_t session_id = 0;
    uint64_t op_id = 0;
    bool applied_now = false;  // default: false
    bool operator==(const AppliedEvent&) const = default;
};

// "error", reply to any refused request.
struct ErrorEvent {
    std::string message;
    bool operator==(const ErrorEvent&) const = default;
};

// One row of SessionsReply.
struct SessionInfo {
    uint64_t session_id = 0;
    std::string endpoint;
    uint64_t resume_seq = 0;
    std::optional<std::string> controller_by;  // optional, null
    bool operator==(const SessionInfo&) const = default;
};

// "sessions-reply", reply to "sessions".
struct SessionsReply {
    std::vector<SessionInfo> sessions;
    bool operator==(const SessionsReply&) const = default;
};

// "endpoint-input", request.
struct EndpointInputReq {
    std::string endpoint;
    std::string data_b64;
    bool operator==(const EndpointInputReq&) const = default;
};

// "endpoint-injected", reply to "endpoint-input".
struct EndpointInjected {
    std::string endpoint;
    bool delivered = false;
    bool operator==(const EndpointInjected&) const = default;
};

// "brain-restarted", reply to "brain-restart".
struct BrainRestarted {
    bool honored = false;
    bool operator==(const BrainRestarted&) const = default;
};

// ---- network and pairing records ----
// `addr`, `remote_addr` and `responder_addr` carry an endpoint address as any JSON value
// (null included); `_hex` fields carry endpoint ids as 64 lowercase hex characters.

// "net-status-reply", reply to "net-status".
struct NetStatusReply {
    bool enabled = false;
    std::optional<std::string> node_id_hex;  // optional, left out
    Json addr;                               // required (null without a network host)
    uint64_t conn_count = 0;
    bool operator==(const NetStatusReply& o) const;
};

// "net-dial", request.
struct NetDialReq {
    Json addr;                      // required; null is a value
    std::optional<uint64_t> op_id;  // optional, left out
    bool operator==(const NetDialReq& o) const;
};

// "pair-join", request.
struct PairJoinReq {
    std::string subnet;
    std::string code;
    std::optional<Json> responder_addr;  // optional, left out (null reads as none)
    bool operator==(const PairJoinReq& o) const;
};

// "pair-joined", reply to "pair-join".
struct PairJoinReply {
    bool ok = false;
    std::optional<std::string> class_;              // JSON key "class"; optional, left out
    std::optional<uint64_t> retry_after_secs;       // optional, left out
    std::string detail;
    bool operator==(const PairJoinReply&) const = default;
};

// "net-dialed", reply to "net-dial" and "net-dial-loopback".
struct NetDialed {
    uint64_t conn_id = 0;
    std::string remote_id_hex;
    std::optional<uint64_t> op_id;  // optional, left out
    bool applied_now = false;
    Json remote_addr;               // required; null for the loopback dial
    bool operator==(const NetDialed& o) const;
};

// "net-stream-open", request.
struct NetStreamOpenReq {
    uint64_t conn_id = 0;
    std::optional<uint64_t> op_id;  // optional, left out
    bool operator==(const NetStreamOpenReq&) const = default;
};

// "net-stream-opened", reply to "net-stream-open".
struct NetStreamOpened {
    uint64_t stream_id = 0;
    uint64_t conn_id = 0;
    std::optional<uint64_t> op_id;  // optional, left out
    bool applied_now = false;
    bool operator==(const NetStreamOpened&) const = default;
};

// "net-stream-send", request.
struct NetStreamSendReq {
    uint64_t stream_id = 0;
    std::string data_b64;
    std::optional<uint64_t> op_id;  // optional, left out
    bool finish = false;            // default: false
    bool operator==(const NetStreamSendReq&) const = default;
};

// "net-sent", reply to "net-stream-send".
struct NetSent {
    uint64_t stream_id = 0;
    uint64_t op_id = 0;
    bool applied_now = false;
    bool operator==(const NetSent&) const = default;
};

// One row of NetStreamsReply.
struct NetStreamInfo {
    uint64_t stream_id = 0;
    uint64_t conn_id = 0;
    std::string remote_id_hex;
    uint64_t next_seq = 0;
    bool finished = false;
    bool initiated_locally = false;
    // Ended without its sender's finish (a reset, or the connection was lost): bytes the
    // sender sent may be missing. Default: false.
    bool cut = false;
    bool operator==(const NetStreamInfo&) const = default;
};

// "net-streams-reply", reply to "net-streams".
struct NetStreamsReply {
    std::vector<NetStreamInfo> streams;
    bool operator==(const NetStreamsReply&) const = default;
};

// "net-stream-subscribe", request.
struct NetStreamSubscribeReq {
    uint64_t stream_id = 0;
    uint64_t from_seq = 0;
    bool operator==(const NetStreamSubscribeReq&) const = default;
};

// "net-stream-data", event.
struct NetStreamData {
    uint64_t stream_id = 0;
    uint64_t seq = 0;
    std::string data_b64;
    bool operator==(const NetStreamData&) const = default;
};

// "net-stream-eof", event.
struct NetStreamEof {
    uint64_t stream_id = 0;
    uint64_t next_seq = 0;
    // As NetStreamInfo's: the stream ended without its sender's finish. Default: false.
    bool cut = false;
    bool operator==(const NetStreamEof&) const = default;
};

// "net-presence-subscribe", request.
struct NetPresenceSubscribeReq {
    uint64_t from_seq = 0;
    bool operator==(const NetPresenceSubscribeReq&) const = default;
};

// "net-presence-event", event. Its own `kind` ("connected" or "disconnected") is part of the
// payload, distinct from the envelope's kind.
struct NetPresenceEvent {
    uint64_t seq = 0;
    std::string kind;
    uint64_t conn_id = 0;
    std::string remote_id_hex;

    NetPresenceEvent clone() const { return *this; }
    bool operator==(const NetPresenceEvent&) const = default;
};

// ---- kinds of the records ----

template <class T>
struct KindOf;
#define ORVO_MSG_KIND(T, K) \
    template <>             \
    struct KindOf<T> {      \
        static constexpr std::string_view value = K; \
    };
ORVO_MSG_KIND(SpawnReq, kind::SPAWN)
ORVO_MSG_KIND(Spawned, kind::SPAWNED)
ORVO_MSG_KIND(SubscribeReq, kind::SUBSCRIBE)
ORVO_MSG_KIND(SubscribedReply, kind::SUBSCRIBED)
ORVO_MSG_KIND(SizeEvent, kind::SIZE)
ORVO_MSG_KIND(ViewerEvictedEvent, kind::VIEWER_EVICTED)
ORVO_MSG_KIND(DisplacedEvent, kind::DISPLACED)
ORVO_MSG_KIND(UnsubscribeReq, kind::UNSUBSCRIBE)
ORVO_MSG_KIND(InputReq, kind::INPUT)
ORVO_MSG_KIND(ResizeReq, kind::RESIZE)
ORVO_MSG_KIND(KillReq, kind::KILL)
ORVO_MSG_KIND(OutputEvent, kind::OUTPUT)
ORVO_MSG_KIND(ExitEvent, kind::EXIT)
ORVO_MSG_KIND(AppliedEvent, kind::APPLIED)
ORVO_MSG_KIND(ErrorEvent, kind::ERROR)
ORVO_MSG_KIND(SessionsReply, kind::SESSIONS_REPLY)
ORVO_MSG_KIND(EndpointInputReq, kind::ENDPOINT_INPUT)
ORVO_MSG_KIND(EndpointInjected, kind::ENDPOINT_INJECTED)
ORVO_MSG_KIND(BrainRestarted, kind::BRAIN_RESTARTED)
ORVO_MSG_KIND(NetStatusReply, kind::NET_STATUS_REPLY)
ORVO_MSG_KIND(NetDialReq, kind::NET_DIAL)
ORVO_MSG_KIND(PairJoinReq, kind::PAIR_JOIN)
ORVO_MSG_KIND(PairJoinReply, kind::PAIR_JOINED)
ORVO_MSG_KIND(NetDialed, kind::NET_DIALED)
ORVO_MSG_KIND(NetStreamOpenReq, kind::NET_STREAM_OPEN)
ORVO_MSG_KIND(NetStreamOpened, kind::NET_STREAM_OPENED)
ORVO_MSG_KIND(NetStreamSendReq, kind::NET_STREAM_SEND)
ORVO_MSG_KIND(NetSent, kind::NET_SENT)
ORVO_MSG_KIND(NetStreamsReply, kind::NET_STREAMS_REPLY)
ORVO_MSG_KIND(NetStreamSubscribeReq, kind::NET_STREAM_SUBSCRIBE)
ORVO_MSG_KIND(NetStreamData, kind::NET_STREAM_DATA)
ORVO_MSG_KIND(NetStreamEof, kind::NET_STREAM_EOF)
ORVO_MSG_KIND(NetPresenceSubscribeReq, kind::NET_PRESENCE_SUBSCRIBE)
ORVO_MSG_KIND(NetPresenceEvent, kind::NET_PRESENCE_EVENT)
#undef ORVO_MSG_KIND

// ---- reading and writing ----

// A record from a payload value (repeated keys of the frame text have already collapsed to
// their last value). Error: the reader's refusal text.
template <class T>
Result<T, std::string> read(const Json& payload) {
    return jsonrec::from_json<T>(payload);
}

// "<type name> serializes": the fatal text of a record that could not become JSON.
[[noreturn]] void serialize_failed(std::string_view type_name);

// The record as a JSON value (object form, keys in field order).
template <class T>
Json to_value(const T& rec) {
    try {
        return jsonrec::to_json(rec);
    } catch (...) {
        serialize_failed(jsonrec::Record<T>::table().struct_name);
    }
}

// The record wrapped in an envelope of `kind` (protocol version 1).
template <class T>
Envelope to_envelope(std::string_view kind, const T& rec) {
    return Envelope(kind, to_value(rec));
}

// The record wrapped in an envelope of its own kind.
template <class T>
Envelope to_envelope(const T& rec) {
    return to_envelope(KindOf<T>::value, rec);
}

// ---- envelope builders (bytes are base64-encoded with padding) ----

Envelope size_envelope(uint64_t session_id, uint16_t rows, uint16_t cols);
Envelope output_envelope(uint64_t session_id, uint64_t seq, std::string_view bytes);
Envelope output_envelope(uint64_t session_id, uint64_t seq, std::span<const uint8_t> bytes);
Envelope applied_envelope(uint64_t session_id, uint64_t op_id, bool applied_now);
Envelope viewer_evicted_envelope(uint64_t session_id);
Envelope displaced_envelope(uint64_t session_id, std::string_view by);
Envelope subscribed_envelope(uint64_t session_id, const SubscribeOutcome& outcome);
Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered);
Envelope net_dialed_envelope(uint64_t conn_id, std::string_view remote_id_hex, std::optional<uint64_t> op_id,
                             bool applied_now, Json remote_addr);
Envelope net_stream_eof_envelope(uint64_t stream_id, uint64_t next_seq, bool cut = false);
Envelope net_stream_data_envelope(uint64_t stream_id, uint64_t seq, std::string_view bytes);
Envelope net_stream_data_envelope(uint64_t stream_id, uint64_t seq, std::span<const uint8_t> bytes);
Envelope net_presence_envelope(const NetPresenceEvent& ev);

}  // namespace msg

// ---- field tables ----
#define ORVO_MSG_RECORD(T) ORVO_RECORD(msg::T)
ORVO_MSG_RECORD(SpawnReq)
ORVO_MSG_RECORD(Spawned)
ORVO_MSG_RECORD(SubscribeReq)
ORVO_MSG_RECORD(SubscribedReply)
ORVO_MSG_RECORD(SizeEvent)
ORVO_MSG_RECORD(ViewerEvictedEvent)
ORVO_MSG_RECORD(DisplacedEvent)
ORVO_MSG_RECORD(UnsubscribeReq)
ORVO_MSG_RECORD(InputReq)
ORVO_MSG_RECORD(ResizeReq)
ORVO_MSG_RECORD(KillReq)
ORVO_MSG_RECORD(OutputEvent)
ORVO_MSG_RECORD(ExitEvent)
ORVO_MSG_RECORD(AppliedEvent)
ORVO_MSG_RECORD(ErrorEvent)
ORVO_MSG_RECORD(SessionInfo)
ORVO_MSG_RECORD(SessionsReply)
ORVO_MSG_RECORD(EndpointInputReq)
ORVO_MSG_RECORD(EndpointInjected)
ORVO_MSG_RECORD(BrainRestarted)
ORVO_MSG_RECORD(NetStatusReply)
ORVO_MSG_RECORD(NetDialReq)
ORVO_MSG_RECORD(PairJoinReq)
ORVO_MSG_RECORD(PairJoinReply)
ORVO_MSG_RECORD(NetDialed)
ORVO_MSG_RECORD(NetStreamOpenReq)
ORVO_MSG_RECORD(NetStreamOpened)
ORVO_MSG_RECORD(NetStreamSendReq)
ORVO_MSG_RECORD(NetSent)
ORVO_MSG_RECORD(NetStreamInfo)
ORVO_MSG_RECORD(NetStreamsReply)
ORVO_MSG_RECORD(NetStreamSubscribeReq)
ORVO_MSG_RECORD(NetStreamData)
ORVO_MSG_RECORD(NetStreamEof)
ORVO_MSG_RECORD(NetPresenceSubscribeReq)
ORVO_MSG_RECORD(NetPresenceEvent)
#undef ORVO_MSG_RECORD

template <>
struct jsonrec::EnumNames<msg::SubscribeOutcome::Role> {
    static const std::vector<std::pair<msg::SubscribeOutcome::Role, std::string_view>>& names();
};

// The reply is one flat object: "session_id", then the outcome's "role" (and "by" for
// "busy_controlled", where it is required). Read from an object only. Error: the reader's,
// for a missing or mistyped key, an unknown role, or a value that is no object.
template <>
struct jsonrec::Codec<msg::SubscribedReply> {
    static Result<msg::SubscribedReply, Error> read(const Json& v, const Ctx& ctx);
    static Json write(const msg::SubscribedReply& r);
};
