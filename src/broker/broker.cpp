// Binding, serving, the connection loop with its dispatch table, and the connection clean-up.
#include "broker/broker.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "broker/broker_internal.hpp"
#include "broker/effect.hpp"
#include "broker/netport.hpp"
#include "common/errline.hpp"
#include "common/text.hpp"
#include "common/threads.hpp"
#include "store/perch.hpp"
#include "term/posix_child.hpp"
#include "wire/transport.hpp"

namespace broker {

namespace {

// Bytes one read of a brain's connection asks for beyond the frame it is reading.
constexpr size_t kRequestReadAhead = 16 * 1024;

}  // namespace

void clean_up(const Broker::Ptr& broker, const ConnWriterPtr& writer, ConnState& state) {
    std::set<uint64_t> sessions, streams;
    bool presence;
    {
        std::lock_guard l(state.mu);
        if (state.cleaned) return;
        state.cleaned = true;
        sessions = std::move(state.session_ids);
        streams = std::move(state.stream_ids);
        presence = state.presence;
    }
    {
        auto& table = broker->sessions();
        std::lock_guard tl(table.mu);
        for (uint64_t id : sessions) {
            auto out = table.subscribed_output(id);
            if (!out) continue;
            std::lock_guard ol(out->mu);
            out->detach(writer.get());
        }
    }
    if (const auto& net = broker->net()) {
        for (uint64_t sid : streams) net->stream_unsubscribe(sid, writer);
        if (presence) net->presence_unsubscribe(writer);
    }
}

void Conn::remember_session(uint64_t id) {
    bool prune, late;
    {
        std::lock_guard l(state.mu);
        late = state.cleaned;
        if (!late) state.session_ids.insert(id);
        prune = state.session_ids.size() > kPruneSessionIds;
    }
    if (late) {
        // The connection was cleaned up while this request ran (its writes failed): undo the
        // subscription the request just made.
        auto& table = broker->sessions();
        std::lock_guard tl(table.mu);
        if (auto out = table.subscribed_output(id)) {
            std::lock_guard ol(out->mu);
            out->detach(writer.get());
        }
        return;
    }
    if (!prune) return;
    // Table before the connection's own lock, as everywhere else.
    auto& table = broker->sessions();
    std::lock_guard tl(table.mu);
    std::lock_guard l(state.mu);
    for (auto it = state.session_ids.begin(); it != state.session_ids.end();)
        it = table.subscribed_output(*it) ? std::next(it) : state.session_ids.erase(it);
}

OutputPtr SessionTable::subscribed_output(uint64_t id) const {
    if (auto it = rows.find(id); it != rows.end()) return it->second.output;
    if (auto it = ending.find(id); it != ending.end()) return it->second;
    return nullptr;
}

bool Conn::can_remember_stream(uint64_t id) {
    std::lock_guard l(state.mu);
    return state.stream_ids.count(id) || state.stream_ids.size() < kMaxStreamSubscriptions;
}

void Conn::remember_stream(uint64_t id) {
    bool late;
    {
        std::lock_guard l(state.mu);
        late = state.cleaned;
        if (!late) state.stream_ids.insert(id);
    }
    if (late) {
        if (const auto& net = broker->net()) net->stream_unsubscribe(id, writer);
    }
}

void Conn::remember_presence() {
    bool late;
    {
        std::lock_guard l(state.mu);
        late = state.cleaned;
        state.presence = true;
    }
    if (late) {
        if (const auto& net = broker->net()) net->presence_unsubscribe(writer);
    }
}

// ---- ConnWriter ----

ConnWriter::ConnWriter(std::unique_ptr<codec::Writer> sink, std::chrono::milliseconds write_timeout,
                       std::function<void()> on_fail)
    : sink_(std::move(sink)), write_timeout_(write_timeout), on_fail_(std::move(on_fail)) {}

void ConnWriter::set_on_fail(std::function<void()> on_fail) {
    ranked::Lock l(mu_);
    on_fail_ = std::move(on_fail);
}

Status<IoError> ConnWriter::send(const Envelope& env) {
    auto bytes = encode_frame(env);
    if (bytes.ok()) return send_encoded(*bytes);
    // A brain waiting for a reply that cannot be framed would wait forever: it is told why
    // instead, in an error that always fits.
    auto told = encode_frame(msg::to_envelope(msg::ErrorEvent{bytes.error().message}));
    if (told.ok()) ORVO_TRY(send_encoded(*told));
    return err(std::move(bytes).error());
}

Status<IoError> ConnWriter::send_encoded(std::string_view frame_bytes) {
    static const std::function<bool()> always = [] { return true; };
    auto r = send_encoded_if(frame_bytes, always);
    if (!r.ok()) return err(std::move(r).error());
    return Unit{};
}

Result<bool, IoError> ConnWriter::send_encoded_if(std::string_view frame_bytes,
                                                 const std::function<bool()>& still_wanted) {
    std::function<void()> on_fail;
    Status<IoError> r = Unit{};
    {
        ranked::Lock l(mu_);
        if (!still_wanted()) return false;
        r = write_locked(std::span<const std::string_view>(&frame_bytes, 1), nullptr);
        if (!r.ok()) on_fail = fail_locked();
    }
    // Outside the lock: the failure path takes the session table and output locks.
    if (on_fail) on_fail();
    if (!r.ok()) return err(std::move(r).error());
    return true;
}

Status<IoError> ConnWriter::send_encoded_all(std::span<const std::string_view> frames, size_t* whole) {
    std::function<void()> on_fail;
    Status<IoError> r = Unit{};
    {
        ranked::Lock l(mu_);
        r = write_locked(frames, whole);
        if (!r.ok()) on_fail = fail_locked();
    }
    if (on_fail) on_fail();
    return r;
}

ConnWriter::NowOutcome ConnWriter::send_encoded_now(std::span<const std::string_view> frames) {
    NowOutcome out;
    out.failed = failed();
    if (out.failed || !mu_.try_lock()) return out;
    Hold hold(this);
    std::function<void()> on_fail;
    if (!sink_) {
        out.failed = true;
        return out;
    }
    auto n = sink_->write_now(frames);
    Status<IoError> flushed = Unit{};
    if (n.ok()) {
        size_t put = *n;
        while (out.whole < frames.size() && put >= frames[out.whole].size()) put -= frames[out.whole++].size();
        out.begun = put;
        if (out.whole == frames.size()) flushed = sink_->flush();
    }
    if (!n.ok() || !flushed.ok()) {
        sink_->mark_desynchronised();
        on_fail = fail_locked();
        out = NowOutcome{};
        out.failed = true;
    } else if (out.begun > 0) {
        // Finished by whichever thread takes the frame up (finish_encoded), so this one stops
        // counting the lock as its own.
        ranked::hand_off(mu_);
        out.hold = std::move(hold);
    }
    hold = Hold();
    if (on_fail) on_fail();
    return out;
}

Status<IoError> ConnWriter::finish_encoded(Hold hold, std::string_view rest) {
    if (hold.w_ != this) fatal("ConnWriter::finish_encoded: a hold of another writer");
    ranked::take_up(mu_);
    auto r = write_locked(std::span<const std::string_view>(&rest, 1), nullptr);
    std::function<void()> on_fail;
    if (!r.ok()) on_fail = fail_locked();
    hold = Hold();
    if (on_fail) on_fail();
    return r;
}

std::function<void()> ConnWriter::fail_locked() {
    if (failed_.exchange(true, std::memory_order_acq_rel)) return {};
    // Wakes this brain's connection thread too: a brain that stopped reading is cut off, not
    // left holding a thread until it writes again.
    if (sink_) sink_->shutdown();
    sink_.reset();
    return std::move(on_fail_);
}

Status<IoError> ConnWriter::write_locked(std::span<const std::string_view> frames, size_t* whole) {
    if (whole) *whole = 0;
    if (failed_.load(std::memory_order_acquire) || !sink_)
        return err(IoError::make(frame::IoKind::BrokenPipe, "connection closed"));
    // Each frame within the time-out, as if written one by one.
    auto w = codec::write_all_vectored(*sink_, frames, write_timeout_, whole);
    if (!w.ok()) {
        sink_->mark_desynchronised();
        return w;
    }
    return sink_->flush();
}

void ConnWriter::close() {
    std::function<void()> on_fail;
    {
        ranked::Lock l(mu_);
        on_fail = fail_locked();
    }
    if (on_fail) on_fail();
}

Result<std::string, IoError> encode_frame(const Envelope& env) { return codec::encode_frame(env); }

FramePtr encode_shared(const Envelope& env) {
    auto r = encode_frame(env);
    if (!r.ok()) fatal("broker event exceeds the frame limit: " + r.error().message);
    return std::make_shared<const std::string>(std::move(r).value());
}

void send_envelope(ConnWriter& writer, const Envelope& env) { (void)writer.send(env); }

void send_error(ConnWriter& writer, std::string_view message) {
    send_envelope(writer, msg::to_envelope(msg::ErrorEvent{std::string(message)}));
}

Result<std::filesystem::path, std::string> default_effects_path() {
    auto home = perch::try_data_home();
    if (!home.ok()) return err(std::move(home).error());
    return *home / "daemon-effects.log";
}

size_t input_queue_depth(const env::Source& src) {
    auto v = src.get("ORVO_INPUT_QUEUE_DEPTH");
    if (!v.ok()) return kDefaultInputQueueDepth;
    auto n = text::parse_u64(*v);
    if (!n || *n == 0) return kDefaultInputQueueDepth;
    return static_cast<size_t>(*n);
}

std::optional<std::filesystem::path> owlery_folder() {
    auto home = perch::try_data_home();
    if (!home.ok()) return std::nullopt;
    return *home / "owlery";
}

std::optional<std::filesystem::path> session_folder(const std::optional<std::filesystem::path>& owlery,
                                                    std::string_view endpoint) {
    if (!owlery || endpoint.empty()) return std::nullopt;
    return perch::nested_path(*owlery, endpoint, std::nullopt);
}

// ---- Broker ----

Broker::Broker(local_socket::LocalListener listener, std::shared_ptr<effect::EffectJournal> effects,
               std::shared_ptr<nethost::NetHost> net, BrokerOptions options)
    : listener_(std::move(listener)),
      sessions_(std::make_shared<SessionTable>()),
      effects_(std::move(effects)),
      net_(std::move(net)),
      options_(std::move(options)),
      frame_budget_(std::make_unique<codec::FrameBudget>(options_.frame_budget)) {}

Broker::~Broker() = default;

Result<Broker::Ptr, IoError> Broker::bind(std::string_view name) {
    auto path = default_effects_path();
    if (!path.ok()) return err(IoError::make(frame::IoKind::NotFound, path.error()));
    return bind_with_effects(name, *path);
}

Result<Broker::Ptr, IoError> Broker::bind_with_effects(std::string_view name, const std::filesystem::path& effects_path) {
    return bind_with_net(name, effects_path, nullptr);
}

Result<Broker::Ptr, IoError> Broker::bind_with_net(std::string_view name, const std::filesystem::path& effects_path,
                                                   std::shared_ptr<nethost::NetHost> net) {
    return bind_full(name, effects_path, std::move(net), kRingCapacity);
}

Result<Broker::Ptr, IoError> Broker::bind_full(std::string_view name, const std::filesystem::path& effects_path,
                                               std::shared_ptr<nethost::NetHost> net, size_t ring_capacity) {
    BrokerOptions o;
    o.ring_capacity = ring_capacity;
    return bind_with_options(name, effects_path, std::move(net), std::move(o));
}

Result<Broker::Ptr, IoError> Broker::bind_with_options(std::string_view name, const std::filesystem::path& effects_path,
                                                       std::shared_ptr<nethost::NetHost> net, BrokerOptions options) {
    if (options.ring_capacity == 0 || options.controller_queue == 0 || options.viewer_queue == 0)
        return err(IoError::make(frame::IoKind::InvalidInput, "ring and queue sizes must be above 0"));
    if (options.max_sessions > max_listed_sessions())
        return err(IoError::make(frame::IoKind::InvalidInput,
                                 fmt::format("a session limit above {} could make a listing exceed the frame limit",
                                             max_listed_sessions())));
    if (options.frame_budget < codec::FrameBudget::kLeast)
        return err(IoError::make(frame::IoKind::InvalidInput,
                                 fmt::format("the frame budget must hold a frame of the largest size: {} bytes",
                                             codec::FrameBudget::kLeast)));
    if (options.frame_least_rate == 0)
        return err(IoError::make(frame::IoKind::InvalidInput, "the least rate of a frame must be above 0"));
    posix_child::raise_descriptor_limit();
    auto listener = transport::bind(name);
    if (!listener.ok()) return err(std::move(listener).error());
    auto journal = effect::EffectJournal::open(effects_path);
    if (!journal.ok()) return err(std::move(journal).error());  // the listener closes here
    return std::make_shared<Broker>(std::move(listener).value(), std::move(journal).value(), std::move(net),
                                    std::move(options));
}

size_t Broker::session_count() const {
    std::lock_guard l(sessions_->mu);
    return sessions_->rows.size();
}

bool Broker::install_brain_restart_flag(std::shared_ptr<std::atomic<bool>> flag) {
    ranked::Lock l(restart_mu_);
    if (restart_flag_) return false;
    restart_flag_ = std::move(flag);
    return true;
}

std::shared_ptr<std::atomic<bool>> Broker::brain_restart_flag() const {
    ranked::Lock l(restart_mu_);
    return restart_flag_;
}

namespace {

// Whether a connection holds more than its socket: a subscription to a session that is still
// there (the sessions it spawned included), a stream subscription, the presence log, or frames
// its lanes have still to write to it (output queued before its session ended, and the
// "exit" after it). The table before the connection's own lock, as everywhere.
bool holds_anything(const Broker& b, ConnState& state) {
    auto& table = b.sessions();
    std::lock_guard tl(table.mu);
    std::lock_guard l(state.mu);
    if (state.presence || !state.stream_ids.empty()) return true;
    if (auto w = state.writer.lock(); w && w->owes_frames()) return true;
    return std::any_of(state.session_ids.begin(), state.session_ids.end(),
                       [&](uint64_t id) { return table.subscribed_output(id) != nullptr; });
}

}  // namespace

bool Broker::admit_connection(const std::shared_ptr<LiveConn>& c) {
    ranked::Lock l(live_mu_);
    if (live_.size() < options_.max_connections) {
        live_.push_back(c);
        return true;
    }
    // Brains that connect and then hold their place without using it must not shut every new
    // brain out for as long as they stay. One gives way: a connection whose frame has fallen
    // below the pace (its own thread is about to close it), or else the one that has completed
    // no request for longest, once that is as long as a connection is given for its hello.
    // Never one in a request, or reading a frame at the pace, or holding anything.
    const auto now = this->now();
    const auto steady = Clock::now();
    // (below the pace first, then by the time of its last request); read once: their threads
    // move them on.
    std::vector<std::tuple<bool, Clock::time_point, size_t>> idle;
    for (size_t i = 0; i < live_.size(); ++i) {
        const auto& o = *live_[i];
        if (o.busy.load(std::memory_order_acquire)) continue;
        const auto due = o.next_due();
        const bool slow = due && steady > *due;
        const auto done = o.last_done();
        if (slow || (!due && now - done >= options_.hello_timeout)) idle.emplace_back(!slow, done, i);
    }
    std::sort(idle.begin(), idle.end());
    for (const auto& [paced, done, i] : idle) {
        if (holds_anything(*this, *live_[i]->state)) continue;
        // Its own thread sees the end of its stream and ends as for a brain that left.
        live_[i]->gave_way.store(true, std::memory_order_release);
        live_[i]->hangup();
        live_[i] = c;
        return true;
    }
    return false;
}

size_t Broker::busy_connections() {
    ranked::Lock l(live_mu_);
    return static_cast<size_t>(std::count_if(live_.begin(), live_.end(), [](const auto& o) {
        return o->busy.load(std::memory_order_acquire);
    }));
}

size_t Broker::paced_connections() {
    ranked::Lock l(live_mu_);
    const auto now = Clock::now();
    return static_cast<size_t>(std::count_if(live_.begin(), live_.end(), [&](const auto& o) {
        const auto due = o->next_due();
        return due && *due > now;
    }));
}

void Broker::connection_left(const LiveConn* c) {
    ranked::Lock l(live_mu_);
    auto it = std::find_if(live_.begin(), live_.end(), [&](const auto& o) { return o.get() == c; });
    if (it == live_.end()) return;  // it gave way to another
    *it = std::move(live_.back());
    live_.pop_back();
}

namespace {

Status<IoError> run_connection(const Broker::Ptr& broker, local_socket::LocalStream stream, LiveConn& live,
                               Clock::time_point hello_by);

// How the start of one accepted connection went: its handler thread, or none when the
// connection was closed at once. `no_thread`: it was closed because no thread could be
// started for it.
struct Started {
    std::optional<std::thread> thread;
    bool no_thread = false;
};

// Starts the handler thread of one accepted connection, or closes it at once when the broker
// already serves its maximum number of connections and none gives way.
Started start_connection(const Broker::Ptr& self, local_socket::LocalStream stream) {
    auto live = std::make_shared<LiveConn>();
    live->hangup = stream.hangup();
    live->mark_done(self->now());
    const auto hello_by = Clock::now() + self->options().hello_timeout;
    if (!self->admit_connection(live)) return {};  // the stream is dropped: the brain sees the end before any frame
    auto& count = self->connection_count();
    count.fetch_add(1, std::memory_order_acq_rel);
    auto t = threads::start("connection", [b = self, s = std::move(stream), live, hello_by]() mutable {
        try {
            (void)run_connection(b, std::move(s), *live, hello_by);
        } catch (const std::exception& e) {
            fatal(std::string("connection thread: ") + e.what());
        }
        b->connection_left(live.get());
        b->connection_count().fetch_sub(1, std::memory_order_acq_rel);
    });
    if (!t.ok()) {
        // The stream has been closed with the thread's work.
        self->connection_left(live.get());
        count.fetch_sub(1, std::memory_order_acq_rel);
        return Started{std::nullopt, true};
    }
    return Started{std::move(t).value(), false};
}

// A shortage of descriptors, memory or threads that ends when connections close. The
// connection waiting to be accepted stays queued meanwhile, so the listener polls ready at
// once: pause rather than spin.
bool transient_accept_error(const IoError& e) {
    return e.os_code == EMFILE || e.os_code == ENFILE || e.os_code == ENOBUFS || e.os_code == ENOMEM;
}
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// The next accepted brain; transient shortages are waited out, so no number of open sessions
// ends serving for good.
Result<local_socket::LocalStream, IoError> accept_next(local_socket::LocalListener& listener) {
    for (;;) {
        auto s = listener.accept();
        if (s.ok() || !transient_accept_error(s.error())) return s;
        std::this_thread::sleep_for(kAcceptPause);
    }
}

}  // namespace

IoError Broker::serve(const Ptr& self) {
    for (;;) {
        auto s = accept_next(self->listener_);
        if (!s.ok()) return std::move(s).error();
        auto started = start_connection(self, std::move(s).value());
        if (started.thread)
            started.thread->detach();
        else if (started.no_thread)
            std::this_thread::sleep_for(kAcceptPause);  // a shortage of threads, waited out as any other
    }
}

Result<std::thread, IoError> Broker::accept_one(const Ptr& self) {
    for (;;) {
        auto s = accept_next(self->listener_);
        if (!s.ok()) return err(std::move(s).error());
        auto started = start_connection(self, std::move(s).value());
        if (started.thread) return std::move(*started.thread);
        if (started.no_thread) std::this_thread::sleep_for(kAcceptPause);
    }
}

// ---- dispatch ----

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

void dispatch(Conn& conn, Envelope& env) {
    for (const auto& e : dispatch_table()) {
        if (e.kind != env.kind) continue;
        auto r = e.handler(conn, env);
        if (!r.ok()) send_error(*conn.writer, r.error());
        return;
    }
    send_error(*conn.writer, fmt::format("unknown command kind {}", env.kind));
}

DispatchEntry entry(std::string_view kind, BareHandler handler) {
    return {kind, [handler](Conn& conn, const Envelope&) { return handler(conn); }};
}

size_t max_listed_sessions() {
    static const size_t most = [] {
        msg::SessionsReply reply;
        const size_t empty = encode_frame(msg::to_envelope(reply)).value().size();
        constexpr uint64_t big = std::numeric_limits<uint64_t>::max();
        reply.sessions.push_back(
            msg::SessionInfo{big, std::string(kMaxEndpointBytes, '\x01'), big, std::string(kMaxByBytes, '\x01')});
        const size_t row = encode_frame(msg::to_envelope(reply)).value().size() - empty + 1;  // with its comma
        return (codec::MAX_FRAME_LEN - empty) / row;
    }();
    return most;
}

HandlerResult handle_sessions(Conn& conn) {
    std::vector<std::tuple<uint64_t, std::string, OutputPtr>> rows;
    {
        auto& table = conn.broker->sessions();
        std::lock_guard l(table.mu);
        for (const auto& [id, row] : table.rows) rows.emplace_back(id, row.endpoint, row.output);
    }
    msg::SessionsReply reply;
    for (auto& [id, endpoint, out] : rows) {
        std::lock_guard l(out->mu);
        reply.sessions.push_back(msg::SessionInfo{id, endpoint, out->resume_seq(), out->controller_by()});
    }
    send_envelope(*conn.writer, msg::to_envelope(reply));
    return Unit{};
}

HandlerResult handle_brain_restart(Conn& conn) {
    bool honored = false;
    if (auto flag = conn.broker->brain_restart_flag()) {
        flag->store(true, std::memory_order_seq_cst);
        honored = true;
    }
    send_envelope(*conn.writer, msg::to_envelope(msg::BrainRestarted{honored}));
    return Unit{};
}

// ---- one connection ----

Status<IoError> handle_connection(const Broker::Ptr& broker, local_socket::LocalStream stream) {
    LiveConn live;  // counted by no bound
    return run_connection(broker, std::move(stream), live, Clock::now() + broker->options().hello_timeout);
}

namespace {

// The brain's side of the connection as its thread reads it: tells the connection bound when
// the next byte of the frame under way is due, and that none is while it waits for room.
class PacedReader : public codec::Reader {
public:
    PacedReader(local_socket::RecvHalf& recv, LiveConn& live, const codec::FrameReader& frames)
        : recv_(recv), live_(live), frames_(frames) {}

