// The AVX-512 form of the block kernel (F, BW, VL, VBMI, VBMI2). It keeps
// the kernel's contract (see kernel.hpp) with a design of its own, since
// 64-byte registers make another one pay: windows of 64 bytes that step by
// 53, each owning its bytes 10 to 62, so that the 10 before them hold the
// rest of any number of up to ten digits that ends in its own part, with
// its sign and an eleventh digit that would make it too long, and the one
// after them says whether a number ends at 62. Nothing is carried from one
// window to the next but the extremes.
//
// In each window:
//  - one 128-byte table lookup (vpermi2b, in the manner of simdjson's byte
//    classification) sorts the bytes into signs and bytes a well-formed
//    input may hold, and the digits are found by their range and the minus
//    signs by a compare;
//  - the ends of numbers, the runs of digits and the negative numbers are
//    bit masks, as in the other forms;
//  - V0[j] = 10 d[j-1] + d[j] is a base-100 digit at every byte (negative
//    in a negative number, so that every sum made of it has the number's
//    sign), and V1..V4
//    are V0 moved back 2, 4, 6 and 8 bytes where the run reaches, so that
//    byte j of V0..V4 holds the base-100 digits of the number ending at j
//    (evaluation at every position, after the published SIMD parsers of
//    integer series);
//  - by the widest number that ends in it, a window of numbers of one or
//    two digits folds V0 as bytes, one of up to four V0 + 100 V1 in 16-bit
//    lanes, and one of up to ten gathers the five digit pairs at the ends
//    (vpcompressb of the end positions, vpermt2b) and combines them by
//    multiply-adds (the SIMD form of the SWAR digit conversion), then
//    checks the range in 32-bit lanes. Where a run of batches holds no
//    number of nine digits or more, the batches leave out the fifth pair
//    and the range check (see `Longs`).
// A window with anything else in its own part, or a number out of range,
// is left to the byte reader, from just after the last number folded.
#include "forms.hpp"

#if SEPCHECK_AVX2_AVX512
#include <immintrin.h>

// GCC 12 warns that its own AVX-512 intrinsics read a value they leave
// undefined on purpose (the lanes a mask discards).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <climits>

#include "avx512.hpp"
#include "avx512_tables.hpp"
#include "blocks.hpp"

namespace sepcheck::kernel {
namespace {

#define SEPCHECK_AVX512_TARGET                                                                     \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt,"      \
                          "lzcnt")))

// A window's own part is its bytes 10 to 62: byte 63 only tells whether a
// number ends at 62, so that no byte past the window is read.
constexpr int before = 10;        // bytes of a window before its own part
constexpr int step = 63 - before; // its own part
constexpr std::uint64_t owned = (~std::uint64_t{0} << before) & ~(std::uint64_t{1} << 63);

using namespace avx512_tables;

SEPCHECK_AVX512_TARGET inline __m512i load(const void *p) {
    return _mm512_loadu_si512(p);
}

struct Acc {
    __m512i min8, max8, min16, max16, min32, max32;
};

SEPCHECK_AVX512_TARGET inline void reduce(const Acc &acc, Extremes &group) {
    // A lane no number reached holds its starting value, which no number of
    // its class can have: one or two digits stay within -99..99, four within
    // -9999..9999.
    alignas(64) signed char lo8[64], hi8[64];
    alignas(64) std::int16_t lo16[32], hi16[32];
    alignas(64) std::int32_t lo32[16], hi32[16];
    _mm512_store_si512(lo8, acc.min8);
    _mm512_store_si512(hi8, acc.max8);
    _mm512_store_si512(lo16, acc.min16);
    _mm512_store_si512(hi16, acc.max16);
    _mm512_store_si512(lo32, acc.min32);
    _mm512_store_si512(hi32, acc.max32);
    for (int i = 0; i < 64; ++i) {
        if (lo8[i] != SCHAR_MAX)
            group.min = std::min<std::int32_t>(group.min, lo8[i]);
        if (hi8[i] != SCHAR_MIN)
            group.max = std::max<std::int32_t>(group.max, hi8[i]);
    }
    for (int i = 0; i < 32; ++i) {
        if (lo16[i] != SHRT_MAX)
            group.min = std::min<std::int32_t>(group.min, lo16[i]);
        if (hi16[i] != SHRT_MIN)
            group.max = std::max<std::int32_t>(group.max, hi16[i]);
    }
    for (int i = 0; i < 16; ++i) {
        group.min = std::min(group.min, lo32[i]);
        group.max = std::max(group.max, hi32[i]);
    }
}

