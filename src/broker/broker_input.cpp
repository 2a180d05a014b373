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

// ---- PtyInput ----

PtyInput::PtyInput(channel::Sender<std::string> queue, std::string endpoint, size_t depth, size_t max_bytes,
                   std::shared_ptr<std::atomic<size_t>> queued_items,
                   std::shared_ptr<std::atomic<size_t>> queued_bytes, PublisherPtr publisher,
                   std::shared_ptr<InputLane> lane)
    : queue_(std::move(queue)),
      endpoint_(std::move(endpoint)),
      depth_(depth),
      max_bytes_(max_bytes),
      queued_items_(std::move(queued_items)),
      queued_bytes_(std::move(queued_bytes)),
      publisher_(std::move(publisher)),
      lane_(std::move(lane)) {}

namespace {

void pty_writer_loop(std::shared_ptr<InputLane> lane, channel::Receiver<std::string> queue,
                     std::shared_ptr<std::atomic<size_t>> queued_items,
                     std::shared_ptr<std::atomic<size_t>> queued_bytes) {
    while (auto item = queue.recv()) {
        queued_items->fetch_sub(1, std::memory_order_acq_rel);
        std::lock_guard l(lane->write_mu);
        if (!lane->front.empty()) {
            queued_bytes->fetch_sub(lane->front.size(), std::memory_order_acq_rel);
            (void)lane->pty->write_input(lane->front);  // a failed write loses these bytes only
            lane->front.clear();
        }
        queued_bytes->fetch_sub(item->size(), std::memory_order_acq_rel);
        (void)lane->pty->write_input(*item);  // a failed write loses this item only
        lane->unwritten.fetch_sub(1, std::memory_order_acq_rel);
    }
}

}  // namespace

Result<std::shared_ptr<PtyInput>, IoError> PtyInput::start(std::shared_ptr<pty::PtySession> pty, std::string endpoint,
                                                           size_t depth, size_t max_bytes, PublisherPtr publisher) {
    // The depth is kept by counting items; the one place beyond it is for the wake-up item
    // of the direct path, which is queued only when nothing else is.
    auto [tx, rx] = channel::bounded<std::string>(depth + 1);
    auto items = std::make_shared<std::atomic<size_t>>(0);
    auto queued = std::make_shared<std::atomic<size_t>>(0);
    auto lane = std::make_shared<InputLane>();
    lane->pty = std::move(pty);
    ORVO_TRY(threads::start_detached("input writer", [lane, rx = std::move(rx), items, queued]() mutable {
        pty_writer_loop(std::move(lane), std::move(rx), std::move(items), std::move(queued));
    }));
    return std::make_shared<PtyInput>(std::move(tx), std::move(endpoint), depth, max_bytes, items, queued,
                                      std::move(publisher), std::move(lane));
}

void PtyInput::clear_backpressure() {
    if (backpressure_.exchange(false)) publish_backpressure(false);
}

