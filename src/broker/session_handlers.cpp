// The "spawn", "kill" and "sessions" requests.
#include <fmt/format.h>

#include "broker/effect.hpp"
#include "broker/exit_watcher.hpp"
#include "broker/handlers.hpp"
#include "broker/output_feed.hpp"
#include "broker/translation.hpp"
#include "common/threads.hpp"
#include "store/perch.hpp"
#include "term/winprog.hpp"

namespace broker {

namespace {

Result<std::shared_ptr<pty::PtySession>, pty::PtyError> spawn_pty_child(const msg::SpawnReq& req,
                                                                        pty::TerminalSize size) {
    pty::ChildCommand cmd;
    for (const auto& [k, v] : req.env) cmd.env.emplace_back(k, v);
    // On the child's PATH, the one its start searches too.
    auto resolved = winprog::resolve_program(req.program, cmd.env);
    cmd.program = std::move(resolved.program);
    cmd.args = std::move(resolved.args);
    cmd.args.insert(cmd.args.end(), req.args.begin(), req.args.end());
    cmd.cwd = req.cwd;
    return pty::PtySession::spawn(cmd, size);
}

// A name the broker repeats in listings and records is refused beyond its bound, before it
// is kept anywhere.
std::optional<std::string> too_long(std::string_view field, std::string_view value, size_t most) {
    if (value.size() <= most) return std::nullopt;
    return fmt::format("{} has {} bytes, more than the {} a name may have", field, value.size(), most);
}

}  // namespace

std::optional<std::string> detail::refusal(const msg::SpawnReq& r) {
    return too_long("endpoint", r.endpoint, kMaxEndpointBytes);
}

std::optional<std::string> detail::refusal(const msg::SubscribeReq& r) {
    if (!r.by) return std::nullopt;
    return too_long("by", *r.by, kMaxByBytes);
}

namespace {

// A spawn that cannot be completed: its child is killed and reaped here, so that nothing of
// it is left running unseen, and its id is given back.
std::string abandon_spawn(const Broker::Ptr& b, pty::PtySession& session, uint64_t id, const std::string& cause) {
    session.kill();
    (void)session.wait();
    b->give_back_session_id(id);
    return fmt::format("spawn failed: {}", cause);
}

}  // namespace

HandlerResult handle_spawn(Conn& conn, msg::SpawnReq req) {
    const Broker::Ptr& b = conn.broker;
    const BrokerOptions& opt = b->options();
    // Each session holds a terminal, several threads and up to a ring of output: a bound on
    // how many brains can make the broker hold. The place is reserved before the child
    // starts, so spawns running side by side cannot all pass the same check.
    auto slot = SessionSlot::reserve(b->sessions_shared(), opt.max_sessions);
    if (!slot) return err(fmt::format("spawn failed: session limit of {} reached", opt.max_sessions));
    // The exit watcher's thread before the child: once the session is in the table, nothing
    // is left that could fail to reap it.
    auto watcher = threads::Standby::start("exit watcher");
    if (!watcher.ok()) return err(fmt::format("spawn failed: {}", watcher.error().message));

    auto pty = spawn_pty_child(req, pty::pty_size(req.rows, req.cols));
    if (!pty.ok()) return err(fmt::format("spawn failed: {}", pty.error().to_string()));
    std::shared_ptr<pty::PtySession> session = std::move(pty).value();

    const uint64_t id = b->take_session_id();
    auto pid = session->pid();
    auto owlery = owlery_folder();
    // One publisher for the session's info record, shared by its output and its input.
    auto publisher = InfoPublisher::make(session_folder(owlery, req.endpoint));

    auto started_input = PtyInput::start(session, req.endpoint, input_queue_depth(b->env_source()),
                                         opt.max_input_queue_bytes, publisher);
    if (!started_input.ok()) return err(abandon_spawn(b, *session, id, started_input.error().message));
    auto input = std::move(started_input).value();

    OutputConfig oc;
    oc.ring_capacity = opt.ring_capacity;
    oc.controller_queue = opt.controller_queue;
    oc.viewer_queue = opt.viewer_queue;
    oc.max_viewers = opt.max_viewers;
    oc.controller_grace = opt.controller_grace;
    oc.now = opt.now;
    oc.owlery = owlery;
    oc.publisher = publisher;
    auto output = std::make_shared<SessionOutput>(id, req.endpoint, req.rows, req.cols, std::move(oc));
    {
        ranked::Lock l(output->mu);
        if (auto c = output->become_controller(conn.writer, std::nullopt, 0); !c.ok())
            return err(abandon_spawn(b, *session, id, c.error().message));
    }

    std::shared_ptr<translation::Translation> tr;
    if (req.translation_binary) {
        tr = translation::start_translation(
            req.endpoint, roster::host_label().value_or(""),
            [input](std::string bytes) { return input->enqueue(std::move(bytes)); }, *req.translation_binary,
            [input](std::string bytes) { return input->release_held(std::move(bytes)); });
    }

    // The row goes into the table before the reader starts: once the program's first output
    // can reach the controller, the session must already be found by id and by endpoint.
    auto& table = b->sessions();
    slot->enter(id, HostedSession{session, input, reader::ReaderHandle{}, output, req.endpoint, tr,
                                  std::make_shared<const SessionOpIds>(b->effects(), id)});
    // Frames claimed while output comes back to back go out together when it pauses.
    auto rd = reader::start_pty_reader(session, std::make_shared<OutputFeed>(output));
    if (!rd.ok()) {
        // The child must not run unseen. The row goes first; a brain that found it meanwhile
        // (by listing) and subscribed is told of the end as for any session.
        std::optional<HostedSession> gone;
        {
            ranked::Lock l(table.mu);
            if (auto it = table.rows.find(id); it != table.rows.end()) {
                it->second.input->end();
                gone = std::move(it->second);
                table.rows.erase(it);
            }
        }
        gone.reset();
        session->kill();
        auto code = session->wait();
        ranked::Lock l(output->mu);
        output->detach(conn.writer.get());
        if (code.ok()) output->finish(encode_shared(msg::to_envelope(msg::ExitEvent{id, static_cast<int32_t>(*code)})));
        return err(fmt::format("spawn failed: {}", rd.error().to_string()));
    }
    std::shared_future<void> output_done = rd.value().finished;
    {
        ranked::Lock l(table.mu);
        auto it = table.rows.find(id);
        if (it != table.rows.end()) it->second.reader = rd.value();
    }
    std::move(*watcher).run([session, id, output, sessions = b->sessions_shared(), output_done,
                             drain = opt.exit_drain]() mutable {
        exit_watcher(std::move(session), id, std::move(output), std::move(sessions), std::move(output_done), drain);
    });

    send_envelope(*conn.writer, msg::to_envelope(msg::Spawned{id, pid}));
    conn.remember_session(id);
    return Unit{};
}

HandlerResult handle_kill(msg::KillReq, const HostedSession& row) {
    row.pty->kill();
    return Unit{};
}

HandlerResult handle_sessions(Conn& conn) {
    std::vector<std::tuple<uint64_t, std::string, OutputPtr>> rows;
    {
        auto& table = conn.broker->sessions();
        ranked::Lock l(table.mu);
        for (const auto& [id, row] : table.rows) rows.emplace_back(id, row.endpoint, row.output);
    }
    msg::SessionsReply reply;
    for (auto& [id, endpoint, out] : rows) {
        ranked::Lock l(out->mu);
        reply.sessions.push_back(msg::SessionInfo{id, endpoint, out->resume_seq(), out->controller_by()});
    }
    send_envelope(*conn.writer, msg::to_envelope(reply));
    return Unit{};
}

}  // namespace broker
