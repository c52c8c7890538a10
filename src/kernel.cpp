#include "kernel.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "blocks.hpp"

namespace sepcheck::kernel {

#if defined(__SSE2__) || SEPCHECK_NEON
namespace {

using blocks::block;

constexpr std::uint64_t max_positive = std::numeric_limits<std::int32_t>::max();
constexpr std::int16_t least16 = std::numeric_limits<std::int16_t>::min();
constexpr std::int16_t most16 = std::numeric_limits<std::int16_t>::max();

// Sixteen zeros and then sixteen ones: the sixteen bytes from n keep the
// last n bytes of a window.
alignas(32) constexpr unsigned char tail_masks[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Takes a lane of the short numbers' extremes into a group's. A lane that
// no number reached holds a value no short number can have: its starting
// one, or one pushed away from every number.
constexpr std::int16_t shortest = 9999;
inline void keep(std::int16_t low, std::int16_t high, std::int32_t &min, std::int32_t &max) {
    if (low <= shortest)
        min = std::min<std::int32_t>(min, low);
    if (high >= -shortest)
        max = std::max<std::int32_t>(max, high);
}

// `value`, negated where `neg` is 1, without a branch: signs mix at random
// in many inputs.
inline std::int32_t with_sign(std::uint64_t value, std::uint64_t neg) {
    const auto flip = -static_cast<std::int64_t>(neg);
    return static_cast<std::int32_t>((static_cast<std::int64_t>(value) ^ flip) - flip);
}

// Folds the numbers of a block, of up to fifteen digits each, into a pair
// of extremes one at a time, each converted by `Form::value` from the
// sixteen bytes that end at its last digit; false when one is out of range.
template <typename Form>
bool fold_each(const char *p, std::uint64_t starts, std::uint64_t ends, std::uint64_t negative,
               std::int32_t &min, std::int32_t &max) {
    bool over = false;
    for (; ends; starts &= starts - 1, ends &= ends - 1) {
        const int first = __builtin_ctzll(starts);
        const int last = __builtin_ctzll(ends);
        const bool neg = negative >> last & 1;
        const std::uint64_t value = Form::value(p + last, last - first + 1);
        over |= value > max_positive + neg;
        const std::int32_t number = with_sign(value, neg);
        min = std::min(min, number);
        max = std::max(max, number);
    }
    return !over;
}

// Folds the numbers of a block, of up to eight digits each, two at a time,
// each pair converted by `Form::eights` from the eight bytes that end at
// each one's last digit. Past the block's last number comes its first
// again, which moves no extreme.
template <typename Form>
void fold_eights(const char *p, std::uint64_t ends, std::uint64_t negative, std::int32_t &min,
                 std::int32_t &max) {
    const std::uint64_t first_end = ends & (0 - ends);
    do {
        const int first = __builtin_ctzll(ends);
        ends &= ends - 1;
        const int second = __builtin_ctzll(ends ? ends : first_end);
        ends &= ends - 1;
        std::uint64_t a, b;
        Form::eights(p + first - 7, p + second - 7, a, b);
        const std::int32_t x = with_sign(a, negative >> first & 1);
        const std::int32_t y = with_sign(b, negative >> second & 1);
        min = std::min(min, std::min(x, y));
        max = std::max(max, std::max(x, y));
    } while (ends);
}

// Each instruction set brings its way to sort a block's bytes, to fold a
// block of short numbers and a block of long ones into running extremes
// (`Acc`), and to take those into a group's.
//
// Short numbers, of up to four digits, are never picked out one by one:
// the value of the digits ending at every byte is worked out at once from
// four loads, each one byte further back, with each digit kept only while
// the run of digits reaches back to it; the bytes where a number ends are
// then folded into lane-wise minima and maxima, the others masked out.
// (Evaluation at every byte position, in the manner of the published SIMD
// parsers of integer series; the bit-mask expansion is the usual broadcast,
// byte shuffle and compare.) Longer numbers are converted one at a time, or
// two to a register, from the sixteen bytes that end at their last digit,
// by multiply-adds of digit pairs, then fours, then eights (the SIMD form
// of the SWAR digit conversion).

#if defined(__SSE2__)
inline __m128i load16(const void *p) {
    return _mm_loadu_si128(static_cast<const __m128i *>(p));
}

// The digits of the window of sixteen bytes that ends at `last`, as values
// 0 to 9, with every byte before the last `size` cleared. A number of
// sixteen digits would leave no room for its sign: fifteen at most.
inline __m128i window(const char *last, int size) {
    const __m128i digits = _mm_sub_epi8(load16(last - 15), _mm_set1_epi8('0'));
    return _mm_and_si128(digits, load16(tail_masks + size));
}

// The eight bytes at `low` and the eight at `high`, in the halves of a
// register.
inline __m128i halves(const char *low, const char *high) {
    const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(low));
    return _mm_castpd_si128(
        _mm_loadh_pd(_mm_castsi128_pd(first), reinterpret_cast<const double *>(high)));
}

// 0xFF in the bytes of `d` (bytes less '0') that are not digits.
inline __m128i not_digits(__m128i d) {
    return _mm_cmpeq_epi8(_mm_max_epu8(d, _mm_set1_epi8(10)), d);
}

// Sets every byte of each 64-bit lane that lies before a set one: what is
// left clear is the run of digits that ends the lane.
inline __m128i smear(__m128i x) {
    x = _mm_or_si128(x, _mm_srli_epi64(x, 8));
    x = _mm_or_si128(x, _mm_srli_epi64(x, 16));
    return _mm_or_si128(x, _mm_srli_epi64(x, 32));
}

// Joins two 32-bit lanes of eight digits each into the value of sixteen.
inline std::uint64_t join(__m128i eights) {
    const auto x = static_cast<std::uint64_t>(_mm_cvtsi128_si64(eights));
    return (x & 0xFFFFFFFF) * 100000000 + (x >> 32);
}

struct Sse2 {
    struct Acc {
        __m128i min16; // short numbers, lane by lane
        __m128i max16;
        std::int32_t min; // long ones
        std::int32_t max;
    };

