// The SSE2 form of the block kernel, which every x86-64 processor can run.
#include "forms.hpp"

#if defined(__SSE2__)
#include "generic.hpp"
#include "sse2.hpp"

namespace sepcheck::kernel {
namespace {

// The digits of the window of sixteen bytes that ends at `last`, as values
// 0 to 9, with every byte before the last `size` cleared. A number of
// sixteen digits would leave no room for its sign: fifteen at most.
inline __m128i window(const char *last, int size) {
    const __m128i digits = _mm_sub_epi8(load16(last - 15), _mm_set1_epi8('0'));
    return _mm_and_si128(digits, load16(tail_masks + size));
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
    static std::uint64_t bad(const blocks::Masks &m) { return bad_bytes(m); }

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
    static void fold_short(const char *p, std::uint64_t, std::uint64_t ends, std::uint64_t negative,
                           Acc &acc) {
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
                          std::uint64_t negative, int, Acc &acc) {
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

} // namespace

// Built as one function with everything it calls inlined into it.
__attribute__((flatten)) Stop forms::sse2(const char *from, const char *to, std::int32_t wanted,
                                          Extremes &group) {
    return run<Sse2>(from, to, wanted, group);
}

} // namespace sepcheck::kernel

#endif
