// The pieces the block kernel and the scanner share: the kinds of byte, a
// 64-byte block's bytes sorted into digits, white space and signs, one bit
// a byte (a byte at a time here; each form's own way in its own header),
// and finding and counting line ends. It also says which forms of the
// kernel this build carries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "kernel.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Where the compiler can build a function for a wider instruction set than
// the rest of the program, sepcheck carries the AVX2 and the AVX-512 forms
// of its fast path, and uses each on processors that have its set.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SEPCHECK_AVX2_AVX512 1
#endif

// Every AArch64 processor has NEON.
#if defined(__aarch64__)
#define SEPCHECK_NEON 1
#include <arm_neon.h>
#endif

namespace sepcheck::blocks {

constexpr int block = 64;

// The largest value a number may have; a negative one may have one more.
constexpr std::uint64_t max_positive = std::numeric_limits<std::int32_t>::max();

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

// The last line end among the `size` bytes at `p`, or null; for the few
// bytes where the line count saw one: a round of `line_ends`, a multiple of
// 16 bytes, so that the SSE2 form needs no tail. (memrchr does this, but
// only glibc has it.)
inline const char *last_line_end(const char *p, std::size_t size) {
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n');
    for (; size >= 16; size -= 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + size - 16));
        if (const int found = _mm_movemask_epi8(_mm_cmpeq_epi8(b, newline)))
            return p + size - 16 + (31 - __builtin_clz(static_cast<unsigned>(found)));
    }
#else
    while (size > 0)
        if (p[--size] == '\n')
            return p + size;
#endif
    return nullptr;
}

// The line ends among the `size` bytes at `p`, counted and the last one
// found in one pass. `W` (`Sse2Lines` below) holds byte-wide counts in its
// registers and adds a round of four registers' line ends to them, saying
// whether there were any. The compiler's own loop for std::count widens
// every byte's count to 64 bits, which made counting take a sixth of a run;
// here counts stay in bytes for up to 63 rounds. The last line end is
// looked for only in the last round that held one: a chunk with none is
// never searched.
template <typename W> inline kernel::LineEnds line_ends(const char *p, std::size_t size) {
    constexpr std::size_t round = 4 * W::width;
    kernel::LineEnds found = {0, nullptr};
    const char *held = nullptr; // the last round with a line end
    W counts;
    while (size >= round) {
        const std::size_t rounds = std::min<std::size_t>(size / round, 63);
        counts.clear();
        for (std::size_t i = 0; i < rounds; ++i, p += round)
            held = counts.add(p) ? p : held;
        size -= rounds * round;
        found.count += counts.sum();
    }
    // Fewer bytes than a round are left: a byte at a time, without a branch.
    for (; size > 0; --size, ++p) {
        const bool end = *p == '\n';
        found.count += end;
        found.last = end ? p : found.last;
    }
    if (!found.last && held)
        found.last = last_line_end(held, round);
    return found;
}

#if defined(__SSE2__)
struct Sse2Lines {
    static constexpr std::size_t width = 16;
    __m128i newline = _mm_set1_epi8('\n');
    __m128i counts;
    void clear() { counts = _mm_setzero_si128(); }
    bool add(const char *p) {
        const auto ends = [&](int k) {
            return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p) + k),
                                  newline);
        };
        const __m128i a = ends(0), b = ends(1), c = ends(2), d = ends(3);
        counts = _mm_sub_epi8(_mm_sub_epi8(_mm_sub_epi8(_mm_sub_epi8(counts, a), b), c), d);
        return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0;
    }
    std::uint64_t sum() const {
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
               static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
};
#elif SEPCHECK_NEON
struct NeonLines {
    static constexpr std::size_t width = 16;
    uint8x16_t newline = vdupq_n_u8('\n');
    uint8x16_t counts;
    void clear() { counts = vdupq_n_u8(0); }
    bool add(const char *p) {
        const auto ends = [&](int k) {
            return vceqq_u8(vld1q_u8(reinterpret_cast<const std::uint8_t *>(p) + 16 * k), newline);
        };
        const uint8x16_t a = ends(0), b = ends(1), c = ends(2), d = ends(3);
        counts = vsubq_u8(vsubq_u8(vsubq_u8(vsubq_u8(counts, a), b), c), d);
        return vmaxvq_u8(vorrq_u8(vorrq_u8(a, b), vorrq_u8(c, d))) != 0;
    }
    std::uint64_t sum() const { return vaddlvq_u8(counts); }
};
#else
// No vectors: every byte goes by the loop for the last few.
struct ByteLines {
    static constexpr std::size_t width = ~std::size_t{0} / 8;
    void clear() {}
    bool add(const char *) { return false; }
    std::uint64_t sum() const { return 0; }
};
#endif

// The form for the processors that have no wider one.
inline kernel::LineEnds count_lines(const char *p, std::size_t size) {
#if defined(__SSE2__)
    return line_ends<Sse2Lines>(p, size);
#elif SEPCHECK_NEON
    return line_ends<NeonLines>(p, size);
#else
    return line_ends<ByteLines>(p, size);
#endif
}

} // namespace sepcheck::blocks