    static Acc start() {
        return {_mm_set1_epi16(most16), _mm_set1_epi16(least16),
                std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()};
    }

    static blocks::Masks classify(const char *p) { return blocks::classify_sse2(p); }
    static int count(std::uint64_t x) { return blocks::count_bits(x); }

    // 0xFF in byte i where bit i of `bits` is set.
    static __m128i expand(std::uint32_t bits) {
        __m128i v = _mm_cvtsi32_si128(static_cast<int>(bits));
        v = _mm_unpacklo_epi8(v, v);
        v = _mm_unpacklo_epi16(v, v);
        v = _mm_unpacklo_epi32(v, v); // bytes 0-7 hold bits 0-7, bytes 8-15 bits 8-15
        const __m128i select = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201));
        return _mm_cmpeq_epi8(_mm_and_si128(v, select), select);
    }

    static __m128i times10(__m128i x) {
        const __m128i twice = _mm_add_epi8(x, x);
        const __m128i four = _mm_add_epi8(twice, twice);
        return _mm_add_epi8(_mm_add_epi8(four, four), twice);
    }

    // Without a blend instruction: a lane where no number ends is pushed,
    // with saturation, far below every short number for the maximum and far
    // above for the minimum.
    static void fold(__m128i value, __m128i end, Acc &acc) {
        const __m128i away = _mm_andnot_si128(end, _mm_set1_epi16(most16));
        acc.max16 = _mm_max_epi16(acc.max16, _mm_subs_epi16(value, away));
        acc.min16 = _mm_min_epi16(acc.min16, _mm_adds_epi16(value, away));
    }

    static __m128i negate(__m128i value, __m128i negative) {
        return _mm_sub_epi16(_mm_xor_si128(value, negative), negative);
    }

