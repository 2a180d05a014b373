// The dispatch table: how a request kind finds its handler, and how the handler's request
// record (and, for a session request, its row) is read before it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "broker/conn_state.hpp"
#include "broker/session_table.hpp"
#include "common/ranked.hpp"
#include "common/result.hpp"
#include "wire/codec.hpp"
#include "wire/frame.hpp"
#include "wire/msg.hpp"

namespace broker {

// A handler's result: success, or the error text the dispatcher sends as "error".
using HandlerResult = Status<std::string>;
// The envelope is the handler's: a request's long text may be moved out of it.
using Handler = std::function<HandlerResult(Conn& conn, Envelope& env)>;

struct DispatchEntry {
    std::string_view kind;
    // Reads the request record (and, for a session request, finds its row) before the
    // request's own handler runs; a refusal is the text the dispatcher answers.
    Handler handler;
};

// The dispatch table in the order kinds are compared.
const std::vector<DispatchEntry>& dispatch_table();
// Runs the handler of `env.kind`, or answers "unknown command kind {}". The handler may move
// texts out of `env`.
void dispatch(Conn& conn, Envelope& env);
// Dispatches a "pair-join" that `frames` has just handed out, so that its code is left
// nowhere in the broker's memory: the frame's bytes are overwritten in the read buffer before
// the join runs, the request's decoded texts once it is done.
void dispatch_pair_join(Conn& conn, codec::FrameReader& frames, Envelope& env);

// A request whose record carries its bytes as `data_b64`: the record, and those bytes decoded.
template <class Req>
struct WithBytes {
    Req req;
    std::string bytes;
};

// How a session request's row is found, under the session table lock; the handler runs on a
// copy of it, the table lock let go.
enum class RowRule {
    // Any row of the table.
    Listed,
    // A row whose program still takes input.
    TakesInput,
};

template <class Req>
using RequestHandler = HandlerResult (*)(Conn& conn, Req req);
template <class Req>
using SessionHandler = HandlerResult (*)(Conn& conn, Req req, const HostedSession& row);
// A handler that runs with the session table lock still held, so its row cannot leave the
// table meanwhile. It takes no other lock and writes to no brain: it is given no connection,
// since a reply could hold the table for a whole write time-out and stall every brain.
template <class Req>
using LockedHandler = HandlerResult (*)(Req req, const HostedSession& row);
using BareHandler = HandlerResult (*)(Conn& conn);

// The entry of a kind that never looks at its payload.
DispatchEntry entry(std::string_view kind, BareHandler handler);
// The entry of a request read as record Req (or WithBytes<record>); the handler gets the record.
template <class Req>
DispatchEntry entry(std::string_view kind, RequestHandler<Req> handler);
// The entry of a request naming a session by `session_id`: the record is read, then the row
// is found by `rule`, an id that names none answering "no such session {}".
template <class Req>
DispatchEntry session_entry(std::string_view kind, SessionHandler<Req> handler, RowRule rule = RowRule::Listed);
// As session_entry for any row, the handler run with the table lock held.
template <class Req>
DispatchEntry locked_session_entry(std::string_view kind, LockedHandler<Req> handler);

// Reads a payload as record T; the error is the reader's text.
template <class T>
Result<T, std::string> read_payload(const Envelope& env) {
    return msg::read<T>(env.payload);
}

// Strict standard base64, decoded within the text's own buffer (the text is used up); the
// error says why a text was refused.
Result<std::string, std::string> decode_base64_field(std::string text);

namespace detail {

template <class Req>
struct Tag {};

// Why a request record that reads well is still refused as a bad payload; none for most.
template <class Req>
std::optional<std::string> refusal(const Req&) {
    return std::nullopt;
}
// A name longer than the broker keeps (kMaxEndpointBytes, kMaxByBytes).
std::optional<std::string> refusal(const msg::SpawnReq& r);
std::optional<std::string> refusal(const msg::SubscribeReq& r);

// The request record of `env`. Errors: "bad {kind} payload: {why}", with the reader's text or
// the refusal's.
template <class Req>
Result<Req, std::string> read_request(std::string_view kind, const Envelope& env, Tag<Req>) {
    auto r = read_payload<Req>(env);
    if (!r.ok()) return err(fmt::format("bad {} payload: {}", kind, r.error()));
    if (auto why = refusal(*r)) return err(fmt::format("bad {} payload: {}", kind, *why));
    return std::move(r).value();
}

// The request record and its decoded bytes. Errors: the record's as above, or "bad {kind}
// base64: {why}".
template <class Req>
Result<WithBytes<Req>, std::string> read_request(std::string_view kind, Envelope& env, Tag<WithBytes<Req>>) {
    // The text moves out of the payload rather than being copied into the record, which reads
    // an empty text in its place (a text still, so every refusal is the same), and is decoded
    // where it stands: the bytes of a long send take no buffer of their own.
    std::optional<std::string> text;
    if (env.payload.is_object())
        if (auto it = env.payload.find("data_b64"); it != env.payload.end() && it->is_string())
            text = std::exchange(it->template get_ref<std::string&>(), std::string());
    auto r = read_request(kind, env, Tag<Req>{});
    if (!r.ok()) return err(std::move(r).error());
    // A record read from an array holds its text itself.
    auto bytes = decode_base64_field(text ? std::move(*text) : std::move(r->data_b64));
    if (!bytes.ok()) return err(fmt::format("bad {} base64: {}", kind, bytes.error()));
    return WithBytes<Req>{std::move(r).value(), std::move(bytes).value()};
}

// Called on a request record after its handler has run (the record was moved from, but a
// short text leaves its bytes behind): a record holding a secret overwrites it.
template <class Req>
void forget(Req&) {}
void forget(msg::PairJoinReq& r);

template <class Req>
uint64_t session_id_of(const Req& r) {
    return r.session_id;
}
template <class Req>
uint64_t session_id_of(const WithBytes<Req>& r) {
    return r.req.session_id;
}

}  // namespace detail

template <class Req>
DispatchEntry entry(std::string_view kind, RequestHandler<Req> handler) {
    return {kind, [kind, handler](Conn& conn, Envelope& env) -> HandlerResult {
                auto req = detail::read_request(kind, env, detail::Tag<Req>{});
                if (!req.ok()) return err(std::move(req).error());
                auto done = handler(conn, std::move(req).value());
                detail::forget(req.value());
                return done;
            }};
}

namespace detail {

// Reads a session request and finds its row by `rule`, then calls `run(req, row)` with the
// session table lock held.
template <class Req, class Run>
HandlerResult with_row(std::string_view kind, Conn& conn, Envelope& env, RowRule rule, Run run) {
    auto req = read_request(kind, env, Tag<Req>{});
    if (!req.ok()) return err(std::move(req).error());
    const uint64_t id = session_id_of(*req);
    auto& table = conn.broker->sessions();
    ranked::Lock l(table.mu);
    auto it = table.rows.find(id);
    if (it == table.rows.end() || (rule == RowRule::TakesInput && it->second.input->ended()))
        return err(fmt::format("no such session {}", id));
    return run(std::move(req).value(), it->second);
}

}  // namespace detail

template <class Req>
DispatchEntry session_entry(std::string_view kind, SessionHandler<Req> handler, RowRule rule) {
    return {kind, [kind, handler, rule](Conn& conn, Envelope& env) -> HandlerResult {
                // The row is copied under the table lock; the handler runs with the lock let go.
                std::optional<std::pair<Req, HostedSession>> found;
                auto r = detail::with_row<Req>(kind, conn, env, rule, [&](Req req, const HostedSession& row) {
                    found.emplace(std::move(req), row);
                    return HandlerResult(Unit{});
                });
                if (!r.ok()) return r;
                return handler(conn, std::move(found->first), found->second);
            }};
}

template <class Req>
DispatchEntry locked_session_entry(std::string_view kind, LockedHandler<Req> handler) {
    return {kind, [kind, handler](Conn& conn, Envelope& env) -> HandlerResult {
                return detail::with_row<Req>(
                    kind, conn, env, RowRule::Listed,
                    [&](Req req, const HostedSession& row) { return handler(std::move(req), row); });
            }};
}

}  // namespace broker
