// Frames on a byte stream: a 4-byte big-endian body length, then the compact JSON text of one
// `Envelope`. Bodies of up to MAX_FRAME_LEN bytes (inclusive) are written and accepted.
//
// The codec keeps no state and takes no locks. A stream is read by one thread; a stream that
// several threads write to needs a lock of its own around each whole `write_frame`, because a
// frame may go out in several writes before its flush.
//
// Frames are written on a direct path where the JSON is plain (integers, booleans, null,
// printable ASCII strings without escapes): the bytes are exactly those the general JSON
// writer gives. They are read on a direct path for the JSON that brains send (white space,
// escapes and UTF-8 included) that takes a text only as the general reader would; a body the
// direct reader does not take whole goes to the general reader, which decides what it means
// and words any refusal. Only the cost differs.
//
// Streams are the two small interfaces below, so the same functions serve local sockets,
// their halves and in-memory buffers in tests. Every operation may take a deadline: a stream
// that supports deadlines fails with IoKind::TimedOut once it passes; a stream that does not
// ignores it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/frame.hpp"

namespace codec {

using frame::Envelope;
using frame::IoError;
using frame::IoKind;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Largest body length written or accepted, inclusive; the 4 length bytes are not counted.
inline constexpr uint32_t MAX_FRAME_LEN = 16'777'216;

// A blocking byte source.
class Reader {
public:
    virtual ~Reader() = default;
    // Reads at least one byte into `buf` (non-empty), or 0 at end of stream. Retries
    // interruptions itself. Errors: TimedOut when a deadline passed with nothing arrived; the
    // system's read error otherwise (ConnectionReset, for one).
    virtual Result<size_t, IoError> read_some(std::span<uint8_t> buf, std::optional<Deadline> deadline) = 0;
    // Waits, without reading, until the descriptor `wake` is readable, `until` passes, or the
    // peer is gone for good: it hung up, and what it left unread in the stream is less than
    // `want` bytes (the frame under way can never be whole). True: the peer is gone. A stream
    // that cannot tell waits for `wake` or `until` alone.
    virtual bool wait_gone(int wake, size_t want, std::optional<Deadline> until);
    // Waits, without reading, until the stream has bytes to read (or its end), the descriptor
    // `wake` is readable, or `until` passes. A stream that cannot wait so says Readable at once.
    enum class Ready { Readable, Woken, TimedOut };
    virtual Ready wait_ready(int wake, std::optional<Deadline> until);
};

// A blocking byte sink.
class Writer {
public:
    virtual ~Writer() = default;
    // Writes at least one byte of `buf` (non-empty) and says how many, 0 when the sink takes
    // nothing. Retries interruptions itself. Errors: TimedOut when a deadline passed with
    // nothing written; the system's write error otherwise (BrokenPipe, for one).
    virtual Result<size_t, IoError> write_some(std::span<const uint8_t> buf, std::optional<Deadline> deadline) = 0;
    // Writes at least one byte of the pieces in order (not all empty), as if they were one
    // buffer, and says how many. The default writes from the first non-empty piece only; a
    // socket gathers them into one system call. Errors: as write_some.
    virtual Result<size_t, IoError> write_some_vectored(std::span<const std::string_view> pieces,
                                                        std::optional<Deadline> deadline);
    // Writes what the sink takes of the pieces right now, without waiting for room, and says
    // how many bytes: 0 when it has none. For a writer that must not be held up by a peer
    // that reads slowly and hands the rest to someone who may wait. Errors: the sink's write
    // error (never TimedOut: it does not wait).
    Result<size_t, IoError> write_now(std::span<const std::string_view> pieces);
    // Hands on what the sink buffers. Errors: the sink's write error.
    virtual Status<IoError> flush() = 0;
    // Called by write_frame when a frame could not be written whole: the peer may hold part of
    // a frame, so nothing written after it could be framed correctly. A sink that can tell
    // refuses every later write at once (see `desync_error`); the default ignores it.
    virtual void mark_desynchronised() {}
    // Ends the underlying connection in both directions, so a thread blocked reading it
    // sees end of stream; streams without such a notion do nothing.
    virtual void shutdown() {}
    // Whether an earlier frame write failed part-way (see above).
    virtual bool desynchronised() const { return false; }
};

// The error of a write refused because an earlier frame write failed part-way.
// Kind BrokenPipe, message "stream unusable: an earlier frame write failed part-way".
IoError desync_error();

// Fills `buf` whole. Errors: UnexpectedEof "failed to fill whole buffer" when the stream ends
// first; the reader's own (TimedOut past the deadline).
Status<IoError> read_exact(Reader& r, std::span<uint8_t> buf, std::optional<Deadline> deadline = std::nullopt);

// Writes `buf` whole. Errors: WriteZero "failed to write whole buffer" when the sink takes
// nothing; the writer's own (TimedOut past the deadline).
Status<IoError> write_all(Writer& w, std::span<const uint8_t> buf, std::optional<Deadline> deadline = std::nullopt);

// Writes every byte of `pieces`, in order, as write_all would their concatenation, gathering
// them into as few writes as the sink takes. With `each_within`, every piece must be written
// whole within that time from the moment the piece before it was (or the start): the sink's
// TimedOut otherwise. `whole`, when given, is set to the number of leading pieces written
// whole, also when the write fails part-way.
Status<IoError> write_all_vectored(Writer& w, std::span<const std::string_view> pieces,
                                   std::optional<Clock::duration> each_within = std::nullopt,
                                   size_t* whole = nullptr);

// Reads exactly one frame and nothing beyond it.
// Errors: the stream's own errors unchanged (end of stream anywhere, including before the
// first byte: UnexpectedEof "failed to fill whole buffer"; TimedOut past the deadline);
// InvalidData "frame too large: {} bytes" for an announced length above MAX_FRAME_LEN (the
// body is left unread); InvalidData with the JSON reader's text for a body that is not one
// envelope. After any error the stream's framing is lost: stop reading frames from it.
// Memory: the body's buffer grows with the bytes received (64 KiB at a time), never ahead of
// them to the announced length.
Result<Envelope, IoError> read_frame(Reader& r, std::optional<Deadline> deadline = std::nullopt);
// read_frame bounded by `timeout` from now; its errors.
Result<Envelope, IoError> read_frame_for(Reader& r, std::chrono::milliseconds timeout);

// Room for the bytes of frames still being read, shared by the frame readers of many streams
// (a broker's connections), so what peers have begun to send cannot claim memory without
// bound. A frame longer than kUnbudgetedFrame (length bytes included) is read only once room
// for the whole of it is held; shorter frames take none, so they never wait for room.
//
// Waiters are served in the order they came, with one exception: a waiter whose room is free
// goes ahead of earlier ones that do not fit yet, as long as each of them has not already been
// passed by frames of its own size in all. So a long frame never holds back a shorter one
// that fits, and a run of shorter frames passes a long one by at most its own size: after
// that the long one is next, and it gets its room as soon as the frames in progress are done.
//
// Why this cannot deadlock: a reader waits for room only while it holds none (the room of the
// frame before, and of a buffer it kept, is given back first), and a reader that holds room
// needs nothing more from the budget to finish its frame. The budget always holds at least one
// frame of the largest size. Any thread.
class FrameBudget {
public:
    // Frames up to this many bytes, length bytes included, take no room.
    static constexpr size_t kUnbudgetedFrame = 64 * 1024;
    // The least room a budget has: one frame of the largest size, length bytes included.
    static constexpr size_t kLeast = size_t(MAX_FRAME_LEN) + 4;

