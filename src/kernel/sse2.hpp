// The SSE2 form's ways with a block's bytes: sorting them into digits,
// white space and signs, and the loads the x86 forms share.
#pragma once

#include "blocks.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace sepcheck::blocks {

// Sixteen bytes at a time with SSE2, which every x86-64 processor has. The
// comparisons are signed, so bytes from 0x80 up, being negative, fall in
// none of the ranges.
inline Masks classify_sse2(const char *p) {
    Masks m;
    const auto set = [](char c) { return _mm_set1_epi8(c); };
    for (int k = 0; k < block / 16; ++k) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
        const __m128i digit =
            _mm_and_si128(_mm_cmpgt_epi8(b, set('0' - 1)), _mm_cmplt_epi8(b, set('9' + 1)));
        const __m128i space = _mm_or_si128(
            _mm_cmpeq_epi8(b, set(' ')),
            _mm_and_si128(_mm_cmpgt_epi8(b, set('\t' - 1)), _mm_cmplt_epi8(b, set('\r' + 1))));
        const __m128i minus = _mm_cmpeq_epi8(b, set('-'));
        const __m128i sign = _mm_or_si128(minus, _mm_cmpeq_epi8(b, set('+')));
        const auto bits = [k](__m128i v) {
            return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(v))} << (16 * k);
        };
        m.digit |= bits(digit);
        m.space |= bits(space);
        m.sign |= bits(sign);
        m.minus |= bits(minus);
    }
    return m;
}

} // namespace sepcheck::blocks

namespace sepcheck::kernel {

// Loads the SSE2 and AVX2 forms share.
inline __m128i load16(const void *p) {
    return _mm_loadu_si128(static_cast<const __m128i *>(p));
}

// The eight bytes at `low` and the eight at `high`, in the halves of a
// register.
inline __m128i halves(const char *low, const char *high) {
    const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(low));
    return _mm_castpd_si128(
        _mm_loadh_pd(_mm_castsi128_pd(first), reinterpret_cast<const double *>(high)));
}

} // namespace sepcheck::kernel

#endif