// The registers every window uses, loaded once.
struct Constants {
    __m512i classes_low, classes_high, tens, back2, by100, by10000, zero;
};

// How a window takes numbers of five digits or more: with all five pairs
// and the range check (`ten`); the same, keeping the top pairs in `tops`
// and saying which numbers it took so (`probe`); or, for a batch that may
// hold only numbers of up to eight digits, always in range, without the
// fifth pair and the check, saying which have nine digits or more, which it
// got wrong (`eight`).
enum class Longs { ten, probe, eight };

// What a window found: anything in its own part that is the byte reader's
// (only a careful window says so; a quick one leaves it in `Flags`); how
// many numbers it folded, and their ends; and, where its `Longs` asks, the
// ends of some of them: in a probe those of five digits or more, in an
// `eight` window those of nine or more.
struct Found {
    bool bad;
    int numbers;
    std::uint64_t ends;
    std::uint64_t longs;
};

// What the quick windows of a batch leave for one look at its end: the
// bytes of their own parts that are the byte reader's, as bits and as the
// signed minimum of the classes, and, in the sign bit of a 32-bit lane, a
// number out of range.
struct Flags {
    std::uint64_t bytes;
    __m512i worst, wrapped;
};

// The bits set in `m`. The compiler clears popcnt's output first, for
// processors that wait on its old value; none with AVX-512 does, and that
// was an instruction in every window.
inline int count(std::uint64_t m) {
    std::uint64_t n;
    __asm__("popcnt %1, %0" : "=r"(n) : "r"(m));
    return static_cast<int>(n);
}

SEPCHECK_AVX512_TARGET inline __m512i classify(__m512i bytes, const Constants &k) {
    // Bytes from 0x80 up index the table as their low seven bits do; the
    // signed minimum with the byte itself gives them a class of their own,
    // from 0x80 up, which no byte a well-formed input may hold has.
    return _mm512_min_epi8(_mm512_permutex2var_epi8(k.classes_low, bytes, k.classes_high), bytes);
}

// Each byte less '0': a digit's value where the byte is a digit.
SEPCHECK_AVX512_TARGET inline __m512i digit_values(__m512i bytes) {
    return _mm512_sub_epi8(bytes, _mm512_set1_epi8('0'));
}

// The digits, found from the bytes themselves (their `digit_values` from 0
// to 9), where a test of the classes waits on the table lookup too. Every
// window's vector work waits on this mask: windows took up to 7 % less
// time so (numbers of nine digits or more 5-7 %, of seven or eight 4-7 %).
// A byte from 0x80 up, which the classes set apart, is no digit here
// either.
SEPCHECK_AVX512_TARGET inline __mmask64 digits_in(__m512i values) {
    return _mm512_cmplt_epu8_mask(values, _mm512_set1_epi8(10));
}

SEPCHECK_AVX512_TARGET inline __mmask64 digits_of(__m512i bytes) {
    return digits_in(digit_values(bytes));
}

SEPCHECK_AVX512_TARGET inline __mmask64 minus_signs(__m512i bytes) {
    return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('-'));
}

// The ends of the numbers in the own part of the window at `p`.
SEPCHECK_AVX512_TARGET inline std::uint64_t ends_in(const char *p) {
    const std::uint64_t d = digits_of(load(p));
    return d & ~(d >> 1) & owned;
}

// What `lanes` gathers the last eight digits of the numbers that end in
// `ends` from: byte n of `at` is where the n-th ends, and V0..V3 hold their
// pairs there.
struct Gathered {
    __m512i at, v0, v1, v2, v3;
};

SEPCHECK_AVX512_TARGET inline Gathered gather(std::uint64_t ends, __m512i v0, __m512i v1,
                                              __m512i v2, __m512i v3, const Tables *t) {
    return {_mm512_maskz_compress_epi8(ends, load(t->iota)), v0, v1, v2, v3};
}

