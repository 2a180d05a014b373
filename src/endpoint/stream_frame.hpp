// Length-prefixed frames over one byte stream (a QUIC stream half), the framing both the
// pairing ceremony and the broker-to-broker seed-proof exchange write, and the reader of the
// bodies they carry. Peers of either protocol rely on these bytes: a change here changes both.
//
// Frame: a 4-byte big-endian body length L, then L bytes of body; a reader takes 1 ≤ L ≤ its
// limit and refuses any other L before it reads a byte of the body. Inside a body, integers
// are big-endian of fixed size, and a field is a 4-byte big-endian length n, then n bytes.
//
// Only the frame reader and writer wait (on the stream half, which must outlive them; an
// abandoned one leaves the stream mid-frame). Everything else is plain computation on bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/result.hpp"

namespace stream_frame {

// Why a frame could not be read or written. The protocols above map it to their own errors.
struct FrameError {
    enum class Kind {
        ReadLength,   // the length could not be read: `text` is the stream's fault
        ReadBody,     // the body could not be read: `text`
        Length,       // the length read (`length`) is 0 or above the limit; the body is left unread
        WriteLength,  // the length could not be written: `text`
        WriteBody,    // the body could not be written: `text`
    };
    Kind kind = Kind::Length;
    std::string text;
    uint64_t length = 0;

    static FrameError stream(Kind k, std::string t) { return {k, std::move(t), 0}; }
    bool operator==(const FrameError&) const = default;
};

// L from the four length bytes. Errors: Length when `four` is not 4 bytes long, or L is 0 or
// above `max_len`.
Result<uint32_t, FrameError> frame_length(std::string_view four, size_t max_len);
// The length prefix of a body: its size's low 32 bits, big-endian.
std::string length_prefix(size_t body_len);

// Reads one frame's body. `Recv` has `read_exact(n) -> awaitable<Result<std::string, E>>`
// where E has `to_string()`. Errors: ReadLength, Length (the body is then left unread),
// ReadBody.
template <class Recv>
asio::awaitable<Result<std::string, FrameError>> read_frame(Recv& rx, size_t max_len) {
    // Each result is named before it is tested: g++ 12 miscompiles a co_await inside a
    // condition.
    auto len = co_await rx.read_exact(4);
    if (!len.ok()) co_return err(FrameError::stream(FrameError::Kind::ReadLength, len.error().to_string()));
    auto l = frame_length(len.value(), max_len);
    if (!l.ok()) co_return err(std::move(l).error());
    auto body = co_await rx.read_exact(l.value());
    if (!body.ok()) co_return err(FrameError::stream(FrameError::Kind::ReadBody, body.error().to_string()));
    co_return std::move(body).value();
}

// Writes the length, then the body: two writes, no flush, no finish. `Send` has
// `write_all(std::string) -> awaitable<Status<E>>` where E has `to_string()`. Errors:
// WriteLength, WriteBody.
template <class Send>
asio::awaitable<Status<FrameError>> write_frame(Send& tx, std::string body) {
    auto a = co_await tx.write_all(length_prefix(body.size()));
    if (!a.ok()) co_return err(FrameError::stream(FrameError::Kind::WriteLength, a.error().to_string()));
    auto b = co_await tx.write_all(std::move(body));
    if (!b.ok()) co_return err(FrameError::stream(FrameError::Kind::WriteBody, b.error().to_string()));
    co_return Unit{};
}

// ---- bodies ----

// Why a read inside a body failed.
enum class BodyFault : uint8_t {
    Truncated,     // fewer bytes remain than the read needs
    FieldTooLong,  // a field's length is above the limit the read was given
};

// Appends the 4-byte big-endian length of `bytes` (its low 32 bits), then the bytes. No limit
// is tested here: the reader at the other end refuses what is too long.
void put_field(std::string& out, std::string_view bytes);

// Appends the bytes of a fixed-size field as they are, with no length before them.
template <size_t N>
void put_array(std::string& out, const std::array<uint8_t, N>& a) {
    out.append(reinterpret_cast<const char*>(a.data()), a.size());
}

// A reader over one body. A read moves the position only when it succeeds. A count read from
// the peer is for the caller to trust no further than a loop bound: nothing here reserves
// room from it.
class BodyReader {
public:
    explicit BodyReader(std::string_view body, size_t pos = 0) : body_(body), pos_(pos) {}

    // The next n bytes. Error: Truncated (also when the position is past the end).
    Result<std::string_view, BodyFault> take(size_t n);
    // Big-endian integers of 1, 4 and 8 bytes. Error: Truncated.
    Result<uint8_t, BodyFault> u8();
    Result<uint32_t, BodyFault> u32();
    Result<uint64_t, BodyFault> u64();
    // N raw bytes. Error: Truncated.
    template <size_t N>
    Result<std::array<uint8_t, N>, BodyFault> array() {
        auto b = take(N);
        if (!b.ok()) return err(b.error());
        std::array<uint8_t, N> a{};
        std::memcpy(a.data(), b.value().data(), N);
        return a;
    }
    // A field: its length, then that many bytes. Errors: Truncated (of the length or of the
    // bytes), FieldTooLong when the length is above `max_len`.
    Result<std::string_view, BodyFault> field(size_t max_len = SIZE_MAX);

    size_t remaining() const { return pos_ < body_.size() ? body_.size() - pos_ : 0; }
    size_t position() const { return pos_; }

private:
    std::string_view body_;
    size_t pos_;
};

}  // namespace stream_frame
