// The "subscribe", "unsubscribe" and "resize" requests.
#include <fmt/format.h>

#include "broker/handlers.hpp"
#include "common/errline.hpp"

namespace broker {

HandlerResult handle_resize(Conn& conn, msg::ResizeReq req, const HostedSession& row) {
    const auto& pty = row.pty;
    const auto& out = row.output;
    {
        ranked::Lock l(out->mu);
        // A connection is known to the output by its writer: the one given to `attach` is compared
        // here and named again in `detach`.
        if (!out->is_controller(conn.writer.get()))
            return err(std::string("resize is controller-exclusive: only the interactive controller may resize"));
    }
    auto r = pty->resize(pty::pty_size(req.rows, req.cols));
    if (!r.ok()) return err(fmt::format("resize failed: {}", r.error().to_string()));
    ranked::Lock l(out->mu);
    // Recorded only once the pty took the new size, so a failed resize leaves the old one in
    // place.
    out->set_size(req.rows, req.cols);
    return Unit{};
}

HandlerResult handle_subscribe(Conn& conn, msg::SubscribeReq req, const HostedSession& row) {
    const auto& out = row.output;
    SubscribeOutcome outcome;
    {
        ranked::Lock l(out->mu);
        // The program ended after the lookup, and its subscribers have had their "exit": the
        // session is over, as it is for a subscription that comes a moment later.
        if (out->finished()) return err(fmt::format("no such session {}", req.session_id));
        // Runs under the same hold of the lock as the finished check, so the answer still stands
        // when the writer is attached.
        auto attached = out->attach(conn.writer, req.from_seq, req.intent, req.by);
        if (!attached.ok()) return err(fmt::format("subscribe failed: {}", attached.error().message));
        outcome = std::move(attached).value();
    }
    // The outcome is carried out of the locked block because no writer may be taken under the
    // output's lock.
    send_envelope(*conn.writer, msg::subscribed_envelope(req.session_id, outcome));
    conn.remember_session(req.session_id);
    return Unit{};
}

HandlerResult handle_unsubscribe(Conn& conn, msg::UnsubscribeReq req) {
    OutputPtr out;
    {
        auto& table = conn.broker->sessions();
        ranked::Lock l(table.mu);
        out = table.subscribed_output(req.session_id);
        // An unknown session still counts as success, with a debug line as the only trace.
        if (!out) {
            errline::write_line(fmt::format("DBG unsubscribe: no session {}", req.session_id));
            return Unit{};
        }
    }
    // The table's lock is already released, so this handler never holds both.
    ranked::Lock l(out->mu);
    out->detach(conn.writer.get());
    return Unit{};
}

}  // namespace broker
