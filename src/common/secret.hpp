// Overwriting buffers that held secrets (a pairing code, a body holding a seed), shared by the
// broker, which drops a code it forwarded, and the pairing ceremony; and the fixed-size secret
// (a subnet seed, a mesh key) that wipes itself when it goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace secret {

// Overwrites n bytes at p in a way the compiler does not drop as a dead store.
void zero(void* p, size_t n);
// Whether n bytes at a and at b are equal, in time that does not depend on where they differ.
bool equal(const void* a, const void* b, size_t n);

// N secret bytes (a subnet's seed, a mesh key) held by value: wiped when the value goes, and
// compared, when compared, in constant time. Copies are separate secrets, each wiped alike.
template <size_t N>
struct SecretArray {
    std::array<uint8_t, N> bytes{};

    SecretArray() = default;
    SecretArray(const SecretArray&) = default;
    SecretArray& operator=(const SecretArray&) = default;
    ~SecretArray() { zero(bytes.data(), bytes.size()); }

    bool operator==(const SecretArray& o) const { return equal(bytes.data(), o.bytes.data(), N); }
};

// Overwrites a buffer that may have held secrets, up to its capacity, and leaves it empty.
// Also for a string moved from.
void wipe(std::string& bytes);

// Overwrites the stack below the caller's frame (the bytes its finished calls used), for a
// thread that has just handled a secret: a call into a lazily bound library routine enters
// the dynamic linker, which saves the caller's vector registers there, and with them whatever
// part of a code they held. Call it from the frame that called the code's users.
void scrub_stack();

}  // namespace secret
