// The choice of the kernel's form: the names SEPCHECK_ISA gives them, what
// this processor and its system can run, and the widest of those.
#include "kernel.hpp"

#include "avx2.hpp"
#include "blocks.hpp"
#include "forms.hpp"

#if SEPCHECK_AVX2
#include <cpuid.h>
#endif

#if SEPCHECK_AVX2
namespace sepcheck::blocks {

bool have_avx2() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

} // namespace sepcheck::blocks
#endif

namespace sepcheck::kernel {

#if SEPCHECK_AVX2
namespace {

bool avx512_runs() {
    // The processor has the instructions, and the system saves the opmask
    // and the upper halves of the wide registers (XCR0 bits 5-7) with the
    // rest (bits 1-2).
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE))
        return false;
    unsigned low, high;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    if ((low & 0xE6) != 0xE6)
        return false;
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
           __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("popcnt");
}

} // namespace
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
        return forms::sse2;
#endif
#if SEPCHECK_AVX2
    case Isa::avx2:
        return forms::avx2;
    case Isa::avx512:
        return forms::avx512;
#endif
#if SEPCHECK_NEON
    case Isa::neon:
        return forms::neon;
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
