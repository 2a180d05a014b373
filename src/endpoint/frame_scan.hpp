// Reading the STOP_SENDING frames of a decrypted QUIC packet. The QUIC library answers a
// peer's STOP_SENDING itself (with a RESET_STREAM of the same code) but tells the application
// neither that it came nor its code until the whole stream has closed, which may be long after
// a writer has had to fail; so the endpoint reads the code from the packet's frames as the
// library decrypts them. The walk only steps over the other frames (RFC 9000 §19 and the
// DATAGRAM frame of RFC 9221): it judges nothing, and stops at the first frame it cannot read
// whole, which the library then refuses with the packet.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quic {

struct StopSendingFrame {
    uint64_t stream_id = 0;
    uint64_t code = 0;
};

// Calls `found(ctx, frame)` for each STOP_SENDING frame in the packet payload `p` (`n`
// bytes), in order. Endpoint thread or any: it touches nothing but its arguments.
void scan_stop_sending(const uint8_t* p, size_t n, void (*found)(void* ctx, const StopSendingFrame&), void* ctx);

}  // namespace quic