// Numbers 16 r to 16 r + 15 of a window, one to a 32-bit lane: the value
// of the last four pairs of each, the byte of `at` that says where it ends
// (not 0 where there is a number, since no window's own part begins at its
// byte 0), and the lanes that hold one.
struct Lanes {
    __m512i value, at;
    __mmask16 valid;
};

// The four pairs go straight to their number's lane, V0 and V1 to its low
// word and V2 and V3 to its high one, by one index for both: its bytes say
// where the number ends, in the first table or the second in turn. So one
// multiply-add of bytes makes both words. Gathering the words first and
// moving them to the lanes after took two shuffles and a multiply-add more
// a window, and 2-3 % more time on numbers of nine digits or more.
SEPCHECK_AVX512_TARGET inline Lanes lanes(const Gathered &g, int r, const Tables *t,
                                          const Constants &k) {
    const __m512i at = _mm512_permutexvar_epi8(load(t->quarters[r]), g.at);
    const __m512i index = _mm512_or_si512(at, load(t->odd));
    // high_words ? V2, V3 : V0, V1, by vpternlog: a blend under a mask
    // register took a move of the mask to it every window.
    const __m512i pairs =
        _mm512_ternarylogic_epi64(load(t->high_words), _mm512_permutex2var_epi8(g.v2, index, g.v3),
                                  _mm512_permutex2var_epi8(g.v0, index, g.v1), 0xCA);
    return {_mm512_madd_epi16(_mm512_maddubs_epi16(k.by100, pairs), k.by10000), at,
            _mm512_test_epi32_mask(at, at)};
}

SEPCHECK_AVX512_TARGET inline void fold(Acc &acc, const Lanes &l) {
    acc.min32 = _mm512_mask_min_epi32(acc.min32, l.valid, acc.min32, l.value);
    acc.max32 = _mm512_mask_max_epi32(acc.max32, l.valid, acc.max32, l.value);
}

// Adds the top pair (V4 at the end) to each number's value, and says in
// the sign bit of its lane whether it is out of range. The top pair,
// signed, comes from its byte of V4 moved to the top of the lane (0 where
// no number is); 22 stands for any above 21 (and -22 below -21), all out
// of range, so that 10^8 times it wraps at most once. Every pair has the
// number's sign, so a number out of range is one whose sum wrapped: its
// sign is not the number's. Where the top pair is not 0, the top byte or'ed
// with the lower value has the number's sign (the top byte's is the
// number's, and the lower value is 0 or has it too); where it is 0 the sum
// is the lower value, which cannot wrap. In the sign bit:
// sum ^ (top byte | lower value). The lower value goes first, as the
// operand vpternlogd overwrites: nothing needs it after, while the sum is
// still to be folded, and overwriting that cost a copy.
template <Longs kind>
SEPCHECK_AVX512_TARGET inline __m512i with_top(Lanes &l, __m512i v4, const Tables *t,
                                               __m512i &tops) {
    const __m512i top_byte = _mm512_permutexvar_epi8(l.at, v4);
    if (kind == Longs::probe)
        tops = _mm512_or_si512(tops, top_byte);
    __m512i top = _mm512_srai_epi32(top_byte, 24);
    top = _mm512_min_epi32(_mm512_max_epi32(top, load(t->minus22)), load(t->plus22));
    const __m512i lower = l.value;
    l.value = _mm512_add_epi32(_mm512_mullo_epi32(top, load(t->e8)), lower);
    return _mm512_ternarylogic_epi32(lower, top_byte, l.value, 0x56);
}

