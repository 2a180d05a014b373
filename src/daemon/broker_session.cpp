// Hosted sessions: spawn, kill, the exit watcher.
#include <thread>

#include <fmt/format.h>

#include "daemon/broker_internal.hpp"
#include "daemon/translation.hpp"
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

}  // namespace

HandlerResult handle_spawn(Conn& conn, const Envelope& env) {
    auto req = read_payload<msg::SpawnReq>(env);
    if (!req.ok()) return err(fmt::format("bad spawn payload: {}", req.error()));
    const Broker::Ptr& b = conn.broker;
    const BrokerOptions& opt = b->options();
    // Each session holds a terminal, several threads and up to a ring of output: a bound on
    // how many brains can make the broker hold.
    if (b->session_count() >= opt.max_sessions)
        return err(fmt::format("spawn failed: session limit of {} reached", opt.max_sessions));

    auto pty = spawn_pty_child(*req, pty::pty_size(req->rows, req->cols));
    if (!pty.ok()) return err(fmt::format("spawn failed: {}", pty.error().to_string()));
    std::shared_ptr<pty::PtySession> session = std::move(pty).value();

    const uint64_t id = b->take_session_id();
    auto pid = session->pid();
    auto owlery = owlery_folder();

    auto input = PtyInput::start(session, req->endpoint, input_queue_depth(b->env_source()),
                                 opt.max_input_queue_bytes, owlery);

    OutputConfig oc;
    oc.ring_capacity = opt.ring_capacity;
    oc.controller_queue = opt.controller_queue;
    oc.viewer_queue = opt.viewer_queue;
    oc.max_viewers = opt.max_viewers;
    oc.controller_grace = opt.controller_grace;
    oc.now = opt.now;
    oc.owlery = owlery;
    auto output = std::make_shared<SessionOutput>(id, req->endpoint, req->rows, req->cols, std::move(oc));
    {
        std::lock_guard l(output->mu);
        output->become_controller(conn.writer, std::nullopt, 0);
    }

    std::shared_ptr<translation::Translation> tr;
    if (req->translation_binary) {
        tr = translation::start_translation(
            req->endpoint, roster::host_label().value_or(""),
            [input](std::string bytes) { return input->enqueue(std::move(bytes)); }, *req->translation_binary);
    }

    // The row goes into the table before the reader starts: once the program's first output
    // can reach the controller, the session must already be found by id and by endpoint.
    auto& table = b->sessions();
    {
        std::lock_guard l(table.mu);
        table.rows.emplace(id, HostedSession{session, input, reader::ReaderHandle{}, output, req->endpoint, tr});
    }
    auto rd = reader::start_pty_reader(session, [output](std::string_view chunk) { on_pty_output(output, chunk); });
    {
        std::lock_guard l(table.mu);
        auto it = table.rows.find(id);
        if (rd.ok() && it != table.rows.end()) it->second.reader = rd.value();
    }
    if (!rd.ok()) {
        // A fresh session always has its reader; should it not, the child must not run unseen.
        // The exit watcher below still reaps it and removes the row.
        session->kill();
        std::thread(exit_watcher, session, id, output, b->sessions_shared()).detach();
        return err(fmt::format("spawn failed: {}", rd.error().to_string()));
    }
    std::thread(exit_watcher, session, id, output, b->sessions_shared()).detach();

    send_envelope(*conn.writer, msg::to_envelope(msg::Spawned{id, pid}));
    conn.remember_session(id);
    return Unit{};
}

void exit_watcher(std::shared_ptr<pty::PtySession> pty, uint64_t session_id, OutputPtr output,
                  std::shared_ptr<SessionTable> table) {
    auto code = pty->wait();
    if (code.ok()) {
        auto ev = msg::to_envelope(msg::ExitEvent{session_id, static_cast<int32_t>(*code)});
        std::vector<ConnWriterPtr> writers;
        {
            std::lock_guard l(output->mu);
            // Marked under the same lock as the collection: a subscription that attaches after
            // this point finds the mark and is told by its own handler.
            output->set_exit_event(ev);
            writers = output->subscriber_writers();
        }
        auto frame = encode_shared(ev);
        for (const auto& w : writers) (void)w->send_encoded(*frame);
    }
    std::optional<HostedSession> gone;
    {
        std::lock_guard l(table->mu);
        auto it = table->rows.find(session_id);
        if (it != table->rows.end()) {
            gone = std::move(it->second);
            table->rows.erase(it);
        }
    }
    // The row is released outside the table lock: dropping its translation ends the worker.
}

HandlerResult handle_kill(Conn& conn, const Envelope& env) {
    auto req = read_payload<msg::KillReq>(env);
    if (!req.ok()) return err(fmt::format("bad kill payload: {}", req.error()));
    auto& table = conn.broker->sessions();
    std::lock_guard l(table.mu);
    auto it = table.rows.find(req->session_id);
    if (it == table.rows.end()) return err(fmt::format("no such session {}", req->session_id));
    it->second.pty->kill();
    return Unit{};
}

}  // namespace broker
