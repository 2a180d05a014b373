// The forwarder of one subscribing brain connection: frames for a brain are written by a
// thread of its own, never on the network thread, so a brain that stops reading stalls only
// its own queue. A full queue is reported to the caller, which drops the subscription and
// leaves a notice the forwarder writes once the frames before it are out.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "nethost/lockrank.hpp"
#include "nethost/nethost.hpp"

namespace nethost::detail {

using FramePtr = std::shared_ptr<const std::string>;

// The encoded frame, or null when it cannot be encoded.
FramePtr encode(const frame::Envelope& env);

struct FeedItem {
    FramePtr frame;
    // Called after the frame was written to the brain (a stream's hold shrinks then).
    std::function<void()> delivered;
    // Without `frame`: makes it on the forwarder thread, just before it is written, so that the
    // network thread only queues what it read, and a frame's memory is in use only while it is
    // written.
    std::function<FramePtr()> make;
};

// Notices the forwarder writes once the frames queued before them are out.
struct FeedNotices {
    ranked::Mutex<LockRank::Notices> mu;
    std::vector<FramePtr> frames GUARDED_BY(mu);
    std::atomic<bool> any{false};
};

class Feed {
public:
    // Error: the forwarder thread's start error; nothing runs then.
    static Result<std::shared_ptr<Feed>, IoError> start(WriterPtr writer, size_t capacity);
    const WriterPtr& writer() const { return writer_; }
    // Never blocks; false when the queue is full (or its forwarder has ended).
    bool offer(FeedItem item);
    void notice(std::string message);

private:
    explicit Feed(WriterPtr writer);
    static void flush_notices(const WriterPtr& w, FeedNotices& n);
    static void run(WriterPtr w, channel::Receiver<FeedItem> rx, std::shared_ptr<FeedNotices> n);

    WriterPtr writer_;
    std::optional<channel::Sender<FeedItem>> tx_;
    std::shared_ptr<FeedNotices> notices_;
};
using FeedPtr = std::shared_ptr<Feed>;

}  // namespace nethost::detail
