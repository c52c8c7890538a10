// The pieces the block kernel and the scanner share: sorting the bytes of
// a 64-byte block into digits, white space and signs, one bit a byte, and
// finding and counting line ends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Where the compiler can build a function for a wider instruction set than
// the rest of the program, sepcheck carries an AVX2 form of its fast path
// and uses it on processors that have AVX2.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SEPCHECK_AVX2 1
#include <immintrin.h>
#endif

// Every AArch64 processor has NEON.
#if defined(__aarch64__)
#define SEPCHECK_NEON 1
#include <arm_neon.h>
#endif

namespace sepcheck::blocks {

constexpr int block = 64;

// The bytes that "%d" skips before a number, and its digits.
constexpr bool is_space(unsigned char c) {
    return c == ' ' || static_cast<unsigned char>(c - '\t') < 5;
}
constexpr bool is_digit(unsigned char c) {
    return static_cast<unsigned char>(c - '0') < 10;
}

// Bit i stands for byte i of the block.
struct Masks {
    std::uint64_t digit = 0;
    std::uint64_t space = 0; // ' ', '\t', '\n', '\v', '\f', '\r'
    std::uint64_t sign = 0;  // '+' or '-'
    std::uint64_t minus = 0;
};

// A byte at a time; the reference for the vector form and the form used
// where there is none.
inline Masks classify_bytes(const char *p) {
    Masks m;
    for (int i = 0; i < block; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (is_digit(c))
            m.digit |= bit;
        if (is_space(c))
            m.space |= bit;
        if (c == '+' || c == '-')
            m.sign |= bit;
        if (c == '-')
            m.minus |= bit;
    }
    return m;
}

#if defined(__SSE2__)
// Sixteen bytes at a time with SSE2, which every x86-64 processor has. The
// comparisons are signed, so bytes from 0x80 up, being negative, fall in
// none of the ranges.
inline Masks classify_sse2(const char *p) {
    Masks m;
    const auto set = [](char c) { return _mm_set1_epi8(c); };
    for (int k = 0; k < block / 16; ++k) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
        const __m128i digit =
            _mm_and_si128(_mm_cmpgt_epi8(b, set('0' - 1)), _mm_cmplt_epi8(b, set('9' + 1)));
        const __m128i space = _mm_or_si128(
            _mm_cmpeq_epi8(b, set(' ')),
            _mm_and_si128(_mm_cmpgt_epi8(b, set('\t' - 1)), _mm_cmplt_epi8(b, set('\r' + 1))));
        const __m128i minus = _mm_cmpeq_epi8(b, set('-'));
        const __m128i sign = _mm_or_si128(minus, _mm_cmpeq_epi8(b, set('+')));
        const auto bits = [k](__m128i v) {
            return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(v))} << (16 * k);
        };
        m.digit |= bits(digit);
        m.space |= bits(space);
        m.sign |= bits(sign);
        m.minus |= bits(minus);
    }
    return m;
}
#endif

#if SEPCHECK_AVX2
// The same, thirty-two bytes at a time. (A lambda here would not be built
// for AVX2, so the steps are spelt out.)
__attribute__((target("avx2"))) inline Masks classify_avx2(const char *p) {
    Masks m;
    for (int k = 0; k < block / 32; ++k) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * k));
        const __m256i digit = _mm256_and_si256(_mm256_cmpgt_epi8(b, _mm256_set1_epi8('0' - 1)),
                                               _mm256_cmpgt_epi8(_mm256_set1_epi8('9' + 1), b));
        const __m256i space =
            _mm256_or_si256(_mm256_cmpeq_epi8(b, _mm256_set1_epi8(' ')),
                            _mm256_and_si256(_mm256_cmpgt_epi8(b, _mm256_set1_epi8('\t' - 1)),
                                             _mm256_cmpgt_epi8(_mm256_set1_epi8('\r' + 1), b)));
        const __m256i minus = _mm256_cmpeq_epi8(b, _mm256_set1_epi8('-'));
        const __m256i sign = _mm256_or_si256(minus, _mm256_cmpeq_epi8(b, _mm256_set1_epi8('+')));
        const int shift = 32 * k;
        m.digit |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(digit))} << shift;
        m.space |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(space))} << shift;
        m.sign |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(sign))} << shift;
        m.minus |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(minus))} << shift;
    }
    return m;
}

inline bool have_avx2() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}
#endif

// The number of bits set. The x86-64 baseline has no instruction for it,
// and the compiler's fallback is a call into its runtime library.
constexpr int count_bits(std::uint64_t x) {
#if defined(__POPCNT__)
    return __builtin_popcountll(x);
#else
    x -= (x >> 1) & 0x5555555555555555;
    x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
    return static_cast<int>((x * 0x0101010101010101) >> 56);
#endif
}
#if SEPCHECK_NEON
// Bit i of the result is the top bit of byte i of the four registers, which
// hold 0 or 0xFF in every byte: each byte keeps its own bit of a byte, and
// pairwise additions fold them together. (NEON has no movemask; this is
// the way simdjson's ARM64 form takes one.)
inline std::uint64_t bits_of(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
    const uint8x16_t each = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    uint8x16_t sum = vpaddq_u8(vandq_u8(a, each), vandq_u8(b, each));
    sum = vpaddq_u8(sum, vpaddq_u8(vandq_u8(c, each), vandq_u8(d, each)));
    sum = vpaddq_u8(sum, sum);
    return vgetq_lane_u64(vreinterpretq_u64_u8(sum), 0);
}

