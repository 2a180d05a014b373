/*
 * Builds the oversize error shared by FrameBuilder::finish and FrameReader::next.
 */
#include "wire/frame_length.hpp"

#include <fmt/format.h>

namespace codec {

frame::IoError too_large(uint64_t n) {
    return frame::IoError::make(frame::IoKind::InvalidData, fmt::format("frame too large: {} bytes", n));
}

}  // namespace codec
