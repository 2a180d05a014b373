// A frame built in place (`FrameBuilder`): the caller writes the body into a string whose first
// 4 bytes are kept free, and `finish` fills them in with the body's length once it is whole, so
// the frame is never copied to put them there. The codec's writers build every frame so,
// envelopes and the broker's frequent events alike.
#pragma once

#include <cstddef>
#include <string>

#include "wire/frame.hpp"
#include "wire/frame_length.hpp"

namespace codec {

class FrameBuilder {
public:
    // Room for about `body_hint` body bytes is taken at once.
    explicit FrameBuilder(size_t body_hint = 64) {
        out_.reserve(kLenBytes + body_hint);
        out_.assign(kLenBytes, '\0');
    }
    // The frame so far: append the body to it (its first kLenBytes bytes are the length's).
    std::string& body() { return out_; }
    // The whole frame, the length filled in; the builder is spent. Error: InvalidData "frame
    // too large: {} bytes" for a body above MAX_FRAME_LEN.
    Result<std::string, frame::IoError> finish();

private:
    std::string out_;
};

}  // namespace codec
