// The STOP_SENDING frames read from a decrypted packet: found among every other kind of frame
// (each stepped over by its own layout), and never read past the end of a frame cut short.
#include "endpoint/frame_scan.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace frame_scan_test {

using quic::StopSendingFrame;

std::vector<std::pair<uint64_t, uint64_t>> scan(const std::vector<uint8_t>& payload) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    quic::scan_stop_sending(
        payload.data(), payload.size(),
        [](void* ctx, const StopSendingFrame& f) {
            static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(ctx)->push_back({f.stream_id, f.code});
        },
        &out);
    return out;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// STOP_SENDING for stream 4 with code 66 (0x42), the second with an 8-byte code.
const std::vector<uint8_t> kStop = {0x05, 0x04, 0x40, 0x42};
const std::vector<uint8_t> kStopWide = {0x05, 0x08, 0xc0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};

TEST(FrameScan, FindsStopSendingAmongEveryOtherFrame) {
    struct Case {
        const char* name;
        std::vector<uint8_t> before;  // frames ahead of the two STOP_SENDING frames
    };
    const std::vector<Case> cases = {
        {"alone", {}},
        {"padding, ping, handshake done", {0x00, 0x00, 0x01, 0x1e}},
        {"ack with ranges", {0x02, 0x40, 0x10, 0x05, 0x02, 0x01, 0x00, 0x01, 0x01, 0x02}},
        {"ack with ECN counts", {0x03, 0x10, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03}},
        {"reset stream", {0x04, 0x04, 0x05, 0x41, 0x00}},
        {"crypto", {0x06, 0x00, 0x03, 0x05, 0x05, 0x05}},
        {"new token", {0x07, 0x02, 0x05, 0x05}},
        {"stream with offset and length", {0x0e, 0x04, 0x10, 0x03, 0x05, 0x05, 0x05}},
        {"stream with length", {0x0a, 0x04, 0x02, 0x05, 0x05}},
        {"flow control", {0x10, 0x50, 0x00, 0x11, 0x04, 0x44, 0x00, 0x12, 0x08, 0x13, 0x08, 0x14, 0x01, 0x15, 0x04,
                          0x01, 0x16, 0x01, 0x17, 0x01}},
        {"connection ids", {0x18, 0x01, 0x00, 0x04, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05,
                            0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x19, 0x00}},
        {"path challenge and response", {0x1a, 5, 5, 5, 5, 5, 5, 5, 5, 0x1b, 5, 5, 5, 5, 5, 5, 5, 5}},
        {"datagram with length", {0x31, 0x02, 0x05, 0x05}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = scan(cat({c.before, kStop, kStopWide}));
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(found[0], std::make_pair(uint64_t{4}, uint64_t{66}));
        EXPECT_EQ(found[1], std::make_pair(uint64_t{8}, uint64_t{1} << 40));
    }
}

// A frame whose data runs to the packet's end hides nothing behind it; a frame cut short, or
// of a kind the walk does not know, ends the walk (the library refuses such a packet); a
// STOP_SENDING cut short is not reported.
TEST(FrameScan, StopsAtTheEndOfWhatItCanRead) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        size_t found;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 0},
        {"stream data to the end", cat({{0x08, 0x04}, kStop}), 0},
        {"datagram to the end", cat({{0x30}, kStop}), 0},
        {"crypto longer than the packet", cat({{0x06, 0x00, 0x40, 0x10}, kStop}), 0},
        {"unknown frame type", cat({{0x21}, kStop}), 0},
        {"stop sending without its code", {0x05, 0x04}, 0},
        {"stop sending with its code cut short", {0x05, 0x04, 0x80, 0x00}, 0},
        {"two, the second cut short", cat({kStop, {0x05, 0x04, 0x40}}), 1},
        {"connection close then stop sending", cat({{0x1c, 0x01, 0x00, 0x02, 0x41, 0x42}, kStop}), 1},
        {"application close then stop sending", cat({{0x1d, 0x01, 0x00}, kStop}), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scan(c.payload).size(), c.found);
    }
}

}  // namespace frame_scan_test
