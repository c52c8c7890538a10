// The AVX2 form of the block kernel.
#include "forms.hpp"

#if SEPCHECK_AVX2_AVX512
#include "avx2.hpp"
#include "avx2_tables.hpp"
#include "generic.hpp"
#include "sse2.hpp"

namespace sepcheck::kernel {
namespace {

using namespace avx2_tables;

#define SEPCHECK_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))

// The leading zeros of `x` by LZCNT, which every processor of this form has
// (`have_avx2`). Spelt out for the pair path alone: with LZCNT in the
// form's target, GCC counts every run of leading zeros with it, and the
// block loop's last white space, a BSR alone now, would take a LZCNT and
// an XOR.
inline std::uint64_t leading_zeros(std::uint64_t x) {
    std::uint64_t n;
    asm("lzcnt %1, %0" : "=r"(n) : "r"(x) : "cc");
    return n;
}

SEPCHECK_TARGET inline const Constants *hidden() {
    const Constants *k = &constants;
    asm volatile("" : "+r"(k));
    return k;
}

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
    // The bytes a block may not hold, as `bad_bytes`, but marking the byte
    // after a sign that is not a digit, not the sign: a sign in the block's
    // last byte has its digit in the next block, and with random signs one
    // block in sixteen or so ends in one, which made the loop's branch on
    // these bytes a guess. The white space kept before the first of them is
    // the same, a sign being none. (Cachegrind: 1.0-1.8 mispredicts a KB
    // fewer on the signed shapes and one instruction a block fewer on all;
    // on SSE2 it took two fewer too but timed up to 3 % slower on signed7.)
    SEPCHECK_TARGET static std::uint64_t bad(const blocks::Masks &m) {
        return ~(m.digit | ((m.space | m.sign) & ~(m.sign << 1)));
    }

    SEPCHECK_TARGET static __m256i load32(const void *p) {
        return _mm256_loadu_si256(static_cast<const __m256i *>(p));
    }

