/*
 * Wipes a key's bytes on destruction; `sodium_memzero` is not optimised away.
 */
#include "net/mesh/seedproof.hpp"

#include <sodium.h>

namespace seedproof {

MeshKey::~MeshKey() { sodium_memzero(bytes.data(), bytes.size()); }

}  // namespace seedproof
