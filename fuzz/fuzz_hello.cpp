// The first frame of a connection: the hello handshake on both roles.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "wire/transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (auto role : {frame::Role::Brain, frame::Role::Broker}) {
        fuzzsupport::MemReader r(data, size);
        (void)transport::recv_hello(r, role);
    }
    return 0;
}
