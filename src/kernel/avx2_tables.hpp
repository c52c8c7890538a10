// The AVX2 form's tables, which the compiler makes: their makers run at
// build time, never in the program.
#pragma once

#include <cstdint>

#include "generic.hpp"

namespace sepcheck::blocks {

// The two nibble tables of `classify_avx2` and the constants it adds (see
// avx2.hpp for the bits).
struct ByteClasses {
    signed char high[32], low[32];
    unsigned char nibble[32], space[32], most[32]; // 0x0F, and what is added for two masks
};
constexpr ByteClasses make_byte_classes() {
    ByteClasses t = {};
    constexpr signed char space_low = static_cast<signed char>(0x80);
    for (int half = 0; half < 32; half += 16) {
        t.high[half + 0x0] = space_low;          // '\t' to '\r'
        t.high[half + 0x2] = 0x40 | 0x10 | 0x01; // ' ', '-', '+' or '-'
        t.high[half + 0x3] = 0x20;               // digits
        t.low[half + 0x0] = 0x40 | 0x20;         // ' ', '0'
        for (int n = 1; n <= 9; ++n)
            t.low[half + n] = 0x20;
        for (int n = 0x9; n <= 0xD; ++n)
            t.low[half + n] = static_cast<signed char>(t.low[half + n] | space_low);
        t.low[half + 0xB] |= 0x01;        // '+'
        t.low[half + 0xD] |= 0x10 | 0x01; // '-'
    }
    for (int i = 0; i < 32; ++i) {
        t.nibble[i] = 0x0F;
        t.space[i] = 0x40;
        t.most[i] = 0x70;
    }
    return t;
}
alignas(32) inline constexpr ByteClasses byte_classes = make_byte_classes();

} // namespace sepcheck::blocks

namespace sepcheck::kernel::avx2_tables {

// The weights of a digit pair, 10 and 1, for N numbers in equal parts of
// a register: entry k negates the i-th part's where bit i of k is set, so
// that a negative number comes out negative.
template <int N> struct Weights { signed char w[1 << N][32]; };
template <int N> constexpr Weights<N> make_weights() {
    Weights<N> t = {};
    for (int k = 0; k < 1 << N; ++k)
        for (int i = 0; i < 32; ++i) {
            const int sign = (k >> (i / (32 / N))) & 1 ? -1 : 1;
            t.w[k][i] = static_cast<signed char>(sign * (i % 2 ? 1 : 10));
        }
    return t;
}

// The constants of the folds, read from memory through a pointer the
// compiler cannot see through (`hidden`): it folds each into the
// instructions that use it, or loads it once, where it otherwise built
// each one from a general register on every block (mov, vmovd and a
// broadcast), or kept it in a register across blocks, to be reloaded
// after every call of `fold_eights`.
struct alignas(32) Constants {
    std::uint16_t tens[16]; // 10 for the low byte, 1 the high
    std::uint16_t ones[16];
    std::uint16_t by10000[16];
    signed char hundreds[32];
    char zeros[32]; // '0'
    unsigned char nines[32];
    unsigned char spread[2][32]; // byte i / 8 of a half's 32 bits at byte i
    std::uint64_t select[4];     // bit i % 8 at byte i
    std::uint16_t hundred_one[16];
    unsigned char tens8[32];
    std::uint32_t pairs_by100[8];   // 100 for the first of two 16-bit lanes, 1 the second
    std::uint32_t fours_by10000[8]; // 10000 and 1
    std::uint64_t by10e8[4];
    std::uint64_t one64[4];
    std::uint64_t half_range[4]; // 2^31
    // The tables of the pair and four-a-round paths here too, reached
    // through the same pointer: as addresses of their own, the loop held
    // them in registers across blocks, and spilled its counts to the stack
    // for them.
    Weights<2> pair_weights;            // halves
    unsigned char tail_subtrahends[32]; // 0xFF where `tail_masks` has 0, else '0'
    Weights<4> quarter_weights;         // quarters
};
constexpr Constants make_constants() {
    Constants k = {};
    for (int i = 0; i < 16; ++i) {
        k.tens[i] = 0x010A;
        k.ones[i] = 1;
        k.by10000[i] = 10000;
        k.hundred_one[i] = 0x6401; // 1 for the low pair, 100 for the high
    }
    for (int i = 0; i < 32; ++i) {
        k.hundreds[i] = 100;
        k.zeros[i] = '0';
        k.nines[i] = 9;
        k.spread[0][i] = static_cast<unsigned char>(i / 8);
        k.spread[1][i] = static_cast<unsigned char>(4 + i / 8);
        k.tens8[i] = 10;
    }
    for (int i = 0; i < 8; ++i) {
        k.pairs_by100[i] = 0x00010064;
        k.fours_by10000[i] = 0x00012710;
    }
    for (int i = 0; i < 4; ++i) {
        k.by10e8[i] = 100000000;
        k.one64[i] = 1;
        k.half_range[i] = 0x80000000;
    }
    for (auto &s : k.select)
        s = 0x8040201008040201;
    k.pair_weights = make_weights<2>();
    k.quarter_weights = make_weights<4>();
    for (int i = 0; i < 32; ++i)
        k.tail_subtrahends[i] = tail_masks[i] ? '0' : 0xFF;
    return k;
}
constexpr Constants constants = make_constants();

} // namespace sepcheck::kernel::avx2_tables