// Folds the numbers that end in the own part of the window at `p`, the
// first `left` of them. A careful window folds nothing if anything in its
// part is the byte reader's; a quick one folds regardless and leaves what
// it found in `flags`, for a caller that keeps the extremes from before it.
//
// The digits of a negative number are negated where they are worked out
// (V0), so that every sum after it is signed and no number's sign need be
// gathered to its lane.
template <bool careful, Longs kind = Longs::ten>
SEPCHECK_AVX512_TARGET __attribute__((always_inline)) inline Found
window(const char *p, unsigned left, const Constants &k, Acc &acc, Flags &flags, __m512i &tops) {
    const __m512i bytes = load(p);
    const __m512i c = classify(bytes, k);
    // The masks are worked out in general registers, where this processor
    // does six such steps a cycle against two in mask registers; but a mask
    // the vector work needs at once is used where the test leaves it: a move
    // to a general register and back takes about nine cycles. So the digits
    // go to the first shuffle as they are (the empty asm keeps GCC from
    // taking the copy in a general register back instead), and the signs
    // are kept from being folded into a test under a mask moved back for it.
    const __m512i values = digit_values(bytes);
    const __mmask64 digit = digits_in(values);
    std::uint64_t d = digit;
    __asm__("" : "+r"(d));
    // The minus signs by a compare of the bytes, not by a test of their
    // classes, for the same reason as the digits: the negative numbers'
    // mask is on the way to V0, and a window took 2-7 % less time so.
    const std::uint64_t minus = minus_signs(bytes);
    std::uint64_t sign = _mm512_test_epi8_mask(c, _mm512_set1_epi8(sign_class));
    __asm__("" : "+r"(sign));
    // Byte 63 is no window's own: it only tells whether byte 62 ends a number.
    const std::uint64_t follow = d >> 1;
    // The bytes of the own part with no digit after them, where a number
    // ends and where a sign may be left alone; worked out once for both.
    const std::uint64_t last = owned & ~follow;
    std::uint64_t ends = d & last;
    const std::uint64_t r2 = d & (d << 1); // bytes j - 1 and j are digits
    const std::uint64_t r4 = r2 & (r2 << 2);
    // A number that ends at j has three digits or more where bit j of
    // `three` is set, five or more where that of `five` is.
    const std::uint64_t three = r2 << 1, five = r4 << 1;
    // A byte of no kind or a sign with no digit after it: the byte
    // reader's. So is a number of eleven digits or more (leading zeros
    // too), looked for only where a number of five or more ends: a run of
    // eleven digits in the own part either ends there, or goes on past it
    // and ends in a later window, which looks at it.
    std::uint64_t bad = sign & last;
    // Every class a well-formed input's byte may have lies from 8 to 15;
    // any other is 0 or from 0x80 up, so not above zero as a signed byte.
    // A quick window looks at all its bytes: those before its own part are
    // the window's before it, or bytes the byte reader took before the
    // kernel began, and byte 63 the next one's, so a byte of no kind there
    // only sends the batch the careful way, whose windows look at their
    // own parts alone.
    if (!careful) {
        flags.worst = _mm512_min_epi8(flags.worst, c);
        flags.bytes |= bad;
    } else {
        bad |= _mm512_mask_cmple_epi8_mask(owned, c, k.zero);
        if (bad)
            return {true, 0, 0, 0};
        // The numbers the group still wants: the first `left` ends.
        if (static_cast<unsigned>(_mm_popcnt_u64(ends)) > left)
            ends = _pdep_u64((std::uint64_t{1} << left) - 1, ends);
        if (!ends)
            return {false, 0, 0, 0};
    }
    // Adding a bit at each run's first digit carries through the run: what
    // the carry clears are the digits of negative numbers. A digit after a
    // minus is always a run's first; a minus with no digit after it adds a
    // bit that no digit holds and carries nowhere.
    const std::uint64_t negative = d & ~(d + (minus << 1));
    // The runs of two, which the digits' values and V1..V4 wait on, are
    // made again in mask registers from the digits' own mask: two steps of a
    // cycle there, against about nine for the move to a general register
    // and back. Windows with numbers of nine digits or more took 5-7 % less
    // time so, and those of up to four digits 5 %. The batches that leave
    // out the fifth pair were 1-2 % slower so, and keep the move. The same
    // for the negative numbers (three steps) was slower on every shape but
    // the widest: this processor does few mask register steps a cycle.
    const __mmask64 r2_k =
        kind == Longs::eight ? __mmask64{r2} : _kand_mask64(digit, _kshiftli_mask64(digit, 1));
    const int numbers = count(ends);
    // A digit's value is the one the digit mask was found from, added where
    // the digit is to ten times the digit before it: a table lookup for
    // the ones as well took up to 2 % more time.
    const __m512i u0 =
        _mm512_maskz_add_epi8(digit, values, _mm512_maskz_shuffle_epi8(r2_k, k.tens, load(p - 1)));
    const __m512i v0 = _mm512_mask_sub_epi8(u0, negative, k.zero, u0);
    if (!(three & ends)) { // one or two digits each
        acc.min8 = _mm512_mask_min_epi8(acc.min8, ends, acc.min8, v0);
        acc.max8 = _mm512_mask_max_epi8(acc.max8, ends, acc.max8, v0);
        return {false, numbers, ends, 0};
    }
    // Signed digits, unsigned weights: maddubs multiplies its first
    // operand's bytes as unsigned and its second's as signed.
    const __m512i v1 = _mm512_maskz_permutexvar_epi8(r2_k, k.back2, v0);
    if (!(five & ends)) { // up to four: V0 + 100 V1 in 16-bit lanes
        const __m512i low = _mm512_maddubs_epi16(k.by100, _mm512_unpacklo_epi8(v0, v1));
        const __m512i high = _mm512_maddubs_epi16(k.by100, _mm512_unpackhi_epi8(v0, v1));
        // Unpacking takes bytes 0-7 of every 16-byte lane to the low words,
        // bytes 8-15 to the high ones.
        constexpr std::uint64_t low_bytes = 0x00FF00FF00FF00FF;
        const auto ends_low = static_cast<__mmask32>(_pext_u64(ends, low_bytes));
        const auto ends_high = static_cast<__mmask32>(_pext_u64(ends, ~low_bytes));
        acc.min16 = _mm512_mask_min_epi16(acc.min16, ends_low, acc.min16, low);
        acc.max16 = _mm512_mask_max_epi16(acc.max16, ends_low, acc.max16, low);
        acc.min16 = _mm512_mask_min_epi16(acc.min16, ends_high, acc.min16, high);
        acc.max16 = _mm512_mask_max_epi16(acc.max16, ends_high, acc.max16, high);
        return {false, numbers, ends, 0};
    }
    const std::uint64_t r8 = r4 & (r4 << 4), r11 = r8 & (r4 << 7);
    const std::uint64_t nine = r8 << 1; // nine digits or more end at j
    if (careful) {
        if (r11 & owned)
            return {true, 0, 0, 0};
    } else {
        flags.bytes |= r11 & owned;
    }
    // Up to ten: the five pairs of each, gathered at its end. Each of V2..V4
    // is the one before moved back two bytes where the run goes on: one
    // table, and on this processor quicker than moving each from V0.
    // The long form's tables are read from memory at each use: kept in
    // registers, they crowd out the constants every window needs.
    const Tables *t = &tables;
    __asm__("" : "+r"(t));
    const __m512i v2 = _mm512_maskz_permutexvar_epi8(r2_k, k.back2, v1);
    const __m512i v3 = _mm512_maskz_permutexvar_epi8(r2_k, k.back2, v2);
    const Gathered g = gather(ends, v0, v1, v2, v3, t);
    // Sixteen numbers a round; a second only where there are more. The
    // byte of `at` moved to the 32-bit lane of its number is not 0 where
    // there is one, since no window's own part begins at its byte 0.
    const bool more = numbers > 16;
    if (kind == Longs::eight) {
        // The first four pairs are all a number of up to eight digits has.
        const Lanes first = lanes(g, 0, t, k);
        fold(acc, first);
        if (more)
            fold(acc, lanes(g, 1, t, k));
        return {false, numbers, ends, nine & ends};
    }
    const __m512i v4 = _mm512_maskz_permutexvar_epi8(r2_k, k.back2, v3);
    Lanes first = lanes(g, 0, t, k), second = {};
    __m512i wrapped = with_top<kind>(first, v4, t, tops);
    if (more) {
        second = lanes(g, 1, t, k);
        wrapped = _mm512_or_si512(wrapped, with_top<kind>(second, v4, t, tops));
    }
    if (careful) {
        if (_mm512_cmplt_epi32_mask(wrapped, k.zero))
            return {true, 0, 0, 0};
    } else {
        flags.wrapped = _mm512_or_si512(flags.wrapped, wrapped);
    }
    fold(acc, first);
    if (more)
        fold(acc, second);
    return {false, numbers, ends, kind == Longs::probe ? five & ends : 0};
}

