// The AVX-512 form's way with a block's bytes, as the other forms give it:
// its window's byte classes (see avx512.cpp) read back as masks, for the
// tests to hold against a byte at a time.
#pragma once

#include "blocks.hpp"

#if SEPCHECK_AVX2_AVX512

namespace sepcheck::blocks {

// The processor must run the AVX-512 form (kernel::runs_here).
Masks classify_avx512(const char *p);

} // namespace sepcheck::blocks

#endif
