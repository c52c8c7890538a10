// The AVX2 form's ways with a block's bytes: sorting them into digits,
// white space and signs, and counting line ends, thirty-two bytes at a
// time; and whether the processor can run them.
#pragma once

#include "blocks.hpp"

namespace sepcheck::blocks {

// A block of numbers of five to eight digits goes four numbers a round
// where it holds up to this many numbers, and whole, at every byte at
// once, where it holds more. Two rounds cost about 100 instructions, the
// whole block about 180 whatever it holds (cachegrind). Set by measurement
// on every shape of the benchmark, AVX2 path, instructions and time pinned
// to one CPU (15 interleaved runs of 20 M numbers): against the whole block
// always, 8 took signed 7-digit numbers (about seven a block) from 5.24 to
// 4.44 instructions a byte and 4.4 % less time, 8-digit ones counting down
// 5.13 to 4.33 and 5.5 %, ascending 5.08 to 4.71 and 2 %, one number of
// six digits over and over (nine a block) the same; 12, with three rounds,
// took that one 8 % more instructions and 10 % more time, and 9 or 10 took
// ascending and descending 4 % more instructions than 8.
constexpr int quarters_up_to = 8;

} // namespace sepcheck::blocks

#if SEPCHECK_AVX2_AVX512
#include <immintrin.h>

#include "avx2_tables.hpp"

namespace sepcheck::blocks {

// The same, thirty-two bytes at a time, by two table lookups: one by each
// byte's high four bits, one by its low four, each giving the classes a
// byte with those bits may have, one bit a class; the classes both allow
// are the byte's (the nibble lookup of simdjson's byte classification).
// Five constants, where the comparisons by range took seven (the compiler
// keeps some in registers across blocks and reloads the others, each
// in one instruction). A byte from 0x80 up indexes the low table
// as nothing and is of no class. The bits: 0x80 '\t' to '\r', 0x40 ' ',
// 0x20 a digit, 0x10 '-', 0x01 '+' or '-'. Three masks of them are taken,
// whose bits come to the top of a byte by one step each: white space (at
// least 0x40, by a saturating add), white space, digits and '-' (at least
// 0x10) and the signs (0x01 moved to the top); the four masks follow from
// those, which takes two fewer masks of 32 bytes than one a class.
__attribute__((target("avx2"))) inline Masks classify_avx2(const char *p) {
    const __m256i high_table =
        _mm256_load_si256(reinterpret_cast<const __m256i *>(byte_classes.high));
    const __m256i low_table =
        _mm256_load_si256(reinterpret_cast<const __m256i *>(byte_classes.low));
    std::uint64_t space = 0, most = 0, sign = 0; // `most`: white space, digits and '-'
    for (int k = 0; k < block / 32; ++k) {
        // The other constants through a pointer the compiler cannot see
        // through in each half, so that each is a memory operand of the one
        // instruction that uses it, not a register reloaded every block.
        const ByteClasses *t = &byte_classes;
        asm("" : "+r"(t));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * k));
        const __m256i high =
            _mm256_and_si256(_mm256_srli_epi16(b, 4),
                             _mm256_load_si256(reinterpret_cast<const __m256i *>(t->nibble)));
        const __m256i c = _mm256_and_si256(_mm256_shuffle_epi8(high_table, high),
                                           _mm256_shuffle_epi8(low_table, b));
        // (A lambda here would not be built for AVX2, so the steps are spelt
        // out.) Within a 16-bit lane a shift carries the low byte's top bits
        // into the high byte's bottom ones, which no mask reads.
        const int shift = 32 * k;
        space |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_adds_epu8(
                     c, _mm256_load_si256(reinterpret_cast<const __m256i *>(t->space)))))}
                 << shift;
        most |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_adds_epu8(
                    c, _mm256_load_si256(reinterpret_cast<const __m256i *>(t->most)))))}
                << shift;
        sign |=
            std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(c, 7)))}
            << shift;
    }
    Masks m;
    m.space = space;
    m.sign = sign;
    m.minus = most & sign;
    m.digit = most & ~(space | sign);
    return m;
}

// Whether this processor, with its system, runs the AVX2 form; found with
// the choice of form (choose.cpp).
bool have_avx2();

// The line count's ways thirty-two bytes at a time (see `line_ends`).
struct Avx2Lines {
    static constexpr std::size_t width = 32;
    __m256i newline, counts;
    __attribute__((target("avx2"))) Avx2Lines() : newline(_mm256_set1_epi8('\n')) {}
    __attribute__((target("avx2"))) void clear() { counts = _mm256_setzero_si256(); }
    __attribute__((target("avx2"))) bool add(const char *p) {
        const __m256i a = ends(p), b = ends(p + 32), c = ends(p + 64), d = ends(p + 96);
        counts =
            _mm256_sub_epi8(_mm256_sub_epi8(_mm256_sub_epi8(_mm256_sub_epi8(counts, a), b), c), d);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
        return !_mm256_testz_si256(any, any);
    }
    __attribute__((target("avx2"))) __m256i ends(const char *p) const {
        return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), newline);
    }
    __attribute__((target("avx2"))) std::uint64_t sum() const {
        const __m256i sums = _mm256_sad_epu8(counts, _mm256_setzero_si256());
        return static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 0)) +
               static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 1)) +
               static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 2)) +
               static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 3));
    }
};

// Built with everything inlined into it, so that it is AVX2 throughout.
__attribute__((target("avx2"), flatten)) inline kernel::LineEnds
count_lines_avx2(const char *p, std::size_t size) {
    return line_ends<Avx2Lines>(p, size);
}

} // namespace sepcheck::blocks

#endif
