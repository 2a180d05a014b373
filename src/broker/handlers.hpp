// The request handlers, one per kind of the dispatch table.
#pragma once

#include "broker/dispatch.hpp"
#include "wire/msg.hpp"

namespace broker {

// By file: session_handlers.cpp spawn, kill and sessions; output_handlers.cpp subscribe,
// unsubscribe and resize; input_handlers.cpp input and endpoint-input; net_handlers.cpp the
// net-* kinds and pair-join (handed to the network host; "net disabled" without one);
// broker.cpp brain-restart. A refusal is returned as the text of the "error" the dispatcher
// answers.

// Besides its own refusals below, a session request answers "no such session {id}" for an
// id its row rule does not find, and every request "bad {kind} payload: {why}" (or "bad
// {kind} base64: {why}") for a record that does not read (dispatch.hpp). Without a network
// host, net-dial, net-dial-loopback and pair-join answer "net disabled: this broker was bound
// without a network host", the other net-* kinds "net disabled".

// "spawn": starts the program in a new session, the caller its controller; "spawned".
// Refusals: "spawn failed: session limit of {} reached"; "spawn failed: {why}" when the
// terminal, the child, a thread of the session or its output reader cannot be started (the
// child killed and reaped, its place given back).
HandlerResult handle_spawn(Conn& conn, msg::SpawnReq req);
// "subscribe": attaches the caller as controller or viewer by its intent; "subscribed".
// Refusals: "no such session {}" once its output has finished; "subscribe failed: {why}"
// when its forwarder thread cannot be started (nothing changed).
HandlerResult handle_subscribe(Conn& conn, msg::SubscribeReq req, const HostedSession& row);
// "unsubscribe": detaches the caller from the session; no reply. Never refuses.
HandlerResult handle_unsubscribe(Conn& conn, msg::UnsubscribeReq req);
// "input": queues the bytes (exactly once per op id), held back while a text is typed;
// "applied" when asked. Refusal, with an op id only: "input enqueue failed: {why}", the
// queue's refusal (a full queue names its bound; the program has ended) or the journal's
// write error. Raw input without an op id is never refused.
HandlerResult handle_input(Conn& conn, WithBytes<msg::InputReq> req, const HostedSession& row);
// "resize": the controller alone resizes the terminal; viewers get "size"; no reply.
// Refusals: "resize is controller-exclusive: only the interactive controller may resize";
// "resize failed: {why}".
HandlerResult handle_resize(Conn& conn, msg::ResizeReq req, const HostedSession& row);
// "kill": kills the program's process group (run with the table held, so it gets no
// writer: see locked_session_entry); no reply. Never refuses.
HandlerResult handle_kill(msg::KillReq req, const HostedSession& row);
// "net-status": whether a network host runs, its node id, address and connection count;
// "net-status-reply". Never refuses.
HandlerResult handle_net_status(Conn& conn);
// "net-dial": dials a peer (once per op id); "net-dialed". Refusals: "bad net-dial addr:
// {why}"; the host's dial error (NetPort::dial), "net-dial failed: {}" around it with an op
// id; for an op applied by an earlier broker "net-dial op already applied but its connection
// is no longer held (broker restarted); retry with a fresh op_id"; "dialed connection
// missing from the conn table" when the connection went meanwhile.
HandlerResult handle_net_dial(Conn& conn, msg::NetDialReq req);
// "net-dial-loopback": the network host's loopback entry, made at the first call;
// "net-dialed". Refuses only without a host.
HandlerResult handle_net_dial_loopback(Conn& conn);
// "pair-join": joins a subnet with a code through the network host; "pair-joined", which
// carries a failed join. Refusal: "bad pair-join responder_addr: {why}".
HandlerResult handle_pair_join(Conn& conn, msg::PairJoinReq req);
// "net-stream-open": opens a stream on a connection (once per op id); "net-stream-opened".
// Refusals: the host's (NetPort::stream_open), "net-stream-open failed: {}" around it with
// an op id; for an op applied by an earlier broker "stream-open op already applied but its
// stream is no longer held (broker restarted); retry with a fresh op_id".
HandlerResult handle_net_stream_open(Conn& conn, msg::NetStreamOpenReq req);
// "net-stream-send": sends bytes on a stream (once per op id); "net-sent" with an op id.
// Refusals: the host's (NetPort::stream_send), "net-stream-send failed: {}" around it with
// an op id.
HandlerResult handle_net_stream_send(Conn& conn, WithBytes<msg::NetStreamSendReq> req);
// "net-streams": the open streams; "net-streams-reply". Refuses only without a host.
HandlerResult handle_net_streams(Conn& conn);
// "sessions": every listed session with its resume mark and controller; "sessions-reply".
// Never refuses.
HandlerResult handle_sessions(Conn& conn);
// "endpoint-input": a text for the session of an endpoint, typed by its translation program
// or injected raw; "endpoint-injected", whose flag says whether it was taken. Never refuses.
HandlerResult handle_endpoint_input(Conn& conn, WithBytes<msg::EndpointInputReq> req);
// "net-stream-subscribe": the caller becomes a stream's one subscriber, from a mark on; no
// reply. Refusals: "too many stream subscriptions on this connection (limit {})"; the
// host's (NetPort::stream_subscribe).
HandlerResult handle_net_stream_subscribe(Conn& conn, msg::NetStreamSubscribeReq req);
// "net-presence-subscribe": the caller becomes the one presence subscriber, from a mark on;
// no reply. Refusal: the host's (NetPort::presence_subscribe).
HandlerResult handle_net_presence_subscribe(Conn& conn, msg::NetPresenceSubscribeReq req);
// "brain-restart": sets the installed restart flag; "brain-restarted", honored or not.
// Never refuses.
HandlerResult handle_brain_restart(Conn& conn);

}  // namespace broker
