#include "common/secret.hpp"

#include <sodium.h>

namespace secret {

void wipe(std::string& bytes) {
    // Through the whole capacity: a short text lives inside the string object itself, where a
    // move out of it leaves all but its first byte behind.
    bytes.resize(bytes.capacity());
    sodium_memzero(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace secret
