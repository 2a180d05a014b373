// The rendezvous value of a subnet and a 30-second time step: what a joining machine and
// every seed holder of the subnet derive alike, so that the joiner can find a holder from
// the subnet name and the time alone. Pure computation, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace rendezvous {

using Value = std::array<uint8_t, 32>;

// SHA-256 of the rendezvous label, the subnet name's byte length (4 bytes big-endian), the
// name's exact bytes and the step (8 bytes big-endian).
Value rendezvous_value(std::string_view subnet, uint64_t step);

// The values of the steps s - 1 (0 when s is 0), s and s + 1, in that order.
std::array<Value, 3> rendezvous_window(std::string_view subnet, uint64_t step);

}  // namespace rendezvous
