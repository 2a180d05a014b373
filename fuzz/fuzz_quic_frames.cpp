// The frames of a decrypted QUIC packet, as the endpoint walks them for a peer's STOP_SENDING:
// whatever a peer puts in a packet, the walk ends inside it.
#include <cstddef>
#include <cstdint>

#include "endpoint/frame_scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t found = 0;
    quic::scan_stop_sending(
        data, size, [](void* ctx, const quic::StopSendingFrame&) { ++*static_cast<size_t*>(ctx); }, &found);
    return 0;
}
