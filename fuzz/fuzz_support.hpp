// A byte stream over a fuzzer's input, read in small uneven pieces so partial reads are
// exercised too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "wire/codec.hpp"

namespace fuzzsupport {

class MemReader : public codec::Reader {
public:
    MemReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    Result<size_t, frame::IoError> read_some(std::span<uint8_t> buf, std::optional<codec::Deadline>) override {
        size_t n = std::min({buf.size(), size_ - pos_, step_});
        std::copy(data_ + pos_, data_ + pos_ + n, buf.data());
        pos_ += n;
        step_ = step_ % 4093 + 7;
        return n;
    }
    bool done() const { return pos_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    size_t step_ = 1;
};

}  // namespace fuzzsupport