// Windows go by in batches that look at what they found once: a branch in
// every window, though never taken, cost a tenth of the time. A batch that
// found anything for the byte reader goes again window by window, from the
// extremes before it. Eight to a batch were up to a tenth quicker than
// four once the batch held fewer registers, and two slower. Sixteen take
// 4-8 % fewer instructions than eight, the work between batches (about 60
// instructions: the checks, the extremes kept, the constants made again)
// spread over twice as many windows; in time they were the same or up to
// 3 % quicker.
constexpr int batch = 16;
constexpr std::int32_t most_ends = (step + 1) / 2; // numbers a window's own part can end

// Batches of numbers of up to eight digits (ascending and descending runs,
// one number over and over) take a sixth less time without the fifth pair
// and the range check, but only a look at every number shows that a batch
// holds no longer one. So after every sixteen batches in full, one more
// looks (`probe`): where it found numbers of five digits or more and every
// top pair 0, the batches after it go without, until one meets a number of
// nine digits or more, which it took wrong, and goes again in full. That
// bounds the work thrown away on an input made to defeat this to one batch
// in eighteen.
constexpr int between_probes = 16;

struct Batch {
    bool bad;       // anything in it for the byte reader
    bool longs;     // any of the windows' `longs`
    bool top_pairs; // a top pair other than 0, in a probe
    int numbers;
};

