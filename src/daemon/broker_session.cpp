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

std::optional<SessionSlot> SessionSlot::reserve(std::shared_ptr<SessionTable> table, size_t limit) {
    {
        std::lock_guard l(table->mu);
        if (table->rows.size() + table->reserved >= limit) return std::nullopt;
        ++table->reserved;
    }
    return SessionSlot(std::move(table));
}

SessionSlot::~SessionSlot() {
    if (!table_) return;
    std::lock_guard l(table_->mu);
    --table_->reserved;
}

void SessionSlot::enter(uint64_t id, HostedSession row) {
    std::lock_guard l(table_->mu);
    table_->rows.emplace(id, std::move(row));
    --table_->reserved;
    table_.reset();
}

HandlerResult handle_spawn(Conn& conn, msg::SpawnReq req) {
    const Broker::Ptr& b = conn.broker;
    const BrokerOptions& opt = b->options();
    // Each session holds a terminal, several threads and up to a ring of output: a bound on
    // how many brains can make the broker hold. The place is reserved before the child
    // starts, so spawns running side by side cannot all pass the same check.
    auto slot = SessionSlot::reserve(b->sessions_shared(), opt.max_sessions);
    if (!slot) return err(fmt::format("spawn failed: session limit of {} reached", opt.max_sessions));

    auto pty = spawn_pty_child(req, pty::pty_size(req.rows, req.cols));
    if (!pty.ok()) return err(fmt::format("spawn failed: {}", pty.error().to_string()));
    std::shared_ptr<pty::PtySession> session = std::move(pty).value();

    const uint64_t id = b->take_session_id();
    auto pid = session->pid();
    auto owlery = owlery_folder();
    // One publisher for the session's info record, shared by its output and its input.
    auto publisher = InfoPublisher::make(session_folder(owlery, req.endpoint));

    auto input = PtyInput::start(session, req.endpoint, input_queue_depth(b->env_source()),
                                 opt.max_input_queue_bytes, publisher);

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
        std::lock_guard l(output->mu);
        output->become_controller(conn.writer, std::nullopt, 0);
    }

    std::shared_ptr<translation::Translation> tr;
    if (req.translation_binary) {
        tr = translation::start_translation(
            req.endpoint, roster::host_label().value_or(""),
            [input](std::string bytes) { return input->enqueue(std::move(bytes)); }, *req.translation_binary);
    }

    // The row goes into the table before the reader starts: once the program's first output
    // can reach the controller, the session must already be found by id and by endpoint.
    auto& table = b->sessions();
    slot->enter(id, HostedSession{session, input, reader::ReaderHandle{}, output, req.endpoint, tr});
    // Frames claimed while output comes back to back go out together when it pauses.
    auto direct = std::make_shared<DirectWrites>();
    auto rd = reader::start_pty_reader(
        session, [output, direct](std::string_view chunk) { on_pty_output(output, chunk, *direct); },
        [direct] { direct->idle(); });
    std::shared_future<void> output_done;
    if (rd.ok()) {
        output_done = rd.value().finished;
        std::lock_guard l(table.mu);
        auto it = table.rows.find(id);
        if (it != table.rows.end()) it->second.reader = rd.value();
    }
    std::thread(exit_watcher, session, id, output, b->sessions_shared(), output_done, opt.exit_drain).detach();
    if (!rd.ok()) {
        // A fresh session always has its reader; should it not, the child must not run unseen.
        // The exit watcher still reaps it and removes the row.
        session->kill();
        return err(fmt::format("spawn failed: {}", rd.error().to_string()));
    }

    send_envelope(*conn.writer, msg::to_envelope(msg::Spawned{id, pid}));
    conn.remember_session(id);
    return Unit{};
}

void exit_watcher(std::shared_ptr<pty::PtySession> pty, uint64_t session_id, OutputPtr output,
                  std::shared_ptr<SessionTable> table, std::shared_future<void> output_done,
                  std::chrono::milliseconds drain_bound) {
    auto code = pty->wait();
    // The program is gone: the session leaves the table before anything else happens, so it
    // is neither listed nor given input (which it could never read) while its last output
    // is still on its way to the subscribers.
    std::optional<HostedSession> gone;
    {
        std::lock_guard l(table->mu);
        auto it = table->rows.find(session_id);
        if (it != table->rows.end()) {
            it->second.input->end();
            gone = std::move(it->second);
            table->rows.erase(it);
        }
        if (code.ok()) table->ending.emplace(session_id, output);
    }
    // Released outside the table lock: dropping its translation ends the worker.
    gone.reset();
    if (!code.ok()) return;
    // "exit" is built only once the reader has read the output to its end, and it goes
    // through each subscriber's own queue, behind the output queued there: a brain that
    // reads until "exit" has seen everything, and a brain that reads slowly delays no other.
    if (output_done.valid()) (void)output_done.wait_for(drain_bound);
    auto frame = encode_shared(msg::to_envelope(msg::ExitEvent{session_id, static_cast<int32_t>(*code)}));
    {
        std::lock_guard l(output->mu);
        output->finish(frame);
    }
    std::lock_guard l(table->mu);
    table->ending.erase(session_id);
}

HandlerResult handle_kill(Conn&, msg::KillReq, const HostedSession& row) {
    row.pty->kill();
    return Unit{};
}

}  // namespace broker