    template <bool Signs>
    static void fold_short(const char *p, std::uint64_t ends, std::uint64_t negative, Acc &acc) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i nine = _mm_set1_epi8(9);
        const __m128i hundred = _mm_set1_epi16(100);
        for (int k = 0; k < block / 16; ++k) {
            const char *q = p + 16 * k;
            __m128i run = _mm_set1_epi8(-1);
            __m128i digit[4];
            for (int back = 0; back < 4; ++back) {
                const __m128i d = _mm_sub_epi8(load16(q - back), _mm_set1_epi8('0'));
                run = _mm_and_si128(run, _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d));
                digit[back] = _mm_and_si128(d, run);
            }
            const __m128i low = _mm_add_epi8(digit[0], times10(digit[1]));
            const __m128i high = _mm_add_epi8(digit[2], times10(digit[3]));
            const __m128i end = expand(static_cast<std::uint32_t>(ends >> (16 * k)) & 0xFFFF);
            __m128i first = _mm_add_epi16(_mm_unpacklo_epi8(low, zero),
                                          _mm_mullo_epi16(_mm_unpacklo_epi8(high, zero), hundred));
            __m128i second = _mm_add_epi16(_mm_unpackhi_epi8(low, zero),
                                           _mm_mullo_epi16(_mm_unpackhi_epi8(high, zero), hundred));
            if (Signs) {
                const __m128i neg =
                    expand(static_cast<std::uint32_t>(negative >> (16 * k)) & 0xFFFF);
                first = negate(first, _mm_unpacklo_epi8(neg, neg));
                second = negate(second, _mm_unpackhi_epi8(neg, neg));
            }
            fold(first, _mm_unpacklo_epi8(end, end), acc);
            fold(second, _mm_unpackhi_epi8(end, end), acc);
        }
    }

    // The values of the eight digits in each half of `d` (values 0 to 9),
    // in the first two 32-bit lanes.
    static __m128i convert(__m128i d) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i tens = _mm_set1_epi32(0x0001000A); // 10 and 1 in turn
        __m128i x = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(d, zero), tens),
                                    _mm_madd_epi16(_mm_unpackhi_epi8(d, zero), tens));
        x = _mm_madd_epi16(x, _mm_set1_epi32(0x00010064)); // 100 and 1
        x = _mm_packs_epi32(x, x);
        return _mm_madd_epi16(x, _mm_set1_epi32(0x00012710)); // 10000 and 1
    }

    // The value of the `size` (1 to 16) digits that end at `last`.
    static std::uint64_t value(const char *last, int size) {
        return join(convert(window(last, size)));
    }

    // Folds the numbers of a block, of up to fifteen digits each, into the
    // long extremes one at a time, or two at a time where none has more
    // than eight; false when one is out of range.
    template <bool Wide>
    static bool fold_long(const char *p, std::uint64_t starts, std::uint64_t ends,
                          std::uint64_t negative, Acc &acc) {
        if (Wide)
            return fold_each<Sse2>(p, starts, ends, negative, acc.min, acc.max);
        fold_eights<Sse2>(p, ends, negative, acc.min, acc.max);
        return true;
    }

    // The values of the numbers of up to eight digits that end at `low + 7`
    // and `high + 7`, in the halves of a register, the bytes that are not
    // their digits cleared as the AVX2 form clears them.
    static void eights(const char *low, const char *high, std::uint64_t &a, std::uint64_t &b) {
        const __m128i d = _mm_sub_epi8(halves(low, high), _mm_set1_epi8('0'));
        const __m128i x = convert(_mm_andnot_si128(smear(not_digits(d)), d));
        const auto both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(x));
        a = both & 0xFFFFFFFF;
        b = both >> 32;
    }

    static void reduce(const Acc &acc, std::int32_t &min, std::int32_t &max) {
        alignas(16) std::int16_t lows[8], highs[8];
        _mm_store_si128(reinterpret_cast<__m128i *>(lows), acc.min16);
        _mm_store_si128(reinterpret_cast<__m128i *>(highs), acc.max16);
        for (int i = 0; i < 8; ++i)
            keep(lows[i], highs[i], min, max);
        min = std::min(min, acc.min);
        max = std::max(max, acc.max);
    }
};

#endif

