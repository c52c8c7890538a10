// The AVX-512 form's tables (see avx512.cpp), which the compiler makes:
// their maker runs at build time, never in the program.
#pragma once

#include <cstdint>

namespace sepcheck::kernel::avx512_tables {

// Byte classes: 4 a sign, 8 a byte well-formed input may hold. The digits
// and the minus signs are found from the bytes instead (see `digits_of` and
// `minus_signs`).
constexpr unsigned char sign_class = 4, allowed_class = 8;

struct alignas(64) Tables {
    unsigned char classes[128];
    unsigned char tens[64];                       // ten times a digit's value, by its low nibble
    unsigned char back2[64];                      // moves bytes 2 places up
    std::int32_t minus22[16], plus22[16], e8[16]; // the bounds of a top pair, and 10^8
    unsigned char iota[64], odd[64];
    unsigned char high_words[64]; // all ones in the high word of each 32-bit lane
    unsigned char quarters[2][64];
    unsigned char by100[64];   // 1 and 100 in turn
    std::uint16_t by10000[32]; // 1 and 10000 in turn
};

constexpr Tables make_tables() {
    Tables t = {};
    for (int c = 0; c < 128; ++c) {
        unsigned char v = 0;
        if (c >= '0' && c <= '9')
            v = allowed_class;
        if (c == '-')
            v = sign_class | allowed_class;
        if (c == '+')
            v = sign_class | allowed_class;
        if (c == ' ' || (c >= '\t' && c <= '\r'))
            v = allowed_class;
        t.classes[c] = v;
    }
    for (int i = 0; i < 64; ++i) {
        const int low = i % 16;
        t.tens[i] = static_cast<unsigned char>(low < 10 ? 10 * low : 0);
        t.back2[i] = static_cast<unsigned char>((i - 2) & 63);
        t.iota[i] = static_cast<unsigned char>(i);
        t.odd[i] = static_cast<unsigned char>(i & 1 ? 64 : 0);
        t.high_words[i] = static_cast<unsigned char>(i & 2 ? 0xFF : 0);
        t.quarters[0][i] = static_cast<unsigned char>(i / 4);
        t.quarters[1][i] = static_cast<unsigned char>(16 + i / 4);
        t.by100[i] = static_cast<unsigned char>(i & 1 ? 100 : 1);
    }
    for (int i = 0; i < 16; ++i) {
        t.minus22[i] = -22;
        t.plus22[i] = 22;
        t.e8[i] = 100000000;
    }
    for (int i = 0; i < 32; ++i) {
        t.by10000[i] = static_cast<std::uint16_t>(i & 1 ? 10000 : 1);
    }
    return t;
}
constexpr Tables tables = make_tables();

} // namespace sepcheck::kernel::avx512_tables
