// The "input" and "endpoint-input" requests.
#include <fmt/format.h>

#include "broker/effect.hpp"
#include "broker/handlers.hpp"
#include "broker/translation.hpp"
#include "common/errline.hpp"
#include "common/text.hpp"

namespace broker {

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
        ranked::Lock l(table.mu);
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