template <Longs kind>
SEPCHECK_AVX512_TARGET __attribute__((always_inline)) inline Batch
batch_of(const char *own, const Constants &k, Acc &acc) {
    std::uint64_t longs = 0;
    Flags flags = {0, _mm512_set1_epi8(allowed_class), k.zero};
    __m512i tops = k.zero;
    int numbers = 0;
    for (int w = 0; w < batch; ++w) {
        const Found f = window<false, kind>(own + w * step - before, 0, k, acc, flags, tops);
        if (kind != Longs::ten)
            longs |= f.longs;
        numbers += f.numbers;
    }
    const bool bad = flags.bytes || _mm512_cmple_epi8_mask(flags.worst, k.zero) ||
                     _mm512_cmplt_epi32_mask(flags.wrapped, k.zero);
    return {bad, longs != 0, _mm512_test_epi32_mask(tops, tops) != 0, numbers};
}

// The line count's ways sixty-four bytes at a time (see `line_ends`): a
// mask of the line ends, added where it is set to the byte-wide counts.
struct Avx512Lines {
    static constexpr std::size_t width = 64;
    __m512i newline, counts;
    SEPCHECK_AVX512_TARGET Avx512Lines() : newline(_mm512_set1_epi8('\n')) {}
    SEPCHECK_AVX512_TARGET void clear() { counts = _mm512_setzero_si512(); }
    SEPCHECK_AVX512_TARGET bool add(const char *p) {
        const __mmask64 a = ends(p), b = ends(p + 64), c = ends(p + 128), d = ends(p + 192);
        const __m512i one = _mm512_set1_epi8(1);
        counts = _mm512_mask_add_epi8(counts, a, counts, one);
        counts = _mm512_mask_add_epi8(counts, b, counts, one);
        counts = _mm512_mask_add_epi8(counts, c, counts, one);
        counts = _mm512_mask_add_epi8(counts, d, counts, one);
        return !_kortestz_mask64_u8(_kor_mask64(a, b), _kor_mask64(c, d));
    }
    SEPCHECK_AVX512_TARGET __mmask64 ends(const char *p) const {
        return _mm512_cmpeq_epi8_mask(load(p), newline);
    }
    SEPCHECK_AVX512_TARGET std::uint64_t sum() const {
        return static_cast<std::uint64_t>(
            _mm512_reduce_add_epi64(_mm512_sad_epu8(counts, _mm512_setzero_si512())));
    }
};

} // namespace

// Built with everything inlined into it, so that it is AVX-512 throughout.
SEPCHECK_AVX512_TARGET __attribute__((flatten)) LineEnds forms::lines_avx512(const char *p,
                                                                             std::size_t size) {
    return blocks::line_ends<Avx512Lines>(p, size);
}

