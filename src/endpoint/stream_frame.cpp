/*
 * Checks and builds frame length prefixes, and decodes bodies through a cursor. The integer reads
 * and `field` all go through `take`, which tests the bounds and moves the position forward. Views
 * returned by `take` and `field` point into the body, so its bytes must outlive them.
 */
#include "endpoint/stream_frame.hpp"

#include "common/bigendian.hpp"
#include "endpoint/endpoint.hpp"

namespace stream_frame {

Result<uint32_t, FrameError> frame_length(std::string_view four, size_t max_len) {
    const uint64_t l = bigendian::read(four.substr(0, 4));
    if (four.size() != 4 || l == 0 || l > max_len) return err(FrameError{FrameError::Kind::Length, {}, l});
    return static_cast<uint32_t>(l);
}

std::string length_prefix(size_t body_len) {
    std::string b;
    bigendian::put_u32(b, body_len);
    return b;
}

void put_field(std::string& out, std::string_view bytes) {
    bigendian::put_u32(out, bytes.size());
    out.append(bytes);
}

Result<std::string_view, BodyFault> BodyReader::take(size_t n) {
    // Compared by subtraction, as `pos_ + n` could wrap for a huge n; the first test keeps the
    // subtraction from wrapping too. With 10 bytes and `pos_` 8, n = 3 exceeds the 2 left.
    if (pos_ > body_.size() || n > body_.size() - pos_) return err(BodyFault::Truncated);
    std::string_view out = body_.substr(pos_, n);
    pos_ += n;
    return out;
}

Result<uint8_t, BodyFault> BodyReader::u8() {
    auto b = take(1);
    if (!b.ok()) return err(b.error());
    return static_cast<uint8_t>(b.value()[0]);
}

Result<uint32_t, BodyFault> BodyReader::u32() {
    auto b = take(4);
    if (!b.ok()) return err(b.error());
    return static_cast<uint32_t>(bigendian::read(b.value()));
}

Result<uint64_t, BodyFault> BodyReader::u64() {
    auto b = take(8);
    if (!b.ok()) return err(b.error());
    return bigendian::read(b.value());
}

Result<std::string_view, BodyFault> BodyReader::field(size_t max_len) {
    // `u32` moves past the length before the later checks can fail, so they return here to keep a
    // failed read from moving the position.
    const size_t start = pos_;
    auto n = u32();
    if (!n.ok()) return err(n.error());
    if (n.value() > max_len) {
        pos_ = start;
        return err(BodyFault::FieldTooLong);
    }
    auto b = take(n.value());
    if (!b.ok()) pos_ = start;
    return b;
}

// Both protocols frame QUIC stream halves: keep the templates compiling against them.
template asio::awaitable<Result<std::string, FrameError>> read_frame(endpoint::RecvStream&, size_t);
template asio::awaitable<Status<FrameError>> write_frame(endpoint::SendStream&, std::string);

}  // namespace stream_frame
