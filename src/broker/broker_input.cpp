// The input path of a session and the "input" and "endpoint-input" requests.
#include <fmt/format.h>

#include "broker/broker_internal.hpp"
#include "broker/effect.hpp"
#include "broker/translation.hpp"
#include "common/encoding.hpp"
#include "common/errline.hpp"
#include "common/text.hpp"
#include "common/threads.hpp"

namespace broker {

// ---- InputLane ----

InputLane::Room InputLane::count(size_t n, bool new_item) {
    // Items are bounded by the depth, bytes by max_bytes: a brain cannot park gigabytes of
    // input behind a program that does not read.
    const size_t before = queued_bytes_.fetch_add(n, std::memory_order_acq_rel);
    Room full = Room::FullBytes;
    if (before + n <= max_bytes_ || before == 0) {
        if (!new_item) return Room::Taken;
        size_t items = queued_items_.load(std::memory_order_acquire);
        while (items < depth_)
            if (queued_items_.compare_exchange_weak(items, items + 1, std::memory_order_acq_rel)) return Room::Taken;
        full = Room::FullDepth;
    }
    queued_bytes_.fetch_sub(n, std::memory_order_acq_rel);
    return full;
}

InputLane::Room InputLane::reserve_held(size_t n, bool new_item) {
    const auto room = count(n, new_item);
    if (room == Room::Taken && new_item) held_places_.fetch_add(1, std::memory_order_acq_rel);
    return room;
}

InputLane::Reserved InputLane::reserve_item(size_t n) {
    unwritten_.fetch_add(1, std::memory_order_acq_rel);
    const auto room = count(n, true);
    if (room != Room::Taken) {
        unwritten_.fetch_sub(1, std::memory_order_acq_rel);
        return {room, std::nullopt};
    }
    return {room, Ticket(this, n)};
}

std::optional<InputLane::Ticket> InputLane::take_held(size_t n) {
    size_t places = held_places_.load(std::memory_order_acquire);
    do {
        if (places == 0) return std::nullopt;
    } while (!held_places_.compare_exchange_weak(places, places - 1, std::memory_order_acq_rel));
    unwritten_.fetch_add(1, std::memory_order_acq_rel);
    return Ticket(this, n);
}

void InputLane::give_back(size_t n) {
    unwritten_.fetch_sub(1, std::memory_order_acq_rel);
    queued_items_.fetch_sub(1, std::memory_order_acq_rel);
    queued_bytes_.fetch_sub(n, std::memory_order_acq_rel);
}

bool InputLane::queue(Ticket ticket, channel::Sender<std::string>& queue, std::string bytes) {
    // The queue has a place for every item counted, so only a writer that has ended refuses;
    // the ticket then gives its count back as it goes.
    if (!queue.try_send(std::move(bytes)).ok()) return false;
    ticket.lane_ = nullptr;  // the writer thread gives the count back as it writes the item
    return true;
}

InputLane::Applied InputLane::apply(By by, std::string_view bytes, std::optional<Ticket>& rest) {
    std::unique_lock l(write_mu_, std::defer_lock);
    if (by == By::Writer) {
        queued_items_.fetch_sub(1, std::memory_order_acq_rel);  // taken from the queue
        l.lock();
    } else if (bytes.empty() || !l.try_lock() || unwritten_.load(std::memory_order_acquire) != 0 ||
               !front_.empty()) {
        // Someone is writing, or input taken earlier (or the rest of a direct write) still
        // waits: the queue keeps it in order.
        return Applied::Queue;
    }
    if (!front_.empty()) {  // the writer's turn only: a caller that finds a rest queues
        queued_bytes_.fetch_sub(front_.size(), std::memory_order_acq_rel);
        (void)pty_->write_input(front_);  // a failed write loses these bytes only
        front_.clear();
    }
    if (by == By::Writer) {
        queued_bytes_.fetch_sub(bytes.size(), std::memory_order_acq_rel);
        (void)pty_->write_input(bytes);  // a failed write loses this item only
        unwritten_.fetch_sub(1, std::memory_order_acq_rel);
        return Applied::Written;
    }
    auto n = pty_->try_write_input_now(bytes);
    // Some bytes may have gone out: as for a failed queued write, this item is lost.
    if (!n.ok()) return Applied::Written;
    if (*n == 0) return Applied::Queue;  // no room at all: queued as any other input
    if (*n == bytes.size()) return Applied::Written;
    // The rest goes first in line, counted as one queued item until the writer has written it.
    front_.assign(bytes.substr(*n));
    queued_bytes_.fetch_add(front_.size(), std::memory_order_acq_rel);
    unwritten_.fetch_add(1, std::memory_order_acq_rel);
    queued_items_.fetch_add(1, std::memory_order_acq_rel);
    rest.emplace(Ticket(this, 0));
    return Applied::Rest;
}

// ---- PtyInput ----

PtyInput::PtyInput(channel::Sender<std::string> queue, std::string endpoint, PublisherPtr publisher,
                   std::shared_ptr<InputLane> lane)
    : queue_(std::move(queue)),
      endpoint_(std::move(endpoint)),
      publisher_(std::move(publisher)),
      lane_(std::move(lane)) {}

Result<std::shared_ptr<PtyInput>, IoError> PtyInput::start(std::shared_ptr<pty::PtySession> pty, std::string endpoint,
                                                           size_t depth, size_t max_bytes, PublisherPtr publisher) {
    // The depth is kept by counting items; the one place beyond it is for the wake-up item
    // of the direct path, which is queued only when nothing else is.
    auto [tx, rx] = channel::bounded<std::string>(depth + 1);
    auto lane = std::make_shared<InputLane>(std::move(pty), InputDepth{depth}, InputMaxBytes{max_bytes});
    ORVO_TRY(threads::start_detached("input writer", [lane, rx = std::move(rx)]() mutable {
        std::optional<InputLane::Ticket> none;  // the writer's items never leave a rest
        while (auto item = rx.recv()) (void)lane->apply(InputLane::By::Writer, *item, none);
    }));
    return std::make_shared<PtyInput>(std::move(tx), std::move(endpoint), std::move(publisher), std::move(lane));
}

void PtyInput::clear_backpressure() {
    if (backpressure_.exchange(false)) publish_backpressure(false);
}

std::optional<PtyInput::Outcome> PtyInput::try_direct(const std::string& bytes) {
    std::optional<InputLane::Ticket> rest;
    switch (lane_->apply(InputLane::By::Caller, bytes, rest)) {
        case InputLane::Applied::Queue:
            return std::nullopt;
        case InputLane::Applied::Rest:
            // An empty item wakes the writer thread for the rest. A full queue needs no wake:
            // its items make the writer come, and it writes the rest first.
            (void)lane_->queue(std::move(*rest), queue_, std::string());
            break;
        case InputLane::Applied::Written:
            break;
    }
    clear_backpressure();
    return Outcome::Queued;
}

PtyInput::Outcome PtyInput::counted(InputLane::Room room) {
    if (room == InputLane::Room::Taken) return Outcome::Queued;
    if (!backpressure_.exchange(true)) publish_backpressure(true);
    return room == InputLane::Room::FullDepth ? Outcome::FullDepth : Outcome::FullBytes;
}

PtyInput::Outcome PtyInput::try_enqueue(std::string bytes) {
    if (ended()) return Outcome::Closed;
    if (auto direct = try_direct(bytes)) return *direct;
    auto reserved = lane_->reserve_item(bytes.size());
    if (const auto outcome = counted(reserved.room); outcome != Outcome::Queued) return outcome;
    if (!lane_->queue(std::move(*reserved.ticket), queue_, std::move(bytes))) return Outcome::Closed;
    clear_backpressure();
    return Outcome::Queued;
}

PtyInput::Outcome PtyInput::hold(size_t n, bool starts_item) {
    const auto reserved = counted(lane_->reserve_held(n, starts_item));
    if (reserved == Outcome::Queued) clear_backpressure();
    return reserved;
}

bool PtyInput::release_held(std::string bytes) {
    auto ticket = lane_->take_held(bytes.size());
    if (!ticket) return false;  // nothing was held: bytes counted nowhere are not queued
    return lane_->queue(std::move(*ticket), queue_, std::move(bytes));
}

std::string PtyInput::refusal(Outcome outcome) const {
    if (outcome != Outcome::FullDepth && outcome != Outcome::FullBytes)
        return "input queue closed: the session's input writer has ended";
    const auto bound = outcome == Outcome::FullBytes ? fmt::format("{} bytes", lane_->max_bytes())
                                                     : fmt::format("depth {}", lane_->depth());
    return fmt::format("input queue full ({}): the program is not reading its input", bound);
}

void PtyInput::publish_backpressure(bool on) const {
    if (publisher_) publisher_->input_backpressure(on);
}

// ---- requests ----

namespace {

struct Target {
    uint64_t session_id = 0;
    InputPtr input;
    std::shared_ptr<translation::Translation> translation;
};

// Raw input goes to the capture while a translation program types a text, else to the queue.
// Held back, it counts against the queue's bounds at once and is refused as the queue would
// refuse it, since it must find room when it is released: none when no text is being typed.
std::optional<PtyInput::Outcome> hold_back(const Target& t, std::string_view bytes) {
    if (!t.translation) return std::nullopt;
    auto outcome = PtyInput::Outcome::Queued;
    auto held = t.translation->capture().hold_if_active(bytes, [&](bool starts_item) {
        outcome = t.input->hold(bytes.size(), starts_item);
        return outcome == PtyInput::Outcome::Queued;
    });
    if (!held) return std::nullopt;
    return outcome;
}

// Held back or queued. A program that has ended takes nothing, held back or not.
PtyInput::Outcome apply_raw(const Target& t, std::string bytes) {
    if (t.input->ended()) return PtyInput::Outcome::Closed;
    if (auto held = hold_back(t, bytes)) return *held;
    return t.input->try_enqueue(std::move(bytes));
}

}  // namespace

Result<std::string, std::string> decode_base64_field(std::string text) {
    return encoding::base64_decode_in_place(std::move(text));
}

HandlerResult handle_input(Conn& conn, WithBytes<msg::InputReq> request, const HostedSession& row) {
    const msg::InputReq& req = request.req;
    const Target t{req.session_id, row.input, row.translation};
    if (t.translation && t.translation->usable()) t.translation->send_input_notice();

    if (!req.op_id) {
        (void)apply_raw(t, std::move(request.bytes));
        return Unit{};
    }
    // The effect fails when the queue refuses the bytes, so the operation is not recorded as
    // applied and a retry with the same op_id can still apply it.
    std::string data = std::move(request.bytes);
    auto ran = conn.broker->effects()->run_once(
        req.session_id, *req.op_id, effect::EffectKind::Pty, [t, data]() -> Status<ioerr::IoError> {
            // Checked again here: the program may have ended since the lookup, and input it can
            // no longer read must not be recorded as applied.
            if (t.input->ended())
                return err(ioerr::make(ioerr::Kind::BrokenPipe, "the session's program has ended"));
            auto outcome = apply_raw(t, data);
            if (outcome == PtyInput::Outcome::Queued) return Unit{};
            const auto kind = outcome == PtyInput::Outcome::Closed ? ioerr::Kind::BrokenPipe : ioerr::Kind::WouldBlock;
            return err(ioerr::make(kind, t.input->refusal(outcome)));
        });
    if (!ran.ok()) return err(fmt::format("input enqueue failed: {}", ran.error().message));
    if (req.ack) (void)conn.writer->send_encoded(codec::applied_frame(req.session_id, *req.op_id, !*ran));
    return Unit{};
}

HandlerResult handle_endpoint_input(Conn& conn, WithBytes<msg::EndpointInputReq> request) {
    const msg::EndpointInputReq& req = request.req;
    std::string& bytes = request.bytes;
    std::optional<Target> t;
    {
        auto& table = conn.broker->sessions();
        std::lock_guard l(table.mu);
        for (const auto& [id, row] : table.rows) {
            if (row.endpoint != req.endpoint || row.input->ended()) continue;
            t = Target{id, row.input, row.translation};
            break;
        }
    }
    if (!t) {
        send_envelope(*conn.writer, msg::endpoint_injected_envelope(req.endpoint, false));
        return Unit{};
    }
    const std::string shown = text::escape_controls(req.endpoint);
    const size_t n = bytes.size();
    if (t->translation && t->translation->usable()) {
        auto sent = t->translation->send_text(text::lossy_utf8(bytes));
        if (sent.ok()) {
            errline::write_line(fmt::format("ENDPOINT_INJECT:{} ({} bytes \u2192 translation binary)", shown, n));
            send_envelope(*conn.writer, msg::endpoint_injected_envelope(req.endpoint, true));
            return Unit{};
        }
        if (sent.error() == channel::SendError::Full) {
            // Texts already wait for the program: this one was not taken.
            send_envelope(*conn.writer, msg::endpoint_injected_envelope(req.endpoint, false));
            return Unit{};
        }
        // Closed: the worker has ended; inject raw.
    }
    errline::write_line(
        fmt::format("ENDPOINT_INJECT:{} ({} bytes, idle-direct \u2014 activity not yet gated)", shown, n));
    bool queued = t->input->enqueue(std::move(bytes));
    send_envelope(*conn.writer, msg::endpoint_injected_envelope(req.endpoint, queued));
    return Unit{};
}

}  // namespace broker
