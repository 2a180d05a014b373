#include "wire/frame_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

#include "wire/codec.hpp"

namespace codec {

namespace {

// Most body bytes read into the buffer at a time.
constexpr size_t kBodyStep = 64 * 1024;

// A buffer up to this size stays between frames whatever comes.
constexpr size_t kSmallBuffer = 2 * kBodyStep;

}  // namespace

FrameReader::FrameReader(FrameReader&& o) noexcept
    : read_ahead_(o.read_ahead_),
      budget_(o.budget_),
      pace_(o.pace_),
      started_(o.started_),
      held_(std::exchange(o.held_, 0)),
      spent_held_(std::exchange(o.spent_held_, 0)),
      kept_(std::exchange(o.kept_, 0)),
      spent_(std::exchange(o.spent_, false)),
      buf_(std::move(o.buf_)),
      cap_(std::exchange(o.cap_, 0)),
      begin_(std::exchange(o.begin_, 0)),
      end_(std::exchange(o.end_, 0)),
      error_(std::move(o.error_)) {}

FrameReader& FrameReader::operator=(FrameReader&& o) noexcept {
    if (this == &o) return *this;
    give_back(held_);
    give_back(spent_held_);
    give_back(kept_);
    read_ahead_ = o.read_ahead_;
    budget_ = o.budget_;
    pace_ = o.pace_;
    started_ = o.started_;
    held_ = std::exchange(o.held_, 0);
    spent_held_ = std::exchange(o.spent_held_, 0);
    kept_ = std::exchange(o.kept_, 0);
    spent_ = std::exchange(o.spent_, false);
    buf_ = std::move(o.buf_);
    cap_ = std::exchange(o.cap_, 0);
    begin_ = std::exchange(o.begin_, 0);
    end_ = std::exchange(o.end_, 0);
    error_ = std::move(o.error_);
    return *this;
}

FrameReader::~FrameReader() {
    give_back(held_);
    give_back(spent_held_);
    give_back(kept_);
}

void FrameReader::use_budget(FrameBudget& budget) { budget_ = &budget; }

void FrameReader::give_back(size_t& room) {
    if (budget_ && room > 0) budget_->release(room);
    room = 0;
}

std::optional<Deadline> FrameReader::due() const {
    if (!pace_ || !started_ || pace_->least_rate == 0) return std::nullopt;
    const auto need = std::chrono::duration<double>(double(buffered() + 1) / double(pace_->least_rate));
    return *started_ + pace_->grace + std::chrono::duration_cast<Clock::duration>(need);
}

void FrameReader::settle_spent() {
    // Once per frame handed out, and only once the caller is done with it (it may have wiped
    // it). Its room now stands for the buffer it grew, which is kept for the frames after it,
    // unless that room is wanted elsewhere or the buffer is no larger than usual.
    if (!std::exchange(spent_, false)) return;
    kept_ += std::exchange(spent_held_, 0);
    const size_t small = std::max(kSmallBuffer, 2 * read_ahead_);
    if (cap_ <= small) {
        give_back(kept_);
        return;
    }
    if (budget_ && (kept_ == 0 || budget_->waiting() > 0)) let_go();
}

void FrameReader::let_go() {
    give_back(kept_);
    const size_t small = std::max(kSmallBuffer, 2 * read_ahead_);
    if (cap_ > small) reallocate(std::max(buffered(), read_ahead_));
}

void FrameReader::reallocate(size_t cap) {
    // Left uninitialised: every byte is written by a read or a copy before it is looked at.
    std::unique_ptr<uint8_t[]> fresh(cap > 0 ? new uint8_t[cap] : nullptr);
    if (buffered() > 0) std::memcpy(fresh.get(), buf_.get() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
    buf_ = std::move(fresh);
    cap_ = cap;
}

void FrameReader::feed(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    make_room(bytes.size());
    std::memcpy(buf_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

void FrameReader::feed(std::string_view bytes) {
    feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::optional<Envelope>, IoError> FrameReader::refuse(IoError e) {
    error_ = e;
    started_.reset();
    give_back(held_);
    return err(std::move(e));
}

Result<std::optional<Envelope>, IoError> FrameReader::next() {
    settle_spent();
    if (error_) return err(*error_);
    if (buffered() < kLenBytes) return std::optional<Envelope>{};
    uint32_t n = decode_length(buf_.get() + begin_);
    // Refused before the body is read, so one frame can never claim more than the limit.
    if (n > MAX_FRAME_LEN) return refuse(too_large(n));
    if (buffered() - kLenBytes < n) return std::optional<Envelope>{};
    auto env = decode_body(std::string_view(reinterpret_cast<const char*>(buf_.get()) + begin_ + kLenBytes, n));
    begin_ += kLenBytes + n;
    if (begin_ == end_) begin_ = end_ = 0;
    spent_held_ = std::exchange(held_, 0);
    spent_ = true;
    started_.reset();
    if (!env.ok()) return refuse(IoError::make(IoKind::InvalidData, std::move(env).error()));
    return std::optional<Envelope>(std::move(env).value());
}

void FrameReader::wipe_spent() {
    if (begin_ > 0) sodium_memzero(buf_.get(), begin_);
    if (cap_ > end_) sodium_memzero(buf_.get() + end_, cap_ - end_);
}

size_t FrameReader::missing() const {
    size_t have = buffered();
    if (have < kLenBytes) return kLenBytes - have;
    return kLenBytes + decode_length(buf_.get() + begin_) - have;
}

void FrameReader::make_room(size_t n) {
    if (cap_ - end_ >= n) return;
    if (cap_ - buffered() >= n) {
        std::memmove(buf_.get(), buf_.get() + begin_, buffered());
        end_ -= begin_;
        begin_ = 0;
        return;
    }
    // Grows geometrically for a long body, but never past the end of the frame under way: an
    // announced length alone claims no memory, so a peer holds only about what it really sent.
    const size_t want = buffered() + n;
    size_t limit = want;
    if (buffered() >= kLenBytes) limit = std::max(want, kLenBytes + size_t(decode_length(buf_.get() + begin_)));
    reallocate(std::max(want, std::min(cap_ * 2, limit)));
}

Status<IoError> FrameReader::take_room(Reader& r, std::optional<Deadline> deadline) {
    const size_t whole = kLenBytes + size_t(decode_length(buf_.get() + begin_));
    if (whole <= FrameBudget::kUnbudgetedFrame) return Unit{};
    // The buffer kept from the frames before holds room enough: the frame reads into it.
    if (kept_ >= whole) {
        held_ = std::exchange(kept_, 0);
        return Unit{};
    }
    // A reader waits holding nothing.
    let_go();
    const auto watch = [&](int wake, std::optional<Deadline> until) { return r.wait_gone(wake, missing(), until); };
    switch (budget_->acquire(whole, watch, deadline)) {
        case FrameBudget::Outcome::Taken:
            held_ = whole;
            // Its time for the pace starts now, not while it waited.
            if (started_) started_ = Clock::now();
            return Unit{};
        case FrameBudget::Outcome::Gone:
            return err(IoError::make(
                IoKind::UnexpectedEof,
                fmt::format("gave up waiting for room to read a frame of {} bytes: the peer hung up", whole)));
        case FrameBudget::Outcome::TimedOut:
            return err(IoError::make(IoKind::TimedOut,
                                     fmt::format("no room to read a frame of {} bytes came by the deadline", whole)));
        case FrameBudget::Outcome::TooLarge:
            break;
    }
    return err(IoError::make(IoKind::Other, fmt::format("a frame of {} bytes can never fit the budget", whole)));
}

Result<Envelope, IoError> FrameReader::read(Reader& r, std::optional<Deadline> deadline) {
    const size_t small = std::max(kSmallBuffer, 2 * read_ahead_);
    for (;;) {
        auto f = next();
        if (!f.ok()) return err(std::move(f).error());
        if (*f) return std::move(**f);
        if (pace_ && !started_ && buffered() > 0) started_ = Clock::now();
        if (budget_ && held_ == 0 && buffered() >= kLenBytes) ORVO_TRY(take_room(r, deadline));
        // Without read-ahead nothing beyond this frame is taken from the stream, and the body
        // comes in steps so its buffer grows only with the bytes that arrived.
        size_t step = std::min(missing(), kBodyStep);
        make_room(step);
        if (read_ahead_ > 0 && cap_ < read_ahead_) reallocate(read_ahead_);
        // A read takes what room the buffer has, up to the end of the frame and the read-ahead,
        // rather than moving or growing the buffer for more.
        step = std::max(step, std::min(missing() + read_ahead_, cap_ - end_));

        // The earliest of the caller's deadline, the pace's and, between frames with a long
        // buffer kept, the time it is kept idle.
        enum class Bound { Caller, Pace, Idle } bound = Bound::Caller;
        std::optional<Deadline> until = deadline;
        if (auto d = due(); d && (!until || *d < *until)) {
            until = d;
            bound = Bound::Pace;
        }
        if (buffered() == 0 && (kept_ > 0 || cap_ > small)) {
            // Between frames with a long buffer kept: it goes when another reader waits for
            // room, or when the stream stays idle.
            const auto idle = Clock::now() + kKeepIdle;
            const bool idle_first = !until || idle < *until;
            const auto ready = r.wait_ready(budget_ ? budget_->reclaim_fd() : -1, idle_first ? idle : until);
            if (ready == Reader::Ready::Woken || (ready == Reader::Ready::TimedOut && idle_first)) {
                let_go();
                continue;
            }
            if (ready == Reader::Ready::TimedOut)
                return err(IoError::make(IoKind::TimedOut, "read timed out"));
            if (idle_first) {
                until = idle;
                bound = Bound::Idle;
            }
        }
        auto n = r.read_some(std::span<uint8_t>(buf_.get() + end_, step), until);
        if (!n.ok()) {
            const auto kind = n.error().kind;
            if (kind == IoKind::Interrupted) continue;
            if (kind == IoKind::TimedOut && bound == Bound::Idle) {
                let_go();
                continue;
            }
            if (kind == IoKind::TimedOut && bound == Bound::Pace) {
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *started_);
                const std::string whole =
                    buffered() >= kLenBytes ? std::to_string(kLenBytes + size_t(decode_length(buf_.get() + begin_)))
                                            : std::string("?");
                return err(IoError::make(
                    IoKind::TimedOut,
                    fmt::format("frame arriving too slowly: {} of {} bytes in {} ms, below {} bytes per second after {} ms",
                                buffered(), whole, took.count(), pace_->least_rate, pace_->grace.count())));
            }
            return err(std::move(n).error());
        }
        if (*n == 0) return err(IoError::make(IoKind::UnexpectedEof, "failed to fill whole buffer"));
        end_ += *n;
    }
}

}  // namespace codec