#if SEPCHECK_NEON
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
    static void fold_short(const char *p, std::uint64_t ends, std::uint64_t negative, Acc &acc) {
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
                          std::uint64_t negative, Acc &acc) {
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
#endif

#if SEPCHECK_AVX2
#define SEPCHECK_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))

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
alignas(32) constexpr Weights<2> pair_weights = make_weights<2>();    // halves
alignas(32) constexpr Weights<4> quarter_weights = make_weights<4>(); // quarters

struct Avx2 {
    struct Acc {
        __m256i min16;
        __m256i max16;
        __m256i min; // long numbers, in the even 32-bit lanes
        __m256i max;
    };

    SEPCHECK_TARGET static Acc start() {
        return {_mm256_set1_epi16(most16), _mm256_set1_epi16(least16),
                _mm256_set1_epi32(std::numeric_limits<std::int32_t>::max()),
                _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min())};
    }

    SEPCHECK_TARGET static blocks::Masks classify(const char *p) {
        return blocks::classify_avx2(p);
    }
    SEPCHECK_TARGET static int count(std::uint64_t x) { return __builtin_popcountll(x); }

    SEPCHECK_TARGET static __m256i load32(const void *p) {
        return _mm256_loadu_si256(static_cast<const __m256i *>(p));
    }

    SEPCHECK_TARGET static __m256i pair(const void *low, const void *high) {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(low)), load16(high), 1);
    }

    SEPCHECK_TARGET static __m256i expand(std::uint32_t bits) {
        const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2,
                                                2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
        const __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)), spread);
        const __m256i select = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201));
        return _mm256_cmpeq_epi8(_mm256_and_si256(v, select), select);
    }

    SEPCHECK_TARGET static __m256i times10(__m256i x) {
        const __m256i twice = _mm256_add_epi8(x, x);
        const __m256i four = _mm256_add_epi8(twice, twice);
        return _mm256_add_epi8(_mm256_add_epi8(four, four), twice);
    }

    SEPCHECK_TARGET static void fold(__m256i value, __m256i end, Acc &acc) {
        acc.max16 = _mm256_max_epi16(acc.max16, _mm256_blendv_epi8(acc.max16, value, end));
        acc.min16 = _mm256_min_epi16(acc.min16, _mm256_blendv_epi8(acc.min16, value, end));
    }

    SEPCHECK_TARGET static __m256i negate(__m256i value, __m256i negative) {
        return _mm256_sub_epi16(_mm256_xor_si256(value, negative), negative);
    }

    template <bool Signs>
    SEPCHECK_TARGET static void fold_short(const char *p, std::uint64_t ends,
                                           std::uint64_t negative, Acc &acc) {
        const __m256i nine = _mm256_set1_epi8(9);
        const __m256i weights = _mm256_set1_epi16(0x6401); // 1 for the low pair, 100 for the high
        for (int k = 0; k < block / 32; ++k) {
            const char *q = p + 32 * k;
            __m256i run = _mm256_set1_epi8(-1);
            __m256i digit[4];
            for (int back = 0; back < 4; ++back) {
                const __m256i d = _mm256_sub_epi8(load32(q - back), _mm256_set1_epi8('0'));
                run = _mm256_and_si256(run, _mm256_cmpeq_epi8(_mm256_min_epu8(d, nine), d));
                digit[back] = _mm256_and_si256(d, run);
            }
            const __m256i low = _mm256_add_epi8(digit[0], times10(digit[1]));
            const __m256i high = _mm256_add_epi8(digit[2], times10(digit[3]));
            const __m256i end = expand(static_cast<std::uint32_t>(ends >> (32 * k)));
            __m256i first = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(low, high), weights);
            __m256i second = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(low, high), weights);
            if (Signs) {
                const __m256i neg = expand(static_cast<std::uint32_t>(negative >> (32 * k)));
                first = negate(first, _mm256_unpacklo_epi8(neg, neg));
                second = negate(second, _mm256_unpackhi_epi8(neg, neg));
            }
            fold(first, _mm256_unpacklo_epi8(end, end), acc);
            fold(second, _mm256_unpackhi_epi8(end, end), acc);
        }
    }

    // Where some number has more than eight digits (`Wide`): two numbers a
    // round, one in each half of a register, converted with their signs
    // and checked for range without leaving it. Taking the block's first
    // number again moves no extreme.
    template <bool Wide>
    SEPCHECK_TARGET static bool fold_long(const char *p, std::uint64_t starts, std::uint64_t ends,
                                          std::uint64_t negative, Acc &acc) {
        if (!Wide) {
            fold_eights(p, ends, negative, acc);
            return true;
        }
        const std::uint64_t first_start = starts & (0 - starts);
        const std::uint64_t first_end = ends & (0 - ends);
        __m256i over = _mm256_setzero_si256();
        do {
            // The first of a pair is always there; past the block's last
            // number, the second is the block's first again.
            const std::uint64_t last = static_cast<std::uint64_t>(__builtin_ctzll(ends));
            const std::uint64_t size =
                last - static_cast<std::uint64_t>(__builtin_ctzll(starts)) + 1;
            ends &= ends - 1;
            starts &= starts - 1;
            const std::uint64_t last2 =
                static_cast<std::uint64_t>(__builtin_ctzll(ends ? ends : first_end));
            const std::uint64_t size2 =
                last2 - static_cast<std::uint64_t>(__builtin_ctzll(starts ? starts : first_start)) +
                1;
            ends &= ends - 1;
            starts &= starts - 1;
            const std::uint64_t signs = (negative >> last & 1) | (negative >> last2 & 1) << 1;
            const __m256i bytes = pair(p + last - 15, p + last2 - 15);
            const __m256i keep = pair(tail_masks + size, tail_masks + size2);
            const __m256i d = _mm256_and_si256(_mm256_sub_epi8(bytes, _mm256_set1_epi8('0')), keep);
            __m256i x = _mm256_maddubs_epi16(d, load32(pair_weights.w[signs]));
            x = _mm256_madd_epi16(x, _mm256_set1_epi32(0x00010064)); // 100 and 1
            x = _mm256_packs_epi32(x, x);
            x = _mm256_madd_epi16(x, _mm256_set1_epi32(0x00012710)); // 10000 and 1
            const __m256i last8 = _mm256_shuffle_epi32(x, 0xF5);
            // The first eight digits times 10^8, plus the last eight.
            const __m256i value =
                _mm256_add_epi64(_mm256_mul_epi32(x, _mm256_set1_epi64x(100000000)),
                                 _mm256_mul_epi32(last8, _mm256_set1_epi64x(1)));
            // In range when adding 2^31 leaves nothing above the low 32 bits.
            over = _mm256_or_si256(
                over,
                _mm256_srli_epi64(_mm256_add_epi64(value, _mm256_set1_epi64x(0x80000000)), 32));
            acc.min = _mm256_min_epi32(acc.min, value);
            acc.max = _mm256_max_epi32(acc.max, value);
        } while (ends);
        return _mm256_testz_si256(over, over);
    }

    // Where no number has more than eight digits: four a round, one in each
    // quarter of a register, from the eight bytes that end at its last
    // digit. Each quarter's bytes that are not digits are smeared down over
    // the bytes before them, which leaves just its number's digits without
    // looking for where the number starts. Always in range.
    SEPCHECK_TARGET static void fold_eights(const char *p, std::uint64_t ends,
                                            std::uint64_t negative, Acc &acc) {
        const std::uint64_t first_end = ends & (0 - ends);
        const __m256i ten = _mm256_set1_epi8(10);
        do {
            int last[4];
            unsigned signs = 0;
            for (int i = 0; i < 4; ++i) {
                // Past the block's last number, its first again.
                last[i] = __builtin_ctzll(ends ? ends : first_end);
                signs |= static_cast<unsigned>(negative >> last[i] & 1) << i;
                ends &= ends - 1;
            }
            const __m256i bytes = _mm256_inserti128_si256(
                _mm256_castsi128_si256(halves(p + last[0] - 7, p + last[1] - 7)),
                halves(p + last[2] - 7, p + last[3] - 7), 1);
            const __m256i d = _mm256_sub_epi8(bytes, _mm256_set1_epi8('0'));
            __m256i stop = _mm256_cmpeq_epi8(_mm256_max_epu8(d, ten), d); // not a digit
            stop = _mm256_or_si256(stop, _mm256_srli_epi64(stop, 8));
            stop = _mm256_or_si256(stop, _mm256_srli_epi64(stop, 16));
            stop = _mm256_or_si256(stop, _mm256_srli_epi64(stop, 32));
            __m256i x = _mm256_maddubs_epi16(_mm256_andnot_si256(stop, d),
                                             load32(quarter_weights.w[signs]));
            x = _mm256_madd_epi16(x, _mm256_set1_epi32(0x00010064)); // 100 and 1
            x = _mm256_packs_epi32(x, x);
            x = _mm256_madd_epi16(x, _mm256_set1_epi32(0x00012710)); // 10000 and 1
            // Each half holds its two numbers in its first two lanes: the
            // extremes keep them in the even ones.
            x = _mm256_shuffle_epi32(x, 0x50);
            acc.min = _mm256_min_epi32(acc.min, x);
            acc.max = _mm256_max_epi32(acc.max, x);
        } while (ends);
    }

    SEPCHECK_TARGET static void reduce(const Acc &acc, std::int32_t &min, std::int32_t &max) {
        alignas(32) std::int16_t lows[16], highs[16];
        _mm256_store_si256(reinterpret_cast<__m256i *>(lows), acc.min16);
        _mm256_store_si256(reinterpret_cast<__m256i *>(highs), acc.max16);
        for (int i = 0; i < 16; ++i)
            keep(lows[i], highs[i], min, max);
        alignas(32) std::int32_t least[8], most[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(least), acc.min);
        _mm256_store_si256(reinterpret_cast<__m256i *>(most), acc.max);
        for (int i = 0; i < 8; i += 2) {
            min = std::min(min, least[i]);
            max = std::max(max, most[i]);
        }
    }
};
#endif

