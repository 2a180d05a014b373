// A stream's frames cut out of its bytes as they arrive (`FrameReader`), for readers that wait
// with a deadline and try again, with the pace a frame under way is held to (`Pace`) and the
// room it takes in a shared FrameBudget (frame_budget.hpp). read_frame reads one frame with a
// reader of its own that reads nothing beyond it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "wire/deadline.hpp"
#include "wire/frame.hpp"
#include "wire/frame_budget.hpp"
#include "wire/reader.hpp"

namespace codec {

using frame::Envelope;

// How fast the bytes of a frame must come once it is under way: by `grace` after its start it
// must have arrived at `least_rate` bytes per second, counted from its start. So its next byte
// is due by start + grace + (bytes held + 1) / least_rate. A frame starts when its first byte
// is held and its room (if it needs any) is taken: the time a frame waits for room, and the
// time its caller handles the frame before, do not count.
struct Pace {
    std::chrono::milliseconds grace{10000};
    size_t least_rate = 32 * 1024;
};

// A stream's frames cut out of the bytes as they arrive, for readers that wait with a deadline
// and try again: a read that times out, or fails otherwise, keeps every byte received so far,
// and the next read goes on where it stopped. Same limits and errors as read_frame: an
// announced length above MAX_FRAME_LEN is refused as soon as its 4 bytes are in, a body that
// is no envelope as soon as it is whole. Such a refusal is final: the framing is lost, and
// every later call gives the same error (see `broken`). Errors of the stream itself are not.
//
// Memory: the buffer holds the bytes received and one read's room, never the announced length
// ahead of the bytes, and its spare room is never filled before a read overwrites it. A
// buffer a long frame grew is kept for the frames after it while they keep coming, and let
// go once the stream is idle (no byte for kKeepIdle between frames). With a budget, a kept
// buffer holds the room of the frame that grew it, and is let go as soon as another reader
// waits for room (at once between frames, at the next frame otherwise), or when the next
// long frame needs more room than it holds.
// One thread uses a reader at a time.
class FrameReader {
public:
    // A kept buffer is let go after this long without a byte between frames.
    static constexpr std::chrono::milliseconds kKeepIdle{100};

    // `read_ahead`: most bytes one read of `read` asks for beyond what the current frame still
    // lacks (buffered for the frames after it). 0 reads nothing beyond the frame.
    explicit FrameReader(size_t read_ahead = 64 * 1024) : read_ahead_(read_ahead) {}
    FrameReader(FrameReader&& o) noexcept;
    FrameReader& operator=(FrameReader&& o) noexcept;
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;
    ~FrameReader();

    // From now on `read` takes room in `budget` for each frame longer than
    // FrameBudget::kUnbudgetedFrame before it reads the frame's body beyond the bytes held:
    // while there is none it reads nothing from its stream, and the bytes wait there. The room
    // of a frame is held until the next frame is asked for (so also while the caller handles
    // the frame), or until the reader is gone. While it waits, a peer that hangs up is noticed
    // at once (Reader::wait_gone): `read` then fails with UnexpectedEof "gave up waiting for
    // room to read a frame of {} bytes: the peer hung up", and past the deadline with
    // TimedOut. The budget must outlive the reader.
    void use_budget(FrameBudget& budget);
    // From now on every frame under way is held to `pace`: a read finding its next byte not
    // there by the time it is due fails with TimedOut "frame arriving too slowly: {} of {}
    // bytes in {} ms, below {} bytes per second after {} ms" (the bytes kept).
    void use_pace(Pace pace) { pace_ = pace; }
    // When the next byte of the frame under way is due by the pace; none between frames,
    // while it waits for room and without a pace.
    std::optional<Deadline> due() const;

    // Adds bytes received by other means (they take no room).
    void feed(std::span<const uint8_t> bytes);
    void feed(std::string_view bytes);

    // The next whole frame among the bytes held; none while it is still incomplete. Errors:
    // InvalidData for an announced length above MAX_FRAME_LEN or a body that is no envelope,
    // final (every later call gives it again).
    Result<std::optional<Envelope>, IoError> next();

    // The next frame, reading from `r` as long as it is incomplete. Errors: the stream's
    // unchanged (TimedOut past the deadline; end of stream, between frames as inside one,
    // UnexpectedEof "failed to fill whole buffer"), the bytes received kept; the pace's and
    // the budget's (above); and next()'s.
    Result<Envelope, IoError> read(Reader& r, std::optional<Deadline> deadline = std::nullopt);

    // Bytes received and not yet handed out as a frame (0 between frames).
    size_t buffered() const { return end_ - begin_; }
    // Room of the budget this reader holds now: for the frame under way, the one handed out
    // last, and a kept buffer.
    size_t room_held() const { return held_ + spent_held_ + kept_; }
    // Whether a frame was refused: nothing more can be framed from this stream.
    bool broken() const { return error_.has_value(); }
    // Overwrites every byte of the buffer but those held (the frames handed out, what moving
    // bytes within it left behind), for a frame that carried a secret. The held bytes stay.
    void wipe_spent();
    // The whole buffer, held bytes and spare room alike, for tests that look for leftovers.
    std::span<const uint8_t> storage() const { return {buf_.get(), cap_}; }

private:
    // Bytes the current frame still lacks (at least 1).
    size_t missing() const;
    // Room for `n` more bytes after end_.
    void make_room(size_t n);
    // A buffer of `cap` bytes holding the bytes held, at its start.
    void reallocate(size_t cap);
    // Makes `e` final (see `broken`) and returns it.
    Result<std::optional<Envelope>, IoError> refuse(IoError e);
    // Gives back the room of the frame handed out last, keeping its buffer when it is long
    // and nobody waits for room.
    void settle_spent();
    // Lets go of a kept buffer and its room.
    void let_go();
    void give_back(size_t& room);
    // Takes room for the frame whose length is held, when it needs some. Error: the budget's.
    Status<IoError> take_room(Reader& r, std::optional<Deadline> deadline);

    size_t read_ahead_;
    FrameBudget* budget_ = nullptr;
    std::optional<Pace> pace_;
    std::optional<Deadline> started_;  // when the frame under way started, by the pace
    size_t held_ = 0;        // room held for the frame under way
    size_t spent_held_ = 0;  // room held for the frame handed out last
    size_t kept_ = 0;        // room held for a kept buffer
    bool spent_ = false;     // a frame was handed out since the last settle_spent
    std::unique_ptr<uint8_t[]> buf_;  // buf_[begin_, end_) is held; the rest is room
    size_t cap_ = 0;
    size_t begin_ = 0, end_ = 0;
    std::optional<IoError> error_;
};

}  // namespace codec