SEPCHECK_AVX512_TARGET Stop forms::avx512(const char *from, const char *to, std::int32_t wanted,
                                          Extremes &group) {
    const Constants k = {load(tables.classes),  load(tables.classes + 64), load(tables.tens),
                         load(tables.back2),    load(tables.by100),        load(tables.by10000),
                         _mm512_setzero_si512()};
    Acc acc = {_mm512_set1_epi8(SCHAR_MAX),  _mm512_set1_epi8(SCHAR_MIN),
               _mm512_set1_epi16(SHRT_MAX),  _mm512_set1_epi16(SHRT_MIN),
               _mm512_set1_epi32(INT32_MAX), _mm512_set1_epi32(INT32_MIN)};
    std::int32_t taken = 0;
    const char *after = from; // just after the last number folded
    const char *own = from;
    const auto room = [&] {
        return to - own >= (batch - 1) * step + reach && wanted - taken >= batch * most_ends;
    };
    // Each loop keeps the extremes from before a batch, for one that goes
    // back: to the byte reader (`spoiled`), or to be folded in full. They
    // are kept in memory (the empty asm), where they cost six stores a
    // batch: held in registers across it, they took six of the registers
    // its windows need, and windows of numbers of up to four digits were
    // 1-3 % slower once those of nine or more needed more.
    bool spoiled = false;
    while (!spoiled && room()) {
        for (int i = 0; i < between_probes && room(); ++i) {
            Acc before_batch = acc;
            __asm__("" : "+m"(before_batch));
            const Batch b = batch_of<Longs::ten>(own, k, acc);
            if (b.bad) {
                acc = before_batch;
                spoiled = true;
                break;
            }
            taken += b.numbers;
            own += batch * step;
        }
        if (spoiled || !room())
            break;
        Acc before_probe = acc;
        __asm__("" : "+m"(before_probe));
        const Batch probe = batch_of<Longs::probe>(own, k, acc);
        if (probe.bad) {
            acc = before_probe;
            break;
        }
        taken += probe.numbers;
        own += batch * step;
        while (probe.longs && !probe.top_pairs && room()) {
            Acc before_batch = acc;
            __asm__("" : "+m"(before_batch));
            const Batch b = batch_of<Longs::eight>(own, k, acc);
            if (b.longs || b.bad) {
                acc = before_batch;
                spoiled = !b.longs;
                break;
            }
            taken += b.numbers;
            own += batch * step;
        }
    }
    // Where the last number the batches folded ends, found once here:
    // following it window by window cost more.
    for (const char *q = own; q != from;) {
        q -= step;
        const std::uint64_t e = ends_in(q - before);
        if (e) {
            after = q - before + 64 - _lzcnt_u64(e);
            break;
        }
    }
    for (; taken < wanted && to - own >= reach; own += step) {
        const char *p = own - before;
        Flags unused = {0, k.zero, k.zero};
        __m512i no_tops = k.zero;
        const Found f =
            window<true>(p, static_cast<unsigned>(wanted - taken), k, acc, unused, no_tops);
        if (f.bad)
            break;
        if (f.ends) {
            taken += f.numbers;
            after = p + 64 - _lzcnt_u64(f.ends);
        }
    }
    reduce(acc, group);
    return {after, taken};
}

} // namespace sepcheck::kernel

namespace sepcheck::blocks {

// A byte of no kind has a class of 0 or one from 0x80 up, whatever bits it
// holds: a window leaves it to the byte reader (see `window`).
SEPCHECK_AVX512_TARGET Masks classify_avx512(const char *p) {
    using namespace kernel;
    const Constants k = {load(tables.classes),  load(tables.classes + 64), {}, {}, {}, {},
                         _mm512_setzero_si512()};
    const __m512i c = classify(load(p), k);
    const std::uint64_t kind = _mm512_cmpgt_epi8_mask(c, k.zero);
    Masks m;
    m.digit = digits_of(load(p)) & kind;
    m.minus = minus_signs(load(p)) & kind;
    m.sign = _mm512_test_epi8_mask(c, _mm512_set1_epi8(sign_class)) & kind;
    m.space = kind & ~(m.digit | m.sign);
    return m;
}

} // namespace sepcheck::blocks

#endif
