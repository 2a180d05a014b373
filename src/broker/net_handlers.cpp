// Network and pairing requests, forwarded to the network host.
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "broker/handlers.hpp"
#include "broker/effect.hpp"
#include "broker/netport.hpp"
#include "common/secret.hpp"

namespace broker {

namespace {

constexpr std::string_view kNetDisabledFull = "net disabled: this broker was bound without a network host";
constexpr std::string_view kNetDisabled = "net disabled";

HandlerResult disabled(std::string_view text) { return err(std::string(text)); }

// What an operation with an op id produced, found again in the host's op map.
struct Held {
    uint64_t id = 0;
    bool applied_now = false;
};

// Runs `run` once for `op` through the journal (scope 0, the key space dials and streams
// share), then asks `held` for what the operation produced. The journal outlives a restart
// and the host's maps do not: an operation applied by an earlier broker is refused with
// `gone`. A failed run is "`what` failed: {}".
template <class Lookup>
Result<Held, std::string> run_once_held(Conn& conn, uint64_t op, effect::EffectKind kind, effect::Effect run,
                                        std::string_view what, Lookup held, std::string_view gone) {
    auto ran = conn.broker->effects()->run_once(0, op, kind, std::move(run));
    if (!ran.ok()) return err(fmt::format("{} failed: {}", what, ran.error().message));
    auto id = held(op);
    if (!id) return err(std::string(gone));
    return Held{*id, !*ran};
}

}  // namespace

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

HandlerResult handle_net_dial(Conn& conn, msg::NetDialReq req) {
    const auto& net = conn.broker->net();
    if (!net) return disabled(kNetDisabledFull);
    // The broker's own check of the address, so that a bad one is refused in these words and
    // journals nothing; the host supplies the reader of its form.
    if (auto checked = net->check_addr(req.addr); !checked.ok())
        return err(fmt::format("bad net-dial addr: {}", checked.error()));

    if (req.op_id) {
        const uint64_t op = *req.op_id;
        auto held = run_once_held(
            conn, op, effect::EffectKind::NetDial,
            [net, a = req.addr, op]() -> Status<ioerr::IoError> {
                auto d = net->dial(a);
                if (!d.ok()) return err(std::move(d).error());
                net->record_dial_op(op, d->conn_id);
                return Unit{};
            },
            "net-dial", [&net](uint64_t o) { return net->dial_op_conn(o); },
            "net-dial op already applied but its connection is no longer held (broker restarted); retry with a "
            "fresh op_id");
        if (!held.ok()) return err(std::move(held).error());
        const uint64_t conn_id = held->id;
        auto remote = net->conn_remote_id_hex(conn_id);
        if (!remote) return err(std::string("dialed connection missing from the conn table"));
        send_envelope(*conn.writer, msg::net_dialed_envelope(conn_id, *remote, op, held->applied_now,
                                                             net->conn_remote_addr(conn_id)));
        return Unit{};
    }
    auto d = net->dial(req.addr);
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

void wipe_texts(jsonrec::Json& v) {
    if (v.is_string())
        secret::wipe(v.get_ref<std::string&>());
    else if (v.is_structured())
        for (auto& e : v) wipe_texts(e);
}

}  // namespace

void detail::forget(msg::PairJoinReq& r) { secret::wipe(r.code); }

void dispatch_pair_join(Conn& conn, codec::FrameReader& frames, Envelope& env) {
    frames.wipe_spent();
    // Read here, not by the table's entry: the payload's copy of the code goes as soon as the
    // request holds it, before the join runs.
    auto req = detail::read_request(msg::kind::PAIR_JOIN, env, detail::Tag<msg::PairJoinReq>{});
    wipe_texts(env.payload);
    HandlerResult r = req.ok() ? handle_pair_join(conn, std::move(req).value()) : HandlerResult(err(req.error()));
    if (req.ok()) detail::forget(req.value());
    if (!r.ok()) send_error(*conn.writer, r.error());
    secret::scrub_stack();
}

HandlerResult handle_pair_join(Conn& conn, msg::PairJoinReq req) {
    struct Forget {
        msg::PairJoinReq& r;
        ~Forget() { detail::forget(r); }
    } forget{req};
    const auto& net = conn.broker->net();
    if (!net) return disabled(kNetDisabledFull);
    // As for a dial: the broker checks the address itself, with the host's reader.
    if (req.responder_addr) {
        if (auto checked = net->check_addr(*req.responder_addr); !checked.ok())
            return err(fmt::format("bad pair-join responder_addr: {}", checked.error()));
    }
    // The host takes the code: this copy is wiped while the join runs.
    auto joined = net->pair_join(req.subnet, req.code, req.responder_addr ? &*req.responder_addr : nullptr);
    msg::PairJoinReply r;
    if (joined.ok()) {
        r.ok = true;
        r.detail = std::move(joined).value();
    } else {
        auto& f = joined.error();
        r.ok = false;
        r.class_ = std::move(f.class_);
        // Only a rate-limited refusal tells how long to wait.
        if (r.class_ == "rate-limited") r.retry_after_secs = f.retry_after_secs;
        r.detail = std::move(f.detail);
    }
    send_envelope(*conn.writer, msg::to_envelope(r));
    return Unit{};
}

HandlerResult handle_net_stream_open(Conn& conn, msg::NetStreamOpenReq req) {
    const auto& net = conn.broker->net();
    if (!net) return disabled(kNetDisabled);
    const uint64_t conn_id = req.conn_id;
    if (req.op_id) {
        const uint64_t op = *req.op_id;
        auto held = run_once_held(
            conn, op, effect::EffectKind::NetSend,
            [net, conn_id, op]() -> Status<ioerr::IoError> {
                auto s = net->stream_open(conn_id);
                if (!s.ok()) return err(std::move(s).error());
                net->record_stream_op(op, *s);
                return Unit{};
            },
            "net-stream-open", [&net](uint64_t o) { return net->stream_op_stream(o); },
            "stream-open op already applied but its stream is no longer held (broker restarted); retry with a "
            "fresh op_id");
        if (!held.ok()) return err(std::move(held).error());
        send_envelope(*conn.writer,
                      msg::to_envelope(msg::NetStreamOpened{held->id, conn_id, op, held->applied_now}));
        return Unit{};
    }
    auto s = net->stream_open(conn_id);
    if (!s.ok()) return err(s.error().message);
    send_envelope(*conn.writer, msg::to_envelope(msg::NetStreamOpened{*s, conn_id, std::nullopt, true}));
    return Unit{};
}

HandlerResult handle_net_stream_send(Conn& conn, WithBytes<msg::NetStreamSendReq> request) {
    const msg::NetStreamSendReq& req = request.req;
    std::string& bytes = request.bytes;
    const auto& net = conn.broker->net();
    if (!net) return disabled(kNetDisabled);
    const uint64_t stream_id = req.stream_id;
    const bool finish = req.finish;
    if (req.op_id) {
        const uint64_t op = *req.op_id;
        auto ran = conn.broker->effects()->run_once(
            0, op, effect::EffectKind::NetSend,
            [net, stream_id, data = std::move(bytes), finish]() mutable -> Status<ioerr::IoError> {
                auto s = net->stream_send(stream_id, std::move(data), finish);
                if (!s.ok()) return err(std::move(s).error());
                return Unit{};
            });
        if (!ran.ok()) return err(fmt::format("net-stream-send failed: {}", ran.error().message));
        send_envelope(*conn.writer, msg::to_envelope(msg::NetSent{stream_id, op, !*ran}));
        return Unit{};
    }
    auto s = net->stream_send(stream_id, std::move(bytes), finish);
    if (!s.ok()) return err(s.error().message);
    return Unit{};
}

HandlerResult handle_net_streams(Conn& conn) {
    const auto& net = conn.broker->net();
    if (!net) return disabled(kNetDisabled);
    send_envelope(*conn.writer, msg::to_envelope(msg::NetStreamsReply{net->streams()}));
    return Unit{};
}

namespace {

// Forgets the connection's stream subscriptions that have ended: the host sent their end (or
// dropped them), or forgot the stream. They need no unsubscribe when the connection ends, so
// the bound counts live subscriptions only. The host is asked without the connection's lock.
void forget_ended_streams(Conn& conn, const NetPort& net) {
    std::vector<uint64_t> ids;
    {
        ranked::Lock l(conn.state.mu);
        ids.assign(conn.state.stream_ids.begin(), conn.state.stream_ids.end());
    }
    std::vector<uint64_t> ended;
    for (uint64_t id : ids)
        if (!net.still_subscribed(id, conn.writer)) ended.push_back(id);
    ranked::Lock l(conn.state.mu);
    for (uint64_t id : ended) conn.state.stream_ids.erase(id);
}

}  // namespace

HandlerResult handle_net_stream_subscribe(Conn& conn, msg::NetStreamSubscribeReq req) {
    const auto& net = conn.broker->net();
    if (!net) return disabled(kNetDisabled);
    if (!conn.can_remember_stream(req.stream_id)) forget_ended_streams(conn, *net);
    if (!conn.can_remember_stream(req.stream_id))
        return err(fmt::format("too many stream subscriptions on this connection (limit {})", kMaxStreamSubscriptions));
    auto s = net->stream_subscribe(req.stream_id, conn.writer, req.from_seq);
    if (!s.ok()) return err(s.error().message);
    conn.remember_stream(req.stream_id);
    return Unit{};
}

HandlerResult handle_net_presence_subscribe(Conn& conn, msg::NetPresenceSubscribeReq req) {
    const auto& net = conn.broker->net();
    if (!net) return disabled(kNetDisabled);
    auto s = net->presence_subscribe(conn.writer, req.from_seq);
    if (!s.ok()) return err(s.error().message);
    conn.remember_presence();
    return Unit{};
}

}  // namespace broker
