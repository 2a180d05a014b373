// The order of a session's terminal input.
#include "broker/input_lane.hpp"

namespace broker {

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
    if (by == By::Writer) {
        queued_items_.fetch_sub(1, std::memory_order_acq_rel);  // taken from the queue
        ranked::Lock l(write_mu_);
        write_front();
        queued_bytes_.fetch_sub(bytes.size(), std::memory_order_acq_rel);
        (void)pty_->write_input(bytes);  // a failed write loses this item only
        unwritten_.fetch_sub(1, std::memory_order_acq_rel);
        return Applied::Written;
    }
    // Someone is writing, or input taken earlier (or the rest of a direct write) still waits:
    // the queue keeps it in order.
    if (bytes.empty() || !write_mu_.try_lock()) return Applied::Queue;
    Applied applied = Applied::Queue;
    try {
        applied = apply_direct(bytes, rest);
    } catch (...) {
        write_mu_.unlock();
        throw;
    }
    write_mu_.unlock();
    return applied;
}

void InputLane::write_front() {
    if (front_.empty()) return;
    queued_bytes_.fetch_sub(front_.size(), std::memory_order_acq_rel);
    (void)pty_->write_input(front_);  // a failed write loses these bytes only
    front_.clear();
}

InputLane::Applied InputLane::apply_direct(std::string_view bytes, std::optional<Ticket>& rest) {
    // A caller that finds a rest queues: writing it is the writer's turn only.
    if (unwritten_.load(std::memory_order_acquire) != 0 || !front_.empty()) return Applied::Queue;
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

}  // namespace broker
