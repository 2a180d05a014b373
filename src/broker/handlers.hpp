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

// "spawn": starts the program in a new session, the caller its controller; "spawned".
HandlerResult handle_spawn(Conn& conn, msg::SpawnReq req);
// "subscribe": attaches the caller as controller or viewer by its intent; "subscribed".
HandlerResult handle_subscribe(Conn& conn, msg::SubscribeReq req, const HostedSession& row);
// "unsubscribe": detaches the caller from the session; no reply.
HandlerResult handle_unsubscribe(Conn& conn, msg::UnsubscribeReq req);
// "input": queues the bytes (exactly once per op id), held back while a text is typed;
// "applied" when asked.
HandlerResult handle_input(Conn& conn, WithBytes<msg::InputReq> req, const HostedSession& row);
// "resize": the controller alone resizes the terminal; viewers get "size"; no reply.
HandlerResult handle_resize(Conn& conn, msg::ResizeReq req, const HostedSession& row);
// "kill": kills the program's process group (run with the table held, so it gets no
// writer: see locked_session_entry); no reply.
HandlerResult handle_kill(msg::KillReq req, const HostedSession& row);
// "net-status": whether a network host runs, its node id, address and connection count;
// "net-status-reply".
HandlerResult handle_net_status(Conn& conn);
// "net-dial": dials a peer (once per op id); "net-dialed".
HandlerResult handle_net_dial(Conn& conn, msg::NetDialReq req);
// "net-dial-loopback": the network host's loopback entry, made at the first call; "net-dialed".
HandlerResult handle_net_dial_loopback(Conn& conn);
// "pair-join": joins a subnet with a code through the network host; "pair-joined".
HandlerResult handle_pair_join(Conn& conn, msg::PairJoinReq req);
// "net-stream-open": opens a stream on a connection (once per op id); "net-stream-opened".
HandlerResult handle_net_stream_open(Conn& conn, msg::NetStreamOpenReq req);
// "net-stream-send": sends bytes on a stream (once per op id); "net-sent" with an op id.
HandlerResult handle_net_stream_send(Conn& conn, WithBytes<msg::NetStreamSendReq> req);
// "net-streams": the open streams; "net-streams-reply".
HandlerResult handle_net_streams(Conn& conn);
// "sessions": every listed session with its resume mark and controller; "sessions-reply".
HandlerResult handle_sessions(Conn& conn);
// "endpoint-input": a text for the session of an endpoint, typed by its translation program
// or injected raw; "endpoint-injected".
HandlerResult handle_endpoint_input(Conn& conn, WithBytes<msg::EndpointInputReq> req);
// "net-stream-subscribe": the caller becomes a stream's one subscriber, from a mark on; no reply.
HandlerResult handle_net_stream_subscribe(Conn& conn, msg::NetStreamSubscribeReq req);
// "net-presence-subscribe": the caller becomes the one presence subscriber, from a mark on;
// no reply.
HandlerResult handle_net_presence_subscribe(Conn& conn, msg::NetPresenceSubscribeReq req);
// "brain-restart": sets the installed restart flag; "brain-restarted", honored or not.
HandlerResult handle_brain_restart(Conn& conn);

}  // namespace broker