    // How a waiter waits between looks at the budget: blocks until the descriptor `wake` is
    // readable (the budget signals it when there may be room) or `until` passes, and answers
    // true when the waiter is gone and waits no more. `wake` is -1 when no descriptor could be
    // made: then it is called again every kRecheck. Called with no lock of the budget held.
    using Watch = std::function<bool(int wake, std::optional<Deadline> until)>;
    static constexpr std::chrono::milliseconds kRecheck{50};

    enum class Outcome { Taken, Gone, TimedOut, TooLarge };

    // `limit` below kLeast is raised to kLeast.
    explicit FrameBudget(size_t limit);
    ~FrameBudget();
    FrameBudget(const FrameBudget&) = delete;
    FrameBudget& operator=(const FrameBudget&) = delete;

    // Takes room for `n` bytes, waiting while it is not free to this waiter (see above).
    // Without a watch it waits until it gets room, or the deadline. Gone: the watch said so;
    // TimedOut: the deadline passed; TooLarge: `n` is above the limit. Nothing is taken then.
    Outcome acquire(size_t n, const Watch& watch = {}, std::optional<Deadline> deadline = std::nullopt);
    // Takes room for `n` bytes only when that needs no wait (nobody waits and it is free).
    bool try_acquire(size_t n);
    // Gives back room taken by acquire.
    void release(size_t n);

