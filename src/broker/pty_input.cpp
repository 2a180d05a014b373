// A session's input path.
#include "broker/pty_input.hpp"

#include <fmt/format.h>

#include "common/threads.hpp"

namespace broker {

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

}  // namespace broker
