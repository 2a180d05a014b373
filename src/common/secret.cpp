#include "common/secret.hpp"

#include <sodium.h>

namespace secret {

void zero(void* p, size_t n) { sodium_memzero(p, n); }

bool equal(const void* a, const void* b, size_t n) { return sodium_memcmp(a, b, n) == 0; }

void wipe(std::string& bytes) {
    // Through the whole capacity: a short text lives inside the string object itself, where a
    // move out of it leaves all but its first byte behind.
    bytes.resize(bytes.capacity());
    sodium_memzero(bytes.data(), bytes.size());
    bytes.clear();
}

void scrub_stack() {
    // Well past what the calls that take a code in use (a JSON reader, SPAKE2's password
    // digest, the linker's register save).
    sodium_stackzero(64 * 1024);
}

}  // namespace secret
