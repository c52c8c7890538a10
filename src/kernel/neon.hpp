// The NEON form's way with a block's bytes: sorting them into digits,
// white space and signs, sixteen bytes at a time.
#pragma once

#include "blocks.hpp"

#if SEPCHECK_NEON

namespace sepcheck::blocks {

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

} // namespace sepcheck::blocks

#endif
