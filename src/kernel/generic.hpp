// The loop the SSE2, AVX2 and NEON forms of the block kernel share, and the
// pieces of folding they have in common. Each form's file instantiates the
// loop with its own ways (see `run`).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "blocks.hpp"
#include "kernel.hpp"

namespace sepcheck::kernel {

using blocks::block;

using blocks::max_positive;
constexpr std::int16_t least16 = std::numeric_limits<std::int16_t>::min();
constexpr std::int16_t most16 = std::numeric_limits<std::int16_t>::max();

// Sixteen zeros and then sixteen ones: the sixteen bytes from n keep the
// last n bytes of a window.
alignas(32) inline constexpr unsigned char tail_masks[32] = {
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

// The bytes a block may not hold: a byte of no kind, or a sign without a
// digit after it (the AVX2 form marks the byte after such a sign instead).
inline std::uint64_t bad_bytes(const blocks::Masks &m) {
    return ~(m.digit | m.space | m.sign) | (m.sign & ~(m.digit >> 1));
}

// Each instruction set brings its way to sort a block's bytes, to fold a
// block of short numbers (told where its digits are) and a block of long
// ones (told how many numbers the block holds) into running extremes
// (`Acc`), and to take those into a group's.
//
// Short numbers, of up to four digits, are never picked out one by one:
// the value of the digits ending at every byte is worked out at once (on
// SSE2 and NEON from four loads, each one byte further back, with each
// digit kept only while the run of digits reaches back to it; on AVX2 from
// the digit pairs at every byte and two bytes back); the bytes where a
// number ends are then folded into lane-wise minima and maxima, the others
// masked out.
// (Evaluation at every byte position, in the manner of the published SIMD
// parsers of integer series; the bit-mask expansion is the usual broadcast,
// byte shuffle and compare.) Longer numbers are converted one at a time, or
// two to a register, from the sixteen bytes that end at their last digit,
// by multiply-adds of digit pairs, then fours, then eights (the SIMD form
// of the SWAR digit conversion).

template <typename Form>
inline Stop run(const char *p, const char *to, std::int32_t wanted, Extremes &group) {
    typename Form::Acc acc = Form::start();
    std::int32_t left = wanted;              // numbers the group still wants
    std::ptrdiff_t spare = (to - p) - reach; // bytes past the last whole block
    while (left > 0 && spare >= 0) {
        const blocks::Masks m = Form::classify(p);
        const std::uint64_t bad = Form::bad(m);
        std::uint64_t spaces = m.space;
        if (bad)
            spaces &= (bad & (0 - bad)) - 1; // the white space before the first of them
        if (!spaces)
            break;
        // The block is used up to its last white space, which ends every
        // number before it; the next block starts there. That byte is no
        // digit, so the digits kept are those below it.
        const int last_space = (block - 1) ^ __builtin_clzll(spaces);
        int cut = last_space + 1;
        std::uint64_t digit = m.digit & ((std::uint64_t{1} << last_space) - 1);
        std::uint64_t starts = digit & ~(digit << 1);
        std::uint64_t ends = digit & ~(digit >> 1);
        int numbers = Form::count(starts);
        if (numbers >= left) {
            // The group ends in this block, at its last number's last digit.
            numbers = left;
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
                Form::template fold_short<true>(p, digit, ends, ends & negative, acc);
            else
                Form::template fold_short<false>(p, digit, ends, 0, acc);
        } else {
            // A number too long for a window, or out of range, is left to
            // the byte reader, and so is the block it stands in.
            // Runs of five that end four apart make a run of nine; runs of
            // nine seven apart, one of sixteen.
            const std::uint64_t nine = five & (five << 4);
            if (!nine) {
                Form::template fold_long<false>(p, starts, ends, negative, numbers, acc);
            } else {
                if (nine & (nine << 7))
                    break;
                const typename Form::Acc before = acc;
                if (!Form::template fold_long<true>(p, starts, ends, negative, numbers, acc)) {
                    acc = before;
                    break;
                }
            }
        }
        left -= numbers;
        p += cut;
        spare -= cut;
    }
    Form::reduce(acc, group.min, group.max);
    return {p, wanted - left};
}

} // namespace sepcheck::kernel
