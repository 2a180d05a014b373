// The forwarder thread's loop and the queueing of frames and notices for one brain connection.
#include "nethost/feed.hpp"

#include <chrono>

#include "broker/broker.hpp"
#include "common/threads.hpp"

namespace nethost::detail {

// Frames for one brain go through a bounded queue that a detached thread drains, so offering one
// never waits on the brain. The thread writes each item, then any pending notices. Notices bypass
// the queue in a shared list, so one can be left even when the queue is full.
FramePtr encode(const frame::Envelope& env) {
    auto r = broker::encode_frame(env);
    if (!r.ok()) return nullptr;
    return std::make_shared<const std::string>(std::move(r).value());
}

Result<std::shared_ptr<Feed>, IoError> Feed::start(WriterPtr writer, size_t capacity) {
    auto f = std::shared_ptr<Feed>(new Feed(std::move(writer)));
    auto [tx, rx] = channel::bounded<FeedItem>(capacity);
    f->tx_.emplace(std::move(tx));
    // The thread captures the writer, receiver and notices but not the Feed, so it does not keep
    // the sender alive.
    ORVO_TRY(threads::start_detached("subscriber forwarder", [w = f->writer_, rx = std::move(rx), n = f->notices_]() mutable {
        run(w, std::move(rx), n);
    }));
    return f;
}

bool Feed::offer(FeedItem item) { return tx_->try_send(std::move(item)).ok(); }

void Feed::notice(std::string message) {
    auto f = encode(msg::to_envelope(msg::ErrorEvent{std::move(message)}));
    ranked::Lock l(notices_->mu);
    notices_->frames.push_back(std::move(f));
    notices_->any.store(true, std::memory_order_release);
}

Feed::Feed(WriterPtr writer) : writer_(std::move(writer)), notices_(std::make_shared<FeedNotices>()) {}

void Feed::flush_notices(const WriterPtr& w, FeedNotices& n) {
    if (!n.any.load(std::memory_order_acquire)) return;
    std::vector<FramePtr> out;
    {
        ranked::Lock l(n.mu);
        // The sends below run without the lock, so a notice() caller never waits on a slow brain.
        out.swap(n.frames);
        // Cleared under the lock notice() sets it under, so a notice added after the swap keeps
        // its flag.
        n.any.store(false, std::memory_order_release);
    }
    for (auto& f : out)
        if (f) (void)w->send_encoded(*f);
}

void Feed::run(WriterPtr w, channel::Receiver<FeedItem> rx, std::shared_ptr<FeedNotices> n) {
    for (;;) {
        // With the queue idle, the timeout lets a notice out after about 50 ms.
        auto item = rx.recv_timeout(std::chrono::milliseconds(50));
        if (!item.ok()) {
            flush_notices(w, *n);
            if (item.error() == channel::RecvError::Closed) return;
            continue;
        }
        if (!item->frame && item->make && !w->failed()) item->frame = item->make();
        // A write that fails has closed the brain's connection; what is left is dropped.
        if (item->frame && !w->failed() && w->send_encoded(*item->frame).ok() && item->delivered)
            item->delivered();
        flush_notices(w, *n);
    }
}

}  // namespace nethost::detail
