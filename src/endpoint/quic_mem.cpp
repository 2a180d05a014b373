#include "endpoint/quic_mem.hpp"

#include <malloc.h>
#include <ngtcp2/ngtcp2.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quic {

namespace {

// The whole block, as the allocator made it: the library tells a free nothing of the size.
void wipe_free(void* p) {
    if (!p) return;
    sodium_memzero(p, ::malloc_usable_size(p));
    std::free(p);
}

void* mem_malloc(size_t size, void*) { return std::malloc(size); }
void mem_free(void* p, void*) { wipe_free(p); }
void* mem_calloc(size_t n, size_t size, void*) { return std::calloc(n, size); }
// Never grown in place by realloc: a block it moved would be freed unwiped.
void* mem_realloc(void* p, size_t size, void*) {
    if (!p) return std::malloc(size);
    if (size == 0) {
        wipe_free(p);
        return nullptr;
    }
    void* q = std::malloc(size);
    if (!q) return nullptr;  // `p` stays the caller's, as with realloc
    std::memcpy(q, p, std::min(size, ::malloc_usable_size(p)));
    wipe_free(p);
    return q;
}

const ngtcp2_mem kWiping{nullptr, mem_malloc, mem_free, mem_calloc, mem_realloc};

}  // namespace

const ngtcp2_mem* wiping_mem() { return &kWiping; }

}  // namespace quic