std::optional<PtyInput::Outcome> PtyInput::try_direct(const std::string& bytes) {
    if (!lane_ || bytes.empty()) return std::nullopt;
    std::unique_lock l(lane_->write_mu, std::try_to_lock);
    // Someone is writing, or input taken earlier still waits: the queue keeps it in order.
    if (!l.owns_lock() || lane_->unwritten.load(std::memory_order_acquire) != 0) return std::nullopt;
    auto n = lane_->pty->try_write_input_now(bytes);
    if (!n.ok()) {
        // Some bytes may have gone out: as for a failed queued write, this item is lost.
        clear_backpressure();
        return Outcome::Queued;
    }
    if (*n == 0) return std::nullopt;  // no room at all: queued as any other input
    if (*n < bytes.size()) {
        // The rest goes first in line; an empty item wakes the writer thread for it. A full
        // queue needs no wake: its items make the writer come, and it writes the rest first.
        lane_->front.assign(bytes, *n);
        queued_bytes_->fetch_add(lane_->front.size(), std::memory_order_acq_rel);
        lane_->unwritten.fetch_add(1, std::memory_order_acq_rel);
        queued_items_->fetch_add(1, std::memory_order_acq_rel);
        if (!queue_.try_send(std::string()).ok()) {
            queued_items_->fetch_sub(1, std::memory_order_acq_rel);
            lane_->unwritten.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
    clear_backpressure();
    return Outcome::Queued;
}

PtyInput::Outcome PtyInput::reserve(size_t n, bool new_item) {
    // Items are bounded by the depth, bytes by max_bytes: a brain cannot park gigabytes of
    // input behind a program that does not read. A single item larger than the byte bound is
    // taken when nothing else waits.
    const size_t before = queued_bytes_->fetch_add(n, std::memory_order_acq_rel);
    Outcome full = Outcome::FullBytes;
    if (before + n <= max_bytes_ || before == 0) {
        if (!new_item) return Outcome::Queued;
        size_t items = queued_items_->load(std::memory_order_acquire);
        while (items < depth_)
            if (queued_items_->compare_exchange_weak(items, items + 1, std::memory_order_acq_rel)) return Outcome::Queued;
        full = Outcome::FullDepth;
    }
    queued_bytes_->fetch_sub(n, std::memory_order_acq_rel);
    if (!backpressure_.exchange(true)) publish_backpressure(true);
    return full;
}

bool PtyInput::queue_reserved(std::string bytes) {
    const size_t n = bytes.size();
    // The queue has a place for every item counted, so only a writer that has ended refuses.
    if (queue_.try_send(std::move(bytes)).ok()) return true;
    if (lane_) lane_->unwritten.fetch_sub(1, std::memory_order_acq_rel);
    queued_items_->fetch_sub(1, std::memory_order_acq_rel);
    queued_bytes_->fetch_sub(n, std::memory_order_acq_rel);
    return false;
}

PtyInput::Outcome PtyInput::try_enqueue(std::string bytes) {
    if (ended()) return Outcome::Closed;
    if (auto direct = try_direct(bytes)) return *direct;
    // Counted before it is queued, so a direct write that looks after this one waits its turn.
    if (lane_) lane_->unwritten.fetch_add(1, std::memory_order_acq_rel);
    const auto reserved = reserve(bytes.size(), true);
    if (reserved != Outcome::Queued) {
        if (lane_) lane_->unwritten.fetch_sub(1, std::memory_order_acq_rel);
        return reserved;
    }
    if (!queue_reserved(std::move(bytes))) return Outcome::Closed;
    clear_backpressure();
    return Outcome::Queued;
}

PtyInput::Outcome PtyInput::hold(size_t n, bool starts_item) {
    const auto reserved = reserve(n, starts_item);
    if (reserved == Outcome::Queued) clear_backpressure();
    return reserved;
}

bool PtyInput::release_held(std::string bytes) {
    if (lane_) lane_->unwritten.fetch_add(1, std::memory_order_acq_rel);
    return queue_reserved(std::move(bytes));
}

std::string PtyInput::refusal(Outcome outcome) const {
    if (outcome != Outcome::FullDepth && outcome != Outcome::FullBytes)
        return "input queue closed: the session's input writer has ended";
    const auto bound = outcome == Outcome::FullBytes ? fmt::format("{} bytes", max_bytes_)
                                                     : fmt::format("depth {}", depth_);
    return fmt::format("input queue full ({}): the program is not reading its input", bound);
}

void PtyInput::publish_backpressure(bool on) const {
    if (publisher_) publisher_->input_backpressure(on);
}

// ---- requests ----

namespace {

Result<std::string, std::string> decode_b64(std::string_view t) { return encoding::base64_decode_checked(t); }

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

Result<std::string, std::string> decode_base64_field(std::string_view text) { return decode_b64(text); }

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
