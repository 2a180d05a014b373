// Base64 many characters at a time, with the vector instructions of the processor it runs on
// when it has them (AVX2), for the bulk of long texts: output chunks and stream data are
// encoded and decoded at several GB/s instead of about two. Exactly the bytes and characters
// of the one-group-at-a-time code in encoding.cpp, which does whatever these leave.
#pragma once

#include <cstddef>

namespace encoding::wide {

// Encodes whole blocks of 24 bytes of `in` (`n` bytes) to 32 characters each at `out`, as
// long as 4 more bytes of `in` can be read past a block (it loads 16 at a time): the bytes
// it encoded, a multiple of 24 (0 without the instructions).
size_t encode_blocks(const unsigned char* in, size_t n, char* out);

// Decodes whole blocks of 32 characters of `in` (`n` of them) to 24 bytes each at `out`,
// stopping before the first block that holds anything but alphabet characters (padding
// included): the characters it decoded, a multiple of 32. It writes 4 bytes of scratch past
// each block's 24, so `out` must have room for 4 bytes more than it decodes. `out` may be
// `in` itself or anywhere behind it: each block is read whole before its bytes are written.
size_t decode_blocks(const char* in, size_t n, unsigned char* out);

// Whether the vector code runs; off, both functions do nothing and the group code does all.
// For tests, which run every case both ways: the previous setting.
bool use_vectors(bool on);

}  // namespace encoding::wide
