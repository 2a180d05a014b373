// Network and pairing requests, forwarded to the network host.
#include <fmt/format.h>

#include "broker/broker_internal.hpp"
#include "broker/effect.hpp"
#include "broker/netport.hpp"
#include "endpoint/endpoint.hpp"
#include "pairing/wire.hpp"

namespace broker {

namespace {

// Dialing and pairing answer with this longer text; the stream and presence handlers use the short
// one below.
constexpr std::string_view kNetDisabledFull = "net disabled: this broker was bound without a network host";
constexpr std::string_view kNetDisabled = "net disabled";

HandlerResult disabled(std::string_view text) { return err(std::string(text)); }

}  // namespace

// A broker without a network host gets a normal reply here, with a null address, where the other
// handlers return an error. A client can therefore ask for the status first.
HandlerResult handle_net_status(Conn& conn) {
    msg::NetStatusReply r;
    if (const auto& net = conn.broker->net()) {
        r.enabled = true;
        r.node_id_hex = net->node_id_hex();
        r.addr = net->addr_json();
        r.conn_count = net->conn_count();
    } else {
        r.addr = nullptr;
    }
    send_envelope(*conn.writer, msg::to_envelope(r));
    return Unit{};
}

// Dials with or without an op_id. With one, the dial goes through the effects' run_once, so a
// retry of the same op gets the first connection back instead of opening a second. Without one,
// each request dials anew.
HandlerResult handle_net_dial(Conn& conn, msg::NetDialReq req) {
    const auto& net = conn.broker->net();
    if (!net) return disabled(kNetDisabledFull);
    auto addr = endpoint::addr_from_json(req.addr);
    if (!addr.ok()) return err(fmt::format("bad net-dial addr: {}", addr.error()));

    if (req.op_id) {
        const uint64_t op = *req.op_id;
        // The closure is skipped when the op was already applied, so it can't hand the connection
        // back directly. It records the id under the op instead, and both the first run and a
        // retry read it from there. For example, op 7 opens connection 3 and records 7 -> 3; a
        // repeated op 7 dials nothing and looks up 3 again.
        auto ran = conn.broker->effects()->run_once(
            0, op, effect::EffectKind::NetDial, [net, a = *addr, op]() -> Status<ioerr::IoError> {
                auto d = net->dial(a);
                if (!d.ok()) return err(std::move(d).error());
                // This has to happen inside the effect: an op that counted as applied without this
                // record would leave the lookup below with nothing to find.
                net->record_dial_op(op, d->conn_id);
                return Unit{};
            });
        if (!ran.ok()) return err(fmt::format("net-dial failed: {}", ran.error().message));
        auto conn_id = net->dial_op_conn(op);
        // The op can be known as applied while the network host no longer holds its connection.
        // Dialing again under the same op would be skipped too, hence the request for a fresh
        // op_id.
        if (!conn_id)
            return err(std::string("net-dial op already applied but its connection is no longer held (broker "
                                   "restarted); retry with a fresh op_id"));
        auto remote = net->conn_remote_id_hex(*conn_id);
        if (!remote) return err(std::string("dialed connection missing from the conn table"));
        send_envelope(*conn.writer,
                      msg::net_dialed_envelope(*conn_id, *remote, op, !*ran, net->conn_remote_addr(*conn_id)));
        return Unit{};
    }
    auto d = net->dial(*addr);
    if (!d.ok()) return err(d.error().message);
    send_envelope(*conn.writer, msg::net_dialed_envelope(d->conn_id, d->remote_id_hex, std::nullopt, true,
                                                         net->conn_remote_addr(d->conn_id)));
    return Unit{};
}

HandlerResult handle_net_dial_loopback(Conn& conn) {
    const auto& net = conn.broker->net();
    if (!net) return disabled(kNetDisabledFull);
    auto d = net->dial_loopback();
    send_envelope(*conn.writer, msg::net_dialed_envelope(d.conn_id, d.remote_id_hex, std::nullopt, true, nullptr));
    return Unit{};
}

namespace {

// Walks arrays and objects recursively and wipes string values in place, through a reference,
// since wiping a copy would leave the original text. In {"code":"ab","n":[1,"cd"]} it wipes "ab"
// and "cd" and leaves the 1.
void wipe_texts(jsonrec::Json& v) {
    if (v.is_string())
        wire::wipe(v.get_ref<std::string&>());
    else if (v.is_structured())
        for (auto& e : v) wipe_texts(e);
}

}  // namespace

void detail::forget(msg::PairJoinReq& r) { wire::wipe(r.code); }

// The pairing code passes through several buffers, and each is wiped once it is done with: the
// frame reader's before the handler runs, the handler's request when it returns, and the payload
// last, because dispatch still needs it.
void dispatch_pair_join(Conn& conn, codec::FrameReader& frames, Envelope& env) {
    frames.wipe_spent();
    dispatch(conn, env);
    wipe_texts(env.payload);
}

HandlerResult handle_pair_join(Conn& conn, msg::PairJoinReq req) {
    // Declared before the first return, so that the code is wiped on every way out, including a
    // disabled network or a bad address.
    struct Forget {
        msg::PairJoinReq& r;
        ~Forget() { detail::forget(r); }
    } forget{req};
    const auto& net = conn.broker->net();
    if (!net) return disabled(kNetDisabledFull);
    std::optional<endpoint::EndpointAddr> responder;
    if (req.responder_addr) {
        auto a = endpoint::addr_from_json(*req.responder_addr);
        if (!a.ok()) return err(fmt::format("bad pair-join responder_addr: {}", a.error()));
        responder = std::move(a).value();
    }
    // The responder is optional: a null pointer means that the request named none. A refused join
    // is still a successful request, answered with ok = false and the error's class and text; only
    // a disabled network or a bad address makes the handler itself fail.
    auto joined = net->pair_join(req.subnet, req.code, responder ? &*responder : nullptr);
    msg::PairJoinReply r;
    if (joined.ok()) {
        r.ok = true;
        r.detail = std::move(joined).value();
    } else {
        const auto& e = joined.error();
        r.ok = false;
        r.class_ = std::string(e.class_name());
        // Set for a rate limit alone, so a client can tell a refusal worth waiting out from the
        // others.
        if (e.kind() == nethost::PairJoinError::Kind::RateLimited) r.retry_after_secs = e.retry_after_secs();
        r.detail = e.to_string();
    }
    send_envelope(*conn.writer, msg::to_envelope(r));
    return Unit{};
}

// Follows the same pattern as handle_net_dial: the effect records the stream under the op, and the
// reply is built from that record, so a retry reports the stream opened first.
HandlerResult handle_net_stream_open(Conn& conn, msg::NetStreamOpenReq req) {
    const auto& net = conn.broker->net();
    if (!net) return disabled(kNetDisabled);
    const uint64_t conn_id = req.conn_id;
    if (req.op_id) {
        const uint64_t op = *req.op_id;
        auto ran = conn.broker->effects()->run_once(
            0, op, effect::EffectKind::NetSend, [net, conn_id, op]() -> Status<ioerr::IoError> {
                auto s = net->stream_open(conn_id);
                if (!s.ok()) return err(std::move(s).error());
                net->record_stream_op(op, *s);
                return Unit{};
            });
        if (!ran.ok()) return err(fmt::format("net-stream-open failed: {}", ran.error().message));
        auto stream_id = net->stream_op_stream(op);
        if (!stream_id)
            return err(std::string("stream-open op already applied but its stream is no longer held (broker "
                                   "restarted); retry with a fresh op_id"));
        send_envelope(*conn.writer, msg::to_envelope(msg::NetStreamOpened{*stream_id, conn_id, op, !*ran}));
        return Unit{};
    }
    auto s = net->stream_open(conn_id);
    if (!s.ok()) return err(s.error().message);
    send_envelope(*conn.writer, msg::to_envelope(msg::NetStreamOpened{*s, conn_id, std::nullopt, true}));
    return Unit{};
}

// With an op_id the sender gets a NetSent reply. Without one, success sends nothing back from
// here, and only a failure is reported.
HandlerResult handle_net_stream_send(Conn& conn, WithBytes<msg::NetStreamSendReq> request) {
    const msg::NetStreamSendReq& req = request.req;
    std::string& bytes = request.bytes;
    const auto& net = conn.broker->net();
    if (!net) return disabled(kNetDisabled);
    const uint64_t stream_id = req.stream_id;
    const bool finish = req.finish;
    if (req.op_id) {
        const uint64_t op = *req.op_id;
        // The data moves into the closure, so `bytes` must not be read after this on the op_id
        // path. The plain send below can still use it, because this branch always returns.
        auto ran = conn.broker->effects()->run_once(
            0, op, effect::EffectKind::NetSend,
            [net, stream_id, data = std::move(bytes), finish]() -> Status<ioerr::IoError> {
                auto s = net->stream_send(stream_id, data, finish);
                if (!s.ok()) return err(std::move(s).error());
                return Unit{};
            });
        if (!ran.ok()) return err(fmt::format("net-stream-send failed: {}", ran.error().message));
        send_envelope(*conn.writer, msg::to_envelope(msg::NetSent{stream_id, op, !*ran}));
        return Unit{};
    }
    auto s = net->stream_send(stream_id, bytes, finish);
    if (!s.ok()) return err(s.error().message);
    return Unit{};
}

HandlerResult handle_net_streams(Conn& conn) {
    const auto& net = conn.broker->net();
    if (!net) return disabled(kNetDisabled);
    send_envelope(*conn.writer, msg::to_envelope(msg::NetStreamsReply{net->streams()}));
    return Unit{};
}

HandlerResult handle_net_stream_subscribe(Conn& conn, msg::NetStreamSubscribeReq req) {
    const auto& net = conn.broker->net();
    if (!net) return disabled(kNetDisabled);
    // Checked before subscribing: a refusal after it would leave the network host with a
    // subscription that this connection does not remember.
    if (!conn.can_remember_stream(req.stream_id))
        return err(fmt::format("too many stream subscriptions on this connection (limit {})", kMaxStreamSubscriptions));
    auto s = net->stream_subscribe(req.stream_id, conn.writer, req.from_seq);
    if (!s.ok()) return err(s.error().message);
    // Remembered only once the host has accepted, so a failed subscribe does not add to the
    // connection's streams.
    conn.remember_stream(req.stream_id);
    return Unit{};
}

// Has no limit check, unlike stream subscriptions, as the connection merely notes that it follows
// presence.
HandlerResult handle_net_presence_subscribe(Conn& conn, msg::NetPresenceSubscribeReq req) {
    const auto& net = conn.broker->net();
    if (!net) return disabled(kNetDisabled);
    auto s = net->presence_subscribe(conn.writer, req.from_seq);
    if (!s.ok()) return err(s.error().message);
    conn.remember_presence();
    return Unit{};
}

}  // namespace broker