template <typename Form>
inline Stop run(const char *p, const char *to, std::int32_t wanted, Extremes &group) {
    typename Form::Acc acc = Form::start();
    std::int32_t taken = 0;
    while (taken < wanted && to - p >= reach) {
        const blocks::Masks m = Form::classify(p);
        // A byte of no kind, or a sign without a digit after it.
        const std::uint64_t bad = ~(m.digit | m.space | m.sign) | (m.sign & ~(m.digit >> 1));
        std::uint64_t spaces = m.space;
        if (bad)
            spaces &= (bad & (0 - bad)) - 1; // the white space before the first of them
        if (!spaces)
            break;
        // The block is used up to its last white space, which ends every
        // number before it; the next block starts there.
        int cut = block - __builtin_clzll(spaces);
        std::uint64_t digit = m.digit & (~std::uint64_t{0} >> (block - cut)); // cut is 1 to 64
        std::uint64_t starts = digit & ~(digit << 1);
        std::uint64_t ends = digit & ~(digit >> 1);
        int numbers = Form::count(starts);
        if (numbers >= wanted - taken) {
            // The group ends in this block, at its last number's last digit.
            numbers = wanted - taken;
            std::uint64_t last = ends;
            for (int k = 1; k < numbers; ++k)
                last &= last - 1;
            cut = __builtin_ctzll(last) + 1;
            const std::uint64_t used = ~std::uint64_t{0} >> (block - cut);
            digit &= used;
            starts &= used;
            ends &= used;
        }
        // Adding a run's first bit carries through the run: what the carry
        // clears are the digits of negative numbers.
        const std::uint64_t negative = digit & ~(digit + (starts & (m.minus << 1)));
        const std::uint64_t five = blocks::runs_of(digit, 5);
        if (!five) {
            if (negative)
                Form::template fold_short<true>(p, ends, ends & negative, acc);
            else
                Form::template fold_short<false>(p, ends, 0, acc);
        } else {
            // A number too long for a window, or out of range, is left to
            // the byte reader, and so is the block it stands in.
            // Runs of five that end four apart make a run of nine; runs of
            // nine seven apart, one of sixteen.
            const std::uint64_t nine = five & (five << 4);
            if (nine & (nine << 7))
                break;
            const typename Form::Acc before = acc;
            if (!(nine ? Form::template fold_long<true>(p, starts, ends, negative, acc)
                       : Form::template fold_long<false>(p, starts, ends, negative, acc))) {
                acc = before;
                break;
            }
        }
        taken += numbers;
        p += cut;
    }
    Form::reduce(acc, group.min, group.max);
    return {p, taken};
}

