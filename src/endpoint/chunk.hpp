// A slice of a written string that a stream holds until the peer acknowledges it (`Chunk`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quic {

// A slice of a written string, held until the peer acknowledges it (the string is shared by
// its slices, so a write is never copied).
struct Chunk {
    std::shared_ptr<const std::string> buf;
    size_t start = 0, len = 0;
    uint64_t off = 0;  // stream offset of (*buf)[start]
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(buf->data()) + start; }
};

}  // namespace quic
