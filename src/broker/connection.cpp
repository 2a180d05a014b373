// One brain connection: its hello, its requests in arrival order, and its clean-up.
#include "broker/connection.hpp"

#include <fmt/format.h>

#include "broker/conn_state.hpp"
#include "broker/dispatch.hpp"
#include "common/errline.hpp"
#include "common/threads.hpp"
#include "wire/transport.hpp"

namespace broker {

namespace {

// Bytes one read of a brain's connection asks for beyond the frame it is reading.
constexpr size_t kRequestReadAhead = 16 * 1024;

}  // namespace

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

}  // namespace

Status<IoError> run_connection(const Broker::Ptr& broker, local_socket::LocalStream stream, LiveConn& live,
                               Clock::time_point hello_by) {
    auto [recv, send] = std::move(stream).split();
    auto state = live.state;
    auto writer = std::make_shared<ConnWriter>(std::make_unique<local_socket::SendHalf>(std::move(send)),
                                               broker->options().write_timeout);
    {
        ranked::Lock l(state->mu);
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

}  // namespace broker