// Each form is built as one function with everything it calls inlined into
// it, so that the AVX2 form is AVX2 throughout.
#if defined(__SSE2__)
__attribute__((flatten)) Stop run_sse2(const char *from, const char *to, std::int32_t wanted,
                                       Extremes &group) {
    return run<Sse2>(from, to, wanted, group);
}
#endif

#if SEPCHECK_NEON
__attribute__((flatten)) Stop run_neon(const char *from, const char *to, std::int32_t wanted,
                                       Extremes &group) {
    return run<Neon>(from, to, wanted, group);
}
#endif

#if SEPCHECK_AVX2
SEPCHECK_TARGET __attribute__((flatten)) Stop run_avx2(const char *from, const char *to,
                                                       std::int32_t wanted, Extremes &group) {
    return run<Avx2>(from, to, wanted, group);
}
#endif

} // namespace

#endif

#if SEPCHECK_AVX2
// The AVX-512 form, in a file of its own.
bool avx512_runs();
Kernel avx512_kernel();
#endif

std::string_view name(Isa isa) {
    switch (isa) {
    case Isa::scalar:
        return "scalar";
    case Isa::sse2:
        return "sse2";
    case Isa::avx2:
        return "avx2";
    case Isa::avx512:
        return "avx512";
    case Isa::neon:
        return "neon";
    }
    return "?";
}