// Sixteen bytes at a time with NEON; the comparisons are unsigned.
inline Masks classify_neon(const char *p) {
    uint8x16_t digit[4], space[4], sign[4], minus[4];
    for (int k = 0; k < block / 16; ++k) {
        const uint8x16_t b = vld1q_u8(reinterpret_cast<const std::uint8_t *>(p + 16 * k));
        digit[k] = vcltq_u8(vsubq_u8(b, vdupq_n_u8('0')), vdupq_n_u8(10));
        space[k] = vorrq_u8(vceqq_u8(b, vdupq_n_u8(' ')),
                            vcltq_u8(vsubq_u8(b, vdupq_n_u8('\t')), vdupq_n_u8(5)));
        minus[k] = vceqq_u8(b, vdupq_n_u8('-'));
        sign[k] = vorrq_u8(minus[k], vceqq_u8(b, vdupq_n_u8('+')));
    }
    Masks m;
    m.digit = bits_of(digit[0], digit[1], digit[2], digit[3]);
    m.space = bits_of(space[0], space[1], space[2], space[3]);
    m.sign = bits_of(sign[0], sign[1], sign[2], sign[3]);
    m.minus = bits_of(minus[0], minus[1], minus[2], minus[3]);
    return m;
}
#endif

// Marks the last digit of every run of at least `size` digits, by doubling
// the length of the runs marked, then adding what is left.
inline std::uint64_t runs_of(std::uint64_t digit, int size) {
    if (size <= 0)
        return ~std::uint64_t{0};
    std::uint64_t run = digit;
    int marked = 1;
    for (; marked * 2 <= size; marked *= 2)
        run &= run << marked;
    if (marked < size)
        run &= run << (size - marked); // a shift of at most `marked` leaves no gap
    return run;
}

// How many line ends the `size` bytes at `p` hold. The compiler's own loop
// for std::count widens every byte's count to 64 bits, which made counting
// take a sixth of a run; here counts stay in bytes for up to 255 rounds.
inline std::uint64_t count_lines(const char *p, std::size_t size) {
    std::uint64_t lines = 0;
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n');
    while (size >= 16) {
        const std::size_t rounds = std::min<std::size_t>(size / 16, 255);
        __m128i counts = _mm_setzero_si128();
        for (std::size_t i = 0; i < rounds; ++i, p += 16) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(b, newline));
        }
        size -= rounds * 16;
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        lines += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#elif SEPCHECK_NEON
    const uint8x16_t newline = vdupq_n_u8('\n');
    while (size >= 16) {
        const std::size_t rounds = std::min<std::size_t>(size / 16, 255);
        uint8x16_t counts = vdupq_n_u8(0);
        for (std::size_t i = 0; i < rounds; ++i, p += 16)
            counts = vsubq_u8(
                counts, vceqq_u8(vld1q_u8(reinterpret_cast<const std::uint8_t *>(p)), newline));
        size -= rounds * 16;
        lines += vaddlvq_u8(counts);
    }
#endif
    for (; size > 0; --size)
        lines += *p++ == '\n';
    return lines;
}

#if SEPCHECK_AVX2
// The same, thirty-two bytes at a time.
__attribute__((target("avx2"))) inline std::uint64_t count_lines_avx2(const char *p,
                                                                      std::size_t size) {
    std::uint64_t lines = 0;
    const __m256i newline = _mm256_set1_epi8('\n');
    while (size >= 32) {
        const std::size_t rounds = std::min<std::size_t>(size / 32, 255);
        __m256i counts = _mm256_setzero_si256();
        for (std::size_t i = 0; i < rounds; ++i, p += 32) {
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
            counts = _mm256_sub_epi8(counts, _mm256_cmpeq_epi8(b, newline));
        }
        size -= rounds * 32;
        const __m256i sums = _mm256_sad_epu8(counts, _mm256_setzero_si256());
        lines += static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 0)) +
                 static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 1)) +
                 static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 2)) +
                 static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 3));
    }
    return lines + count_lines(p, size);
}
#endif

// The last line end among the `size` bytes at `p`, or null. (memrchr does
// this, but only glibc has it.)
inline const char *last_line_end(const char *p, std::size_t size) {
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n');
    for (; size >= 16; size -= 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + size - 16));
        if (const int found = _mm_movemask_epi8(_mm_cmpeq_epi8(b, newline)))
            return p + size - 16 + (31 - __builtin_clz(static_cast<unsigned>(found)));
    }
#endif
    while (size > 0)
        if (p[--size] == '\n')
            return p + size;
    return nullptr;
}

} // namespace sepcheck::blocks
