// The allocator the QUIC library is given for its connections: it decrypts every received
// packet into buffers of its own, so a stream that carried a secret (a subnet's seed in a
// pairing ceremony) leaves plaintext in them. Every block it frees is overwritten first.
#pragma once

struct ngtcp2_mem;

namespace quic {

// Process-wide and stateless; safe on any thread.
const ngtcp2_mem* wiping_mem();

}  // namespace quic
