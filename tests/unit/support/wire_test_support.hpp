// In-memory streams and time bounds shared by the wire tests.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/env.hpp"
#include "common/text.hpp"
#include "wire/codec.hpp"

namespace wire_test {

// A deadline of `ms` milliseconds, stretched by ORVO_TEST_TIMEOUT_SCALE.
inline std::chrono::milliseconds scaled(int64_t ms) {
    uint64_t scale = 1;
    if (auto s = env::get_raw("ORVO_TEST_TIMEOUT_SCALE")) {
        if (auto v = text::parse_u64(*s); v && *v > 0) scale = *v;
    }
    return std::chrono::milliseconds(ms * static_cast<int64_t>(scale));
}

// Bytes to read, handed out at most `chunk` at a time; remembers how far it got.
class MemReader : public codec::Reader {
public:
    explicit MemReader(std::string data, size_t chunk = SIZE_MAX) : data_(std::move(data)), chunk_(chunk) {}
    Result<size_t, frame::IoError> read_some(std::span<uint8_t> buf, std::optional<codec::Deadline>) override {
        size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
        std::copy(data_.begin() + pos_, data_.begin() + pos_ + n, buf.begin());
        pos_ += n;
        return n;
    }
    size_t pos() const { return pos_; }

private:
    std::string data_;
    size_t chunk_;
    size_t pos_ = 0;
};

// Collects what is written; accepts at most `room` bytes, then fails with BrokenPipe.
// Remembers a desynchronising failure like a socket does.
class MemWriter : public codec::Writer {
public:
    explicit MemWriter(size_t room = SIZE_MAX) : room_(room) {}
    Result<size_t, frame::IoError> write_some(std::span<const uint8_t> buf, std::optional<codec::Deadline>) override {
        if (desync_) return err(codec::desync_error());
        if (out.size() >= room_) return err(frame::IoError::make(frame::IoKind::BrokenPipe, "peer gone"));
        size_t n = std::min(buf.size(), room_ - out.size());
        out.append(reinterpret_cast<const char*>(buf.data()), n);
        return n;
    }
    Status<frame::IoError> flush() override {
        ++flushes;
        return Unit{};
    }
    void mark_desynchronised() override { desync_ = true; }
    bool desynchronised() const override { return desync_; }

    std::string out;
    int flushes = 0;

private:
    size_t room_;
    bool desync_ = false;
};

// A frame on the wire: the 4-byte big-endian length and the body.
inline std::string framed(const std::string& body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return out + body;
}

}  // namespace wire_test
