// Overwriting buffers that held secrets (a pairing code, a body holding a seed), shared by the
// broker, which drops a code it forwarded, and the pairing ceremony.
#pragma once

#include <string>

namespace secret {

// Overwrites a buffer that may have held secrets, up to its capacity, and leaves it empty.
// Also for a string moved from.
void wipe(std::string& bytes);

// Overwrites the stack below the caller's frame (the bytes its finished calls used), for a
// thread that has just handled a secret: a call into a lazily bound library routine enters
// the dynamic linker, which saves the caller's vector registers there, and with them whatever
// part of a code they held. Call it from the frame that called the code's users.
void scrub_stack();

}  // namespace secret
