// The frames the output reader writes itself.
#include "broker/direct_writes.hpp"

#include <iterator>
#include <optional>
#include <utility>

#include "broker/forwarders.hpp"

namespace broker {

namespace {
// The most lanes the reader keeps owing a wake before it wakes them all.
constexpr size_t kMaxOwed = 64;
}  // namespace

bool DirectWrites::took(Lane::Offer offered, const std::shared_ptr<Lane>& lane, const ConnWriterPtr& writer,
                        const std::shared_ptr<std::atomic<uint64_t>>& resume, LaneItem item) {
    switch (offered) {
        case Lane::Offer::Claimed:
            add(lane, writer, resume, std::move(item));
            return true;
        case Lane::Offer::Deferred:
            owe_wake(lane);
            return true;
        case Lane::Offer::Queued:
            return true;
        case Lane::Offer::Full:
        case Lane::Offer::Closed:
            break;
    }
    return false;
}

void DirectWrites::add(const std::shared_ptr<Lane>& lane, const ConnWriterPtr& writer,
                       const std::shared_ptr<std::atomic<uint64_t>>& resume, LaneItem item) {
    for (auto& c : lanes_) {
        if (c.lane == lane) {
            c.items.push_back(std::move(item));
            return;
        }
    }
    lanes_.push_back(Claimed{lane, writer, resume, {}});
    lanes_.back().items.push_back(std::move(item));
}

void DirectWrites::deliver() {
    for (auto& c : lanes_) {
        frames_.clear();
        for (const auto& item : c.items) frames_.push_back(*item.frame);
        auto now = c.writer->send_encoded_now(frames_);
        if (now.failed) {
            // The connection is closed; the lane's forwarder finds that on its next write.
            c.lane->direct_done();
            continue;
        }
        if (c.resume)
            for (size_t i = 0; i < now.whole; ++i)
                if (c.items[i].seq) advance_resume_seq(*c.resume, *c.items[i].seq);
        if (now.whole == c.items.size()) {
            c.lane->direct_done();
            continue;
        }
        std::optional<outbox::Carry<LaneItem, ConnWriter::Hold>> carry;
        carry.emplace(outbox::Carry<LaneItem, ConnWriter::Hold>{std::move(c.items[now.whole]), now.begun, std::move(now.hold)});
        std::vector<LaneItem> rest(std::make_move_iterator(c.items.begin() + static_cast<ptrdiff_t>(now.whole) + 1),
                                   std::make_move_iterator(c.items.end()));
        c.lane->hand_over(std::move(carry), std::move(rest));
    }
    lanes_.clear();
}

void DirectWrites::next_chunk() {
    // More output came at once. The first chunk after a pause is written from here all the
    // same: a program's answer to input often comes as two chunks (the terminal's echo, then
    // the program's own), and the brain waiting for it gets both a thread switch sooner. In a
    // stream, what was claimed goes to the forwarders, whose threads keep it flowing while
    // this one reads on.
    if (++chunks_ <= 2) {
        deliver();
        return;
    }
    for (auto& c : lanes_) {
        c.lane->hand_over(std::nullopt, std::move(c.items), false);
        owe_wake(c.lane);
    }
    lanes_.clear();
}

void DirectWrites::owe_wake(const std::shared_ptr<Lane>& lane) {
    // Once per lane: output that never pauses owes the same lanes a wake again and again.
    for (const auto& s : sleepers_)
        if (s == lane) return;
    // Lanes of subscribers that came and went while output never paused: an early wake costs
    // nothing but a wake-up, and keeps the list (and the lanes it holds) bounded.
    if (sleepers_.size() >= kMaxOwed) {
        for (auto& s : sleepers_) s->wake();
        sleepers_.clear();
    }
    sleepers_.push_back(lane);
}

void DirectWrites::idle() {
    deliver();
    for (auto& lane : sleepers_) lane->wake();
    sleepers_.clear();
    chunks_ = 0;
}

}  // namespace broker
