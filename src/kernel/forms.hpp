// The forms of the block kernel this build carries, one a file, for the
// choice of form (choose.cpp) to hand out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "blocks.hpp"
#include "kernel.hpp"

namespace sepcheck::kernel::forms {

#if defined(__SSE2__)
Stop sse2(const char *from, const char *to, std::int32_t wanted, Extremes &group);
#endif
#if SEPCHECK_AVX2_AVX512
Stop avx2(const char *from, const char *to, std::int32_t wanted, Extremes &group);
Stop avx512(const char *from, const char *to, std::int32_t wanted, Extremes &group);
LineEnds lines_avx512(const char *p, std::size_t size);
#endif
#if SEPCHECK_NEON
Stop neon(const char *from, const char *to, std::int32_t wanted, Extremes &group);
#endif

} // namespace sepcheck::kernel::forms
