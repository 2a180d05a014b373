// The dispatch table.
#include "broker/dispatch.hpp"

#include "broker/handlers.hpp"
#include "common/encoding.hpp"

namespace broker {

// Routes a request to its handler by comparing the envelope's kind with the table's entries in
// order. The first call builds the table and concurrent first calls wait for it; later calls only
// read it. Each entry's wrapper does the payload reading and row lookup its handler needs, so
// dispatch sees just success or an error text.
const std::vector<DispatchEntry>& dispatch_table() {
    // Never destroyed: connection threads may still dispatch while the process exits.
    static const auto& t = *new std::vector<DispatchEntry>{
        entry(msg::kind::SPAWN, &handle_spawn),
        session_entry(msg::kind::SUBSCRIBE, &handle_subscribe),
        entry(msg::kind::UNSUBSCRIBE, &handle_unsubscribe),
        session_entry(msg::kind::INPUT, &handle_input, RowRule::TakesInput),
        session_entry(msg::kind::RESIZE, &handle_resize),
        // The child is signalled while its row is certainly in the table.
        locked_session_entry(msg::kind::KILL, &handle_kill),
        entry(msg::kind::NET_STATUS, &handle_net_status),
        entry(msg::kind::NET_DIAL, &handle_net_dial),
        entry(msg::kind::NET_DIAL_LOOPBACK, &handle_net_dial_loopback),
        entry(msg::kind::PAIR_JOIN, &handle_pair_join),
        entry(msg::kind::NET_STREAM_OPEN, &handle_net_stream_open),
        entry(msg::kind::NET_STREAM_SEND, &handle_net_stream_send),
        entry(msg::kind::NET_STREAMS, &handle_net_streams),
        entry(msg::kind::SESSIONS, &handle_sessions),
        entry(msg::kind::ENDPOINT_INPUT, &handle_endpoint_input),
        entry(msg::kind::NET_STREAM_SUBSCRIBE, &handle_net_stream_subscribe),
        entry(msg::kind::NET_PRESENCE_SUBSCRIBE, &handle_net_presence_subscribe),
        entry(msg::kind::BRAIN_RESTART, &handle_brain_restart),
    };
    return t;
}

// On success nothing is sent from here; an error text, whether from the wrapper or the handler
// itself, goes to the connection's writer.
void dispatch(Conn& conn, Envelope& env) {
    // The first equal kind wins, so a second entry for the same kind would never run.
    for (const auto& e : dispatch_table()) {
        if (e.kind != env.kind) continue;
        auto r = e.handler(conn, env);
        if (!r.ok()) send_error(*conn.writer, r.error());
        return;
    }
    // Reached only when no kind matched, since a matched entry returns even if its handler failed.
    send_error(*conn.writer, fmt::format("unknown command kind {}", env.kind));
}

// Overload resolution picks this for handlers taking only a connection; the payload goes unread,
// so a malformed one is not refused.
DispatchEntry entry(std::string_view kind, BareHandler handler) {
    return {kind, [handler](Conn& conn, const Envelope&) { return handler(conn); }};
}

// Callers should move the text in, as read_request does, or the by-value parameter copies it
// first.
Result<std::string, std::string> decode_base64_field(std::string text) {
    return encoding::base64_decode_in_place(std::move(text));
}

}  // namespace broker
