#include "common/base64_wide.hpp"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVO_WIDE_BASE64 1
#endif

namespace encoding::wide {

namespace {

#ifdef ORVO_WIDE_BASE64

bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

std::atomic<bool> g_on{cpu_has_avx2()};

// 24 bytes in, each lane of 16 holding 12 of them as four groups of three, and each group
// spread over 32 bits as bytes (b1, b0, b2, b1): every 6-bit value then sits at a place a
// multiply moves to a byte of its own.
__attribute__((target("avx2"))) size_t encode_avx2(const unsigned char* in, size_t n, char* out) {
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // From a value 0..63 to its character: the value plus the offset of its range, the range
    // found by a saturating subtraction and one comparison.
    const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                             'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    size_t i = 0;
    for (; i + 28 <= n; i += 24, out += 32) {
        __m256i v = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12)), 1);
        v = _mm256_shuffle_epi8(v, spread);
        // The first and third values of a group, then the second and fourth.
        const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                              _mm256_set1_epi32(0x04000040));
        const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                              _mm256_set1_epi32(0x01000010));
        const __m256i values = _mm256_or_si256(ac, bd);
        __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
        const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
        range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
        const __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), values);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
    }
    return i;
}

// A character is in the alphabet when its low and high nibbles' classes share no bit; its
// value is the character plus an offset chosen by its high nibble ("/" shares "+"'s nibble
// and is told apart by name).
__attribute__((target("avx2"))) size_t decode_avx2(const char* in, size_t n, unsigned char* out) {
    const __m256i lo_class = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                              0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                              0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i hi_class = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i offset = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                            0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i slash = _mm256_set1_epi8(0x2f);
    // The three bytes of each group to the front of its lane, most significant first.
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    size_t i = 0;
    for (; i + 32 <= n; i += 32, out += 24) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        // The shuffles read only a byte's low 4 bits and its top bit, which both masks clear.
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(s, 4), slash);
        const __m256i lo = _mm256_and_si256(s, slash);
        if (!_mm256_testz_si256(_mm256_shuffle_epi8(lo_class, lo), _mm256_shuffle_epi8(hi_class, hi))) break;
        const __m256i is_slash = _mm256_cmpeq_epi8(s, slash);
        const __m256i values = _mm256_add_epi8(s, _mm256_shuffle_epi8(offset, _mm256_add_epi8(is_slash, hi)));
        // Pairs of values to 12 bits, pairs of those to 24, then the bytes in order.
        const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i bytes = _mm256_shuffle_epi8(groups, pack);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm256_extracti128_si256(bytes, 1));
    }
    return i;
}

#else

std::atomic<bool> g_on{false};

#endif

}  // namespace

size_t encode_blocks(const unsigned char* in, size_t n, char* out) {
#ifdef ORVO_WIDE_BASE64
    if (g_on.load(std::memory_order_relaxed)) return encode_avx2(in, n, out);
#endif
    (void)in, (void)n, (void)out;
    return 0;
}

size_t decode_blocks(const char* in, size_t n, unsigned char* out) {
#ifdef ORVO_WIDE_BASE64
    if (g_on.load(std::memory_order_relaxed)) return decode_avx2(in, n, out);
#endif
    (void)in, (void)n, (void)out;
    return 0;
}

bool use_vectors(bool on) {
#ifdef ORVO_WIDE_BASE64
    if (on && !cpu_has_avx2()) on = false;
#else
    on = false;
#endif
    return g_on.exchange(on);
}

}  // namespace encoding::wide
