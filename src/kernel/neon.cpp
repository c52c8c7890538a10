// The NEON form of the block kernel, which every AArch64 processor can run.
#include "forms.hpp"

#if SEPCHECK_NEON
#include "generic.hpp"
#include "neon.hpp"

namespace sepcheck::kernel {
namespace {

// The SSE2 form's ways in NEON's words, sixteen bytes at a time. NEON has a
// bit select, so a lane where no number ends simply keeps its extreme.
struct Neon {
    struct Acc {
        int16x8_t min16; // short numbers, lane by lane
        int16x8_t max16;
        std::int32_t min; // long ones
        std::int32_t max;
    };

    static Acc start() {
        return {vdupq_n_s16(most16), vdupq_n_s16(least16), std::numeric_limits<std::int32_t>::max(),
                std::numeric_limits<std::int32_t>::min()};
    }

    static blocks::Masks classify(const char *p) { return blocks::classify_neon(p); }
    static int count(std::uint64_t x) { return __builtin_popcountll(x); }
    static std::uint64_t bad(const blocks::Masks &m) { return bad_bytes(m); }

    static uint8x16_t load(const char *p) {
        return vld1q_u8(reinterpret_cast<const std::uint8_t *>(p));
    }

    // 0xFF in byte i where bit i of `bits` is set.
    static uint8x16_t expand(std::uint32_t bits) {
        const uint8x16_t each = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
        const uint8x16_t v = vcombine_u8(vdup_n_u8(static_cast<std::uint8_t>(bits)),
                                         vdup_n_u8(static_cast<std::uint8_t>(bits >> 8)));
        return vtstq_u8(v, each);
    }

    static void fold(int16x8_t value, uint16x8_t end, Acc &acc) {
        acc.max16 = vmaxq_s16(acc.max16, vbslq_s16(end, value, acc.max16));
        acc.min16 = vminq_s16(acc.min16, vbslq_s16(end, value, acc.min16));
    }

    // Where a byte of `mask` is 0xFF, its 16-bit lane is all ones.
    static uint16x8_t low_lanes(uint8x16_t mask) {
        return vreinterpretq_u16_s16(vmovl_s8(vreinterpret_s8_u8(vget_low_u8(mask))));
    }
    static uint16x8_t high_lanes(uint8x16_t mask) {
        return vreinterpretq_u16_s16(vmovl_s8(vreinterpret_s8_u8(vget_high_u8(mask))));
    }

    template <bool Signs>
    static void fold_short(const char *p, std::uint64_t, std::uint64_t ends, std::uint64_t negative,
                           Acc &acc) {
        const uint8x16_t nine = vdupq_n_u8(9);
        for (int k = 0; k < block / 16; ++k) {
            const char *q = p + 16 * k;
            uint8x16_t run = vdupq_n_u8(0xFF);
            uint8x16_t digit[4];
            for (int back = 0; back < 4; ++back) {
                const uint8x16_t d = vsubq_u8(load(q - back), vdupq_n_u8('0'));
                run = vandq_u8(run, vcleq_u8(d, nine));
                digit[back] = vandq_u8(d, run);
            }
            const uint8x16_t low = vmlaq_u8(digit[0], digit[1], vdupq_n_u8(10));
            const uint8x16_t high = vmlaq_u8(digit[2], digit[3], vdupq_n_u8(10));
            // Up to 99 + 99 * 100: an unsigned lane holds it, and so does a
            // signed one.
            int16x8_t first = vreinterpretq_s16_u16(
                vmlal_u8(vmovl_u8(vget_low_u8(low)), vget_low_u8(high), vdup_n_u8(100)));
            int16x8_t second = vreinterpretq_s16_u16(
                vmlal_u8(vmovl_u8(vget_high_u8(low)), vget_high_u8(high), vdup_n_u8(100)));
            if (Signs) {
                const uint8x16_t neg =
                    expand(static_cast<std::uint32_t>(negative >> (16 * k)) & 0xFFFF);
                first = vbslq_s16(low_lanes(neg), vnegq_s16(first), first);
                second = vbslq_s16(high_lanes(neg), vnegq_s16(second), second);
            }
            const uint8x16_t end = expand(static_cast<std::uint32_t>(ends >> (16 * k)) & 0xFFFF);
            fold(first, low_lanes(end), acc);
            fold(second, high_lanes(end), acc);
        }
    }

    // The values of the eight digits in each half of `d` (values 0 to 9):
    // digit pairs, then fours, then eights, by widening pairwise additions.
    static uint64x2_t convert(uint8x16_t d) {
        const uint8x16_t tens = {10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1};
        const uint16x8_t hundreds = {100, 1, 100, 1, 100, 1, 100, 1};
        const uint32x4_t tenthousands = {10000, 1, 10000, 1};
        const uint16x8_t pairs = vpaddlq_u8(vmulq_u8(d, tens));
        const uint32x4_t fours = vpaddlq_u16(vmulq_u16(pairs, hundreds));
        return vpaddlq_u32(vmulq_u32(fours, tenthousands));
    }

    // The value of the `size` (1 to 15) digits that end at `last`.
    static std::uint64_t value(const char *last, int size) {
        const uint64x2_t eights = convert(
            vandq_u8(vsubq_u8(load(last - 15), vdupq_n_u8('0')), vld1q_u8(tail_masks + size)));
        return vgetq_lane_u64(eights, 0) * 100000000 + vgetq_lane_u64(eights, 1);
    }

    // The values of the numbers of up to eight digits that end at `low + 7`
    // and `high + 7`, in the halves of a register: each half's bytes that
    // are not digits smeared down over the bytes before them, as the x86
    // forms do, then the same additions.
    static void eights(const char *low, const char *high, std::uint64_t &a, std::uint64_t &b) {
        const uint8x16_t d =
            vsubq_u8(vcombine_u8(vld1_u8(reinterpret_cast<const std::uint8_t *>(low)),
                                 vld1_u8(reinterpret_cast<const std::uint8_t *>(high))),
                     vdupq_n_u8('0'));
        uint64x2_t stop = vreinterpretq_u64_u8(vcgtq_u8(d, vdupq_n_u8(9)));
        stop = vorrq_u64(stop, vshrq_n_u64(stop, 8));
        stop = vorrq_u64(stop, vshrq_n_u64(stop, 16));
        stop = vorrq_u64(stop, vshrq_n_u64(stop, 32));
        const uint64x2_t values = convert(vbicq_u8(d, vreinterpretq_u8_u64(stop)));
        a = vgetq_lane_u64(values, 0);
        b = vgetq_lane_u64(values, 1);
    }

    template <bool Wide>
    static bool fold_long(const char *p, std::uint64_t starts, std::uint64_t ends,
                          std::uint64_t negative, int, Acc &acc) {
        if (Wide)
            return fold_each<Neon>(p, starts, ends, negative, acc.min, acc.max);
        fold_eights<Neon>(p, ends, negative, acc.min, acc.max);
        return true;
    }

    static void reduce(const Acc &acc, std::int32_t &min, std::int32_t &max) {
        std::int16_t lows[8], highs[8];
        vst1q_s16(lows, acc.min16);
        vst1q_s16(highs, acc.max16);
        for (int i = 0; i < 8; ++i)
            keep(lows[i], highs[i], min, max);
        min = std::min(min, acc.min);
        max = std::max(max, acc.max);
    }
};

} // namespace

// Built as one function with everything it calls inlined into it.
__attribute__((flatten)) Stop forms::neon(const char *from, const char *to, std::int32_t wanted,
                                          Extremes &group) {
    return run<Neon>(from, to, wanted, group);
}

} // namespace sepcheck::kernel

#endif
