// Frames from a brain: a run of frames, each envelope then read as every request record.
#include <cstddef>
#include <cstdint>

#include "daemon/msg.hpp"
#include "fuzz_support.hpp"

namespace {

template <class... T>
void read_all(const msg::Json& payload) {
    ((void)msg::read<T>(payload), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::MemReader r(data, size);
    for (int i = 0; i < 16 && !r.done(); ++i) {
        auto env = codec::read_frame(r);
        if (!env.ok()) break;
        read_all<msg::SpawnReq, msg::InputReq, msg::KillReq, msg::ResizeReq, msg::SubscribeReq,
                 msg::UnsubscribeReq, msg::EndpointInputReq, msg::NetDialReq, msg::NetStreamOpenReq,
                 msg::NetStreamSendReq, msg::NetStreamSubscribeReq, msg::NetPresenceSubscribeReq, msg::PairJoinReq>(env->payload);
    }
    return 0;
}