    SEPCHECK_TARGET static __m256i pair(const void *low, const void *high) {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(low)), load16(high), 1);
    }

    // The bits of one half of a block's mask as bytes of 0 or 0xFF. The
    // whole mask is broadcast, once for both halves, and each half picks
    // its four bytes, which takes one move and one broadcast a mask fewer
    // than a broadcast of each half.
    SEPCHECK_TARGET static __m256i expand(std::uint64_t bits, int half, const Constants *k) {
        const __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi64x(static_cast<long long>(bits)),
                                              load32(k->spread[half]));
        const __m256i select = load32(k->select);
        return _mm256_cmpeq_epi8(_mm256_and_si256(v, select), select);
    }

    // Byte j of the result is byte j - N of `x`; `t` is the 16 bytes before
    // `x` and its low 16 bytes (see `before`).
    template <int N> SEPCHECK_TARGET static __m256i up(__m256i x, __m256i t) {
        return _mm256_alignr_epi8(x, t, 16 - N);
    }
    SEPCHECK_TARGET static __m256i before(__m256i earlier, __m256i x) {
        return _mm256_permute2x128_si256(earlier, x, 0x21);
    }

    // The digits of the 32 bytes at `q`, zero for bytes that are not one.
    SEPCHECK_TARGET static __m256i digits_at(const char *q, const Constants *k) {
        const __m256i d = _mm256_sub_epi8(load32(q), load32(k->zeros));
        return _mm256_and_si256(d, _mm256_cmpeq_epi8(_mm256_min_epu8(d, load32(k->nines)), d));
    }
    // A base-100 digit at every byte: 10 times the digit before it plus its
    // own, from `digits` and the 32 `earlier` ones.
    SEPCHECK_TARGET static __m256i pairs(__m256i digits, __m256i earlier, const Constants *k) {
        const __m256i weights = load32(k->tens);
        const __m256i even = _mm256_maddubs_epi16(up<1>(digits, before(earlier, digits)), weights);
        const __m256i odd = _mm256_maddubs_epi16(digits, weights);
        return _mm256_or_si256(even, _mm256_slli_epi16(odd, 8));
    }

    // The extremes of the numbers of five to eight digits that end in one
    // half of a block, in 32-bit lanes (their ends are at least six bytes
    // apart, so a lane holds at most one), a lane with none holding the far
    // ends of the range; the numbers of up to four digits go into the
    // 16-bit extremes (any two ends are two bytes apart or more). From the
    // base-100 digits `v0`, with `t` the bytes before them (see `before`),
    // and the block's ends of each kind as bits.
    struct Extremes32 {
        __m256i min, max;
    };
    struct Ends {
        std::uint64_t longs, negative, seven, shorts, three;
    };
    SEPCHECK_TARGET static Extremes32 fold_half(__m256i v0, __m256i t, const Ends &bits, int half,
                                                const Constants *k, Acc &acc) {
        const __m256i ends = expand(bits.longs, half, k), negative = expand(bits.negative, half, k);
        const __m256i hundred = load32(k->hundreds);
        const __m256i zero = _mm256_setzero_si256();
        const __m256i v1 = up<2>(v0, t), v2 = up<4>(v0, t), v3 = up<6>(v0, t);
        // Weights that are the sign at an end and zero elsewhere leave each
        // number's value in the lane of its end and nothing in the others.
        const __m256i w1 =
            _mm256_or_si256(_mm256_abs_epi8(ends), _mm256_and_si256(negative, ends)); // -1 or 1
        const __m256i w100 = _mm256_sign_epi8(hundred, w1);
        const __m256i low4 =
            _mm256_add_epi16(_mm256_maddubs_epi16(v0, w1), _mm256_maddubs_epi16(v1, w100));
        const __m256i high4 = _mm256_add_epi16(
            _mm256_maddubs_epi16(v2, w1),
            _mm256_maddubs_epi16(v3, _mm256_and_si256(w100, expand(bits.seven, half, k))));
        const __m256i value = _mm256_add_epi32(_mm256_madd_epi16(low4, load32(k->ones)),
                                               _mm256_madd_epi16(high4, load32(k->by10000)));
        if (bits.shorts) {
            const __m256i shorts = expand(bits.shorts, half, k);
            const __m256i s1 =
                _mm256_or_si256(_mm256_abs_epi8(shorts), _mm256_and_si256(negative, shorts));
            fold_fours(v0, v1, s1, expand(bits.three, half, k), k, acc);
        }
        // A lane with no end holds zero: INT32_MAX for the minimum and
        // INT32_MIN for the maximum instead.
        const __m256i none = _mm256_cmpeq_epi32(w1, zero);
        return {_mm256_or_si256(value, _mm256_srli_epi32(none, 1)),
                _mm256_or_si256(value, _mm256_slli_epi32(none, 31))};
    }

    // The numbers of up to four digits that end in one half of a block into
    // the 16-bit extremes (any two ends are two bytes apart or more, so a
    // lane holds at most one), from the base-100 digits `v0` at every byte
    // and `v1` two bytes before, with `w1` -1 or 1 at each end by its sign
    // and 0 elsewhere, and `three` the ends of numbers of three digits or
    // four, whose `v1` counts.
    SEPCHECK_TARGET static void fold_fours(__m256i v0, __m256i v1, __m256i w1, __m256i three,
                                           const Constants *k, Acc &acc) {
        const __m256i w100 = _mm256_and_si256(_mm256_sign_epi8(load32(k->hundreds), w1), three);
        const __m256i s =
            _mm256_add_epi16(_mm256_maddubs_epi16(v0, w1), _mm256_maddubs_epi16(v1, w100));
        const __m256i empty = _mm256_cmpeq_epi16(w1, _mm256_setzero_si256());
        acc.min16 = _mm256_min_epi16(acc.min16, _mm256_blendv_epi8(s, acc.min16, empty));
        acc.max16 = _mm256_max_epi16(acc.max16, _mm256_blendv_epi8(s, acc.max16, empty));
    }

    // Where no number has more than four digits: every number of the block
    // at once from a base-100 digit at every byte, as the long numbers'
    // whole-block way below takes the short ones among them (this took a
    // sixth fewer instructions than four loads a byte further back each,
    // and no byte before the block).
    template <bool Signs>
    SEPCHECK_TARGET static void fold_short(const char *p, std::uint64_t digit, std::uint64_t ends,
                                           std::uint64_t negative, Acc &acc) {
        const Constants *k = hidden();
        const std::uint64_t three = ends & digit << 1 & digit << 2;
        const __m256i low = digits_at(p, k), high = digits_at(p + 32, k);
        const __m256i zero = _mm256_setzero_si256();
        const __m256i v0low = pairs(low, zero, k), v0high = pairs(high, low, k);
        const __m256i v0[2] = {v0low, v0high}, earlier[2] = {zero, v0low};
        for (int half = 0; half < block / 32; ++half) {
            const __m256i end = expand(ends, half, k);
            __m256i w1 = _mm256_abs_epi8(end);
            if (Signs) // `negative` holds ends only
                w1 = _mm256_or_si256(w1, expand(negative, half, k));
            fold_fours(v0[half], up<2>(v0[half], before(earlier[half], v0[half])), w1,
                       expand(three, half, k), k, acc);
        }
    }

    // Where some number has five to eight digits and none more: every
    // number of the block at once, with no trip per number, from a base-100
    // digit at every byte moved back 2, 4 and 6 bytes, so that each
    // number's pairs stand at its last digit; a pair counts only where the
    // number's run of digits reaches it (the runs of 3, 5 and 7), so that
    // nothing of the number before comes in. Always in range.
    //
    // Not inlined into the loop: there its registers pushed the loop's own
    // onto the stack, which cost every block, of any kind, some 6 % more
    // instructions (counted with cachegrind).
    SEPCHECK_TARGET __attribute__((noinline)) static void
    fold_eights(const char *p, std::uint64_t starts, std::uint64_t ends, std::uint64_t negative,
                Acc &acc) {
        // (Through `hidden`, the constants stay in memory operands instead
        // of being loaded into registers first: 3 % fewer instructions on
        // such blocks.)
        const Constants *k = hidden();
        const std::uint64_t digit = (ends - starts) + ends;
        // Bit j of run_n: the n bytes up to j are digits.
        const std::uint64_t run2 = digit & digit << 1, run3 = run2 & digit << 2;
        const std::uint64_t run4 = run2 & run2 << 2, run5 = run4 & digit << 4;
        const std::uint64_t longs = ends & run5, shorts = ends & ~longs;
        const Ends bits = {longs, ends & negative, ends & run4 & run3 << 4, shorts, shorts & run3};
        const __m256i low = digits_at(p, k), high = digits_at(p + 32, k);
        const __m256i zero = _mm256_setzero_si256();
        const __m256i v0low = pairs(low, zero, k), v0high = pairs(high, low, k);
        const Extremes32 a = fold_half(v0low, before(zero, v0low), bits, 0, k, acc);
        const Extremes32 b = fold_half(v0high, before(v0low, v0high), bits, 1, k, acc);
        // The long numbers' extremes keep their values in the even lanes.
        __m256i least = _mm256_min_epi32(a.min, b.min), most = _mm256_max_epi32(a.max, b.max);
        least = _mm256_min_epi32(least, _mm256_shuffle_epi32(least, 0xF5));
        most = _mm256_max_epi32(most, _mm256_shuffle_epi32(most, 0xF5));
        acc.min = _mm256_min_epi32(acc.min, least);
        acc.max = _mm256_max_epi32(acc.max, most);
    }

    // Where no number has more than eight digits and the block holds at
    // most `quarters_up_to` numbers: four a round, one in each quarter of a
    // register, from the eight bytes that end at its last digit, in a fixed
    // number of rounds with no branch (the rounds a loop took by the count
    // were mispredicted often enough to cost more than an idle round). Each
    // quarter's bytes that are not digits are smeared down over the bytes
    // before them, which leaves just its number's digits without looking
    // for where the number starts. Past the block's last number comes its
    // first again, which moves no extreme. Always in range.
    SEPCHECK_TARGET static void fold_quarters(const char *p, std::uint64_t ends,
                                              std::uint64_t negative, int numbers, Acc &acc) {
        const std::uint64_t first_end = ends & (0 - ends);
        const Constants *k = hidden();
        const __m256i ten = load32(k->tens8);
        // The numbers' signs in order, one bit each, gathered at once; past
        // the last number, the first one's again.
        const auto in_order = static_cast<unsigned>(_pext_u64(negative, ends));
        const unsigned past = ~0u << numbers;
        const unsigned all_signs = in_order | (past & (0u - (in_order & 1)));
        for (int round = 0; round < (blocks::quarters_up_to + 3) / 4; ++round) {
            std::uint64_t last[4]; // (as int, each was sign-extended for its load)
            const unsigned signs = all_signs >> (4 * round) & 0xF;
            for (int i = 0; i < 4; ++i) {
                last[i] = static_cast<std::uint64_t>(__builtin_ctzll(ends ? ends : first_end));
                ends &= ends - 1;
            }
            const __m256i bytes = _mm256_inserti128_si256(
                _mm256_castsi128_si256(halves(p + last[0] - 7, p + last[1] - 7)),
                halves(p + last[2] - 7, p + last[3] - 7), 1);
            const __m256i d = _mm256_sub_epi8(bytes, load32(k->zeros));
            __m256i stop = _mm256_cmpeq_epi8(_mm256_max_epu8(d, ten), d); // not a digit
            stop = _mm256_or_si256(stop, _mm256_srli_epi64(stop, 8));
            stop = _mm256_or_si256(stop, _mm256_srli_epi64(stop, 16));
            stop = _mm256_or_si256(stop, _mm256_srli_epi64(stop, 32));
            __m256i x = _mm256_maddubs_epi16(_mm256_andnot_si256(stop, d),
                                             load32(k->quarter_weights.w[signs]));
            x = _mm256_madd_epi16(x, load32(k->pairs_by100));
            x = _mm256_packs_epi32(x, x);
            x = _mm256_madd_epi16(x, load32(k->fours_by10000));
            // Each half holds its two numbers in its first two lanes: the
            // extremes keep them in the even ones.
            x = _mm256_shuffle_epi32(x, 0x50);
            acc.min = _mm256_min_epi32(acc.min, x);
            acc.max = _mm256_max_epi32(acc.max, x);
        }
    }

    // Where some number has more than eight digits (`Wide`): two numbers a
    // round, one in each half of a register, converted with their signs
    // and checked for range without leaving it. Taking the block's first
    // number again moves no extreme.
    template <bool Wide>
    SEPCHECK_TARGET static bool fold_long(const char *p, std::uint64_t starts, std::uint64_t ends,
                                          std::uint64_t negative, int numbers, Acc &acc) {
        if (!Wide) {
            if (numbers <= blocks::quarters_up_to)
                fold_quarters(p, ends, negative, numbers, acc);
            else
                fold_eights(p, starts, ends, negative, acc);
            return true;
        }
        const Constants *k = hidden();
        const std::uint64_t first_end = ends & (0 - ends);
        // The numbers' signs in order, gathered at once (a block ends at
        // most 32 numbers); past the last number, the first one's again.
        // Kept at bit 5 and up, where a pair's two make its row of weights.
        std::uint64_t signs_left = _pext_u64(negative, ends);
        signs_left |= (~std::uint64_t{0} << numbers) & (0 - (signs_left & 1));
        signs_left <<= 5;
        // The extremes in locals, written back only when every number is
        // in range, so that the caller's copy of them for that case costs
        // no moves in the loop.
        __m256i least = acc.min, most = acc.max;
        __m256i over = _mm256_setzero_si256();
        do {
            // The constants hidden again each round: loop-invariant, GCC
            // loaded six of them into registers before the loop, six
            // instructions a block more than their folding into the
            // instructions that use them.
            asm volatile("" : "+r"(k));
            // The first of a pair is always there; past the block's last
            // number, the second is the block's first again.
            const std::uint64_t last = static_cast<std::uint64_t>(__builtin_ctzll(ends));
            ends &= ends - 1;
            const std::uint64_t last2 =
                static_cast<std::uint64_t>(__builtin_ctzll(ends ? ends : first_end));
            ends &= ends - 1;
            // Each one's start is the last start up to its end: with the
            // starts moved up to put its end at the top bit, the leading
            // zeros are how far back from its end it starts. (Found from
            // below its end, by BZHI and BSR, the start took two steps more
            // on the way to the load of its tail, which the round waits
            // for: 4-7 % more time on the wide shapes.)
            const std::uint64_t back = leading_zeros(starts << (63 - last));
            const std::uint64_t back2 = leading_zeros(starts << (63 - last2));
            const std::uint64_t row = signs_left & (3 << 5);
            signs_left >>= 2;
            const __m256i bytes = pair(p + last - 15, p + last2 - 15);
            // Its digits less '0', and the bytes before it gone to zero: a
            // saturating subtraction of 0xFF from them, in one step where a
            // subtraction and a mask took two on the round's longest chain.
            const __m256i d = _mm256_subs_epu8(
                bytes, pair(k->tail_subtrahends + 1 + back, k->tail_subtrahends + 1 + back2));
            __m256i x = _mm256_maddubs_epi16(
                d, load32(reinterpret_cast<const char *>(k->pair_weights.w) + row));
            x = _mm256_madd_epi16(x, load32(k->pairs_by100));
            x = _mm256_packs_epi32(x, x);
            x = _mm256_madd_epi16(x, load32(k->fours_by10000));
            const __m256i last8 = _mm256_shuffle_epi32(x, 0xF5);
            // The first eight digits times 10^8, plus the last eight.
            const __m256i value = _mm256_add_epi64(_mm256_mul_epi32(x, load32(k->by10e8)),
                                                   _mm256_mul_epi32(last8, load32(k->one64)));
            // In range when adding 2^31 leaves nothing above the low 32 bits.
            over = _mm256_or_si256(
                over, _mm256_srli_epi64(_mm256_add_epi64(value, load32(k->half_range)), 32));
            least = _mm256_min_epi32(least, value);
            most = _mm256_max_epi32(most, value);
            // (Without this GCC leaves each round's extremes in registers
            // of their own and copies them back: two moves a pair.)
            asm("" : "+x"(least), "+x"(most));
        } while (ends);
        if (!_mm256_testz_si256(over, over))
            return false;
        acc.min = least;
        acc.max = most;
        return true;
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

} // namespace

// Built as one function with everything it calls inlined into it but
// `fold_eights`, so that it is AVX2 throughout (that one is AVX2 by its own
// attribute).
SEPCHECK_TARGET __attribute__((flatten)) Stop forms::avx2(const char *from, const char *to,
                                                          std::int32_t wanted, Extremes &group) {
    return run<Avx2>(from, to, wanted, group);
}

} // namespace sepcheck::kernel

#endif
