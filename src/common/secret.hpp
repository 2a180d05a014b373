// Overwriting buffers that held secrets (a pairing code, a body holding a seed), shared by the
// broker, which drops a code it forwarded, and the pairing ceremony.
#pragma once

#include <string>

namespace secret {

// Overwrites a buffer that may have held secrets, up to its capacity, and leaves it empty.
// Also for a string moved from.
void wipe(std::string& bytes);

}  // namespace secret
