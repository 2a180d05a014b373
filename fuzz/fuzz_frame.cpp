// Frames from a brain: a run of frames, each envelope then read as every request record.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "wire/msg.hpp"

namespace {

template <class... T>
void read_all(const msg::Json& payload) {
    ((void)msg::read<T>(payload), ...);
}

// The direct paths must agree with the general JSON engine: the input read as one frame body
// gives the same envelope either way, and that envelope encodes to the general writer's bytes.
void check_direct_paths(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto direct = codec::decode_plain_body(body);
    if (!direct) return;
    auto general = frame::Envelope::from_text(body);
    if (!general.ok() || !(*general == *direct) || general->payload.dump() != direct->payload.dump())
        __builtin_trap();
    auto encoded = codec::encode_frame(*direct);
    if (!encoded.ok() || *encoded != codec::frame_of_body(general->to_text())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_direct_paths(data, size);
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