bool named(std::string_view text, Isa &isa) {
    for (const Isa each : every_isa)
        if (name(each) == text) {
            isa = each;
            return true;
        }
    return false;
}

bool runs_here(Isa isa) {
    switch (isa) {
    case Isa::scalar:
        return true;
    case Isa::sse2:
#if defined(__SSE2__)
        return true;
#else
        return false;
#endif
    case Isa::avx2:
#if SEPCHECK_AVX2
        static const bool avx2 = blocks::have_avx2();
        return avx2;
#else
        return false;
#endif
    case Isa::neon:
#if SEPCHECK_NEON
        return true;
#else
        return false;
#endif
    case Isa::avx512:
#if SEPCHECK_AVX2
        static const bool avx512 = avx512_runs();
        return avx512;
#else
        return false;
#endif
    }
    return false;
}

Isa widest() {
    for (const Isa each : every_isa)
        if (runs_here(each))
            return each;
    return Isa::scalar;
}

namespace {
// Found on first use, from main rather than a static constructor, where the
// processor's features may not yet have been read; set, if at all, at the
// program's start, before any thread reads it.
Isa &the_chosen() {
    static Isa isa = widest();
    return isa;
}
} // namespace

Isa chosen() {
    return the_chosen();
}

void choose(Isa isa) {
    the_chosen() = isa;
}

Kernel kernel(Isa isa) {
    switch (isa) {
#if defined(__SSE2__)
    case Isa::sse2:
        return run_sse2;
#endif
#if SEPCHECK_AVX2
    case Isa::avx2:
        return run_avx2;
    case Isa::avx512:
        return avx512_kernel();
#endif
#if SEPCHECK_NEON
    case Isa::neon:
        return run_neon;
#endif
    default:
        return nullptr;
    }
}

LineCount lines(Isa isa) {
#if SEPCHECK_AVX2
    if (isa == Isa::avx2 || isa == Isa::avx512)
        return blocks::count_lines_avx2;
#endif
    (void)isa;
    return blocks::count_lines;
}

} // namespace sepcheck::kernel
