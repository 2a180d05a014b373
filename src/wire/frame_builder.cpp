/*
 * Completes a built frame by writing its checked length into the reserved prefix.
 */
#include "wire/frame_builder.hpp"

#include <cstring>
#include <utility>

namespace codec {

Result<std::string, frame::IoError> FrameBuilder::finish() {
    const size_t n = out_.size() - kLenBytes;
    // Checked before the cast below, which could otherwise truncate n.
    if (n > MAX_FRAME_LEN) return err(too_large(n));
    const auto len = length_bytes(static_cast<uint32_t>(n));
    std::memcpy(out_.data(), len.data(), kLenBytes);
    return std::move(out_);
}

}  // namespace codec