    size_t limit() const { return limit_; }
    // Room taken now, and the most ever taken at once.
    size_t in_use() const;
    size_t peak() const;
    // Readers waiting for room; read without the lock, for a reader that keeps room it could
    // give back.
    size_t waiting() const { return waiting_.load(std::memory_order_acquire); }
    // A descriptor that is readable while readers wait for room, for a reader that keeps room
    // it could give back and waits for its stream meanwhile; -1 when the system gave none.
    int reclaim_fd() const { return reclaim_; }

private:
    struct Waiter {
        size_t n;
        size_t allowance;  // bytes that may still pass it
        int wake;
        bool granted = false;
    };
    // Grants room to every waiter that may have it now, in order. With mu_ held.
    void grant_locked();
    void withdraw_locked(Waiter& w);

    const size_t limit_;
    mutable std::mutex mu_;
    size_t used_ = 0;
    size_t peak_ = 0;
    std::vector<Waiter*> queue_;  // first come first
    std::atomic<size_t> waiting_{0};
    const int reclaim_;
    bool reclaim_set_ = false;
};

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

// The whole frame of `env` as it goes on the wire: the 4 length bytes, then the body.
// Errors: as write_frame's before it writes (InvalidData "frame too large: {} bytes").
Result<std::string, IoError> encode_frame(const Envelope& env);
// The frame of any body text, checked for nothing (tests send frames no writer would).
std::string frame_of_body(std::string_view body);

// The frames of the broker's most frequent events, built without a JSON value in between;
// byte for byte what encode_frame gives for the envelope of the same msg builder.
std::string output_frame(uint64_t session_id, uint64_t seq, std::string_view bytes);
// The same frame written over `out`, whose capacity is reused: for a caller that keeps one
// buffer from frame to frame.
void output_frame_into(std::string& out, uint64_t session_id, uint64_t seq, std::string_view bytes);
// The most bytes the output frame of `n` bytes takes, whatever its ids.
size_t output_frame_room(size_t n);
std::string size_frame(uint64_t session_id, uint16_t rows, uint16_t cols);
std::string viewer_evicted_frame(uint64_t session_id);
std::string applied_frame(uint64_t session_id, uint64_t op_id, bool applied_now);

// The envelope of one frame body: Envelope::from_text's result, taken on the direct path when
// the body is plain JSON. Error: the JSON reader's text, as from_text's.
Result<Envelope, std::string> decode_body(std::string_view body);
// The direct path alone: none when the body is not JSON of an envelope that the direct reader
// takes (see PlainReader), or not as Envelope::from_text would take it (the caller then asks
// the general reader).
std::optional<Envelope> decode_plain_body(std::string_view body);

// Writes exactly one frame (length, then body, then flush).
// Errors: InvalidData "frame too large: {} bytes" for a body above MAX_FRAME_LEN, with nothing
// written; the sink's own errors unchanged (TimedOut past the deadline). A failure after the
// size check marks the sink desynchronised; a desynchronised sink fails at once with
// `desync_error()` and writes nothing.
Status<IoError> write_frame(Writer& w, const Envelope& env, std::optional<Deadline> deadline = std::nullopt);
// write_frame bounded by `timeout` from now; its errors.
Status<IoError> write_frame_for(Writer& w, const Envelope& env, std::chrono::milliseconds timeout);

}  // namespace codec