    // Before the hello a connection is held to its deadline only, not to the pace.
    bool greeted = false;

    Result<size_t, IoError> read_some(std::span<uint8_t> buf, std::optional<codec::Deadline> deadline) override {
        live_.set_due(greeted ? frames_.due() : std::nullopt);
        return recv_.read_some(buf, deadline);
    }

    bool wait_gone(int wake, size_t want, std::optional<codec::Deadline> until) override {
        live_.set_due(std::nullopt);
        return recv_.wait_gone(wake, want, until);
    }

    Ready wait_ready(int wake, std::optional<codec::Deadline> until) override {
        live_.set_due(std::nullopt);
        return recv_.wait_ready(wake, until);
    }

private:
    local_socket::RecvHalf& recv_;
    LiveConn& live_;
    const codec::FrameReader& frames_;
};

// Says on standard error why the broker closed a brain's connection when it was the brain's
// slowness: a frame below the pace, or a hello not whole by its deadline.
void report_slow(const IoError& e) {
    if (e.kind == frame::IoKind::TimedOut) errline::write_line(fmt::format("SLOW_BRAIN: connection closed: {}", e.message));
}

Status<IoError> run_connection(const Broker::Ptr& broker, local_socket::LocalStream stream, LiveConn& live,
                               Clock::time_point hello_by) {
    auto [recv, send] = std::move(stream).split();
    auto state = live.state;
    auto writer = std::make_shared<ConnWriter>(std::make_unique<local_socket::SendHalf>(std::move(send)),
                                               broker->options().write_timeout);
    {
        std::lock_guard l(state->mu);
        state->writer = writer;
    }
    // A write that fails or times out drops the connection's subscriptions at once, on a
    // thread of its own: the failing write may be any thread's that writes to this brain (a
    // forwarder of the broker or of the network host), and the clean-up takes the session
    // table and output locks, which a forwarder does not wait for.
    // Weak references only: a session's output holds the writer, and the broker holds the session.
    std::weak_ptr<ConnWriter> weak = writer;
    std::weak_ptr<Broker> weak_broker = broker;
    writer->set_on_fail([weak_broker, weak, state]() {
        // Without a thread the connection's own thread cleans up: the failed write has shut
        // its socket down, so its read ends.
        (void)threads::start_detached("connection clean-up", [weak_broker, weak, state]() {
            auto b = weak_broker.lock();
            auto w = weak.lock();
            if (b && w) clean_up(b, w, *state);
        });
    });

    // Requests that arrive together are taken with one read; only this thread reads `recv`.
    // Long frames, the hello too, wait for room in the broker's budget, and every frame is
    // held to the pace. A connection closed meanwhile (the brain hung up, a write to it
    // failed, it gave way) stops waiting at once.
    codec::FrameReader frames(kRequestReadAhead);
    frames.use_budget(broker->frame_budget());
    frames.use_pace(codec::Pace{broker->options().frame_grace, broker->options().frame_least_rate});
    PacedReader in(recv, live, frames);
    // The whole hello by its deadline.
    auto hello = transport::recv_hello(frames, in, frame::Role::Brain, hello_by);
    if (!hello.ok()) {
        if (hello.error().kind == frame::IoKind::TimedOut && Clock::now() >= hello_by)
            report_slow(IoError::make(frame::IoKind::TimedOut,
                                      fmt::format("no whole hello within {} ms", broker->options().hello_timeout.count())));
        else
            report_slow(hello.error());
        return err(std::move(hello).error());
    }
    in.greeted = true;

    Conn conn{broker, writer, *state};
    for (;;) {
        auto env = frames.read(in);
        if (!env.ok()) {
            report_slow(env.error());
            break;
        }
        // A brain whose writes failed is gone for the broker: its later requests are not run.
        if (writer->failed()) break;
        live.busy.store(true, std::memory_order_release);
        live.set_due(std::nullopt);
        if (env->kind == msg::kind::PAIR_JOIN)
            dispatch_pair_join(conn, frames, *env);
        else
            dispatch(conn, *env);
        live.mark_done(broker->now());
        live.busy.store(false, std::memory_order_release);
    }
    live.set_due(std::nullopt);
    clean_up(broker, writer, *state);
    // The brain is gone for the broker: end its connection now. Left to the last holder of the
    // writer, it could stay open for a whole write time-out, e.g. while an exit watcher that
    // holds it waits to write to another brain that reads nothing.
    writer->set_on_fail({});
    writer->close();
    return Unit{};
}

}  // namespace

}  // namespace broker
