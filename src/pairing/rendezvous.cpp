/*
 * Hashes a subnet name and a time step into one 32-byte value, and repeats that for the
 * neighbouring steps.
 */
#include "pairing/rendezvous.hpp"

#include "common/bigendian.hpp"

#include <string>

#include <sodium.h>

#include "pairing/transcript.hpp"

namespace rendezvous {

Value rendezvous_value(std::string_view subnet, uint64_t step) {
    std::string in(transcript::kRendezvousLabel);
    bigendian::put_u32(in, subnet.size());  // the length modulo 2^32
    in.append(subnet);
    bigendian::put_u64(in, step);
    Value out{};
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(in.data()), in.size());
    return out;
}

std::array<Value, 3> rendezvous_window(std::string_view subnet, uint64_t step) {
    // Unsigned 0 - 1 would wrap to the largest step, so step 0 gives the values of 0, 0 and 1.
    const uint64_t prev = step == 0 ? 0 : step - 1;
    return {rendezvous_value(subnet, prev), rendezvous_value(subnet, step), rendezvous_value(subnet, step + 1)};
}

}  // namespace rendezvous
