// The choice of the kernel's form: the names SEPCHECK_ISA gives them, what
// this processor and its system can run, and the widest of those.
#include "kernel.hpp"

#include "avx2.hpp"
#include "blocks.hpp"
#include "forms.hpp"

#if SEPCHECK_AVX2_AVX512
#include <cpuid.h>
#endif

#if SEPCHECK_AVX2_AVX512
namespace sepcheck::kernel {
namespace {

// What the processor has and its system saves, read from cpuid and xgetbv
// themselves: the compiler's own check needs its runtime's __cpu_model,
// which not every toolchain links.
struct Features {
    unsigned leaf1_c; // cpuid 1, ecx
    unsigned leaf7_b; // cpuid 7.0, ebx
    unsigned leaf7_c; // cpuid 7.0, ecx
    unsigned ext1_c;  // cpuid 0x80000001, ecx
    unsigned saved;   // XCR0: the registers the system saves
};

// cpuid 1, ecx
constexpr unsigned popcnt = 1u << 23, osxsave = 1u << 27;
// cpuid 7.0, ebx
constexpr unsigned bmi = 1u << 3, avx2 = 1u << 5, bmi2 = 1u << 8, avx512f = 1u << 16,
                   avx512bw = 1u << 30, avx512vl = 1u << 31;
// cpuid 7.0, ecx
constexpr unsigned avx512vbmi = 1u << 1, avx512vbmi2 = 1u << 6;
// cpuid 0x80000001, ecx
constexpr unsigned lzcnt = 1u << 5;
// XCR0: the SSE and AVX halves of the registers (bits 1-2), and the
// opmask and the upper halves of the wide ones (bits 5-7).
constexpr unsigned ymm_state = 0x06, zmm_state = 0xE6;

Features read_features() {
    Features f = {};
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return f;
    f.leaf1_c = c;
    if (c & osxsave) {
        unsigned low, high;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        f.saved = low;
    }
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        f.leaf7_b = b;
        f.leaf7_c = c;
    }
    if (__get_cpuid(0x80000001, &a, &b, &c, &d))
        f.ext1_c = c;
    return f;
}

const Features &features() {
    static const Features f = read_features();
    return f;
}

bool all(unsigned have, unsigned want) {
    return (have & want) == want;
}

// AVX-512 F, BW, VL, VBMI and VBMI2 with BMI, BMI2, POPCNT and LZCNT (the
// set the form is built for), the system saving the opmask and the whole
// wide registers.
bool avx512_runs() {
    const Features &f = features();
    return all(f.saved, zmm_state) && all(f.leaf1_c, popcnt) &&
           all(f.leaf7_b, avx512f | avx512bw | avx512vl | bmi | bmi2) &&
           all(f.leaf7_c, avx512vbmi | avx512vbmi2) && all(f.ext1_c, lzcnt);
}

} // namespace
} // namespace sepcheck::kernel

namespace sepcheck::blocks {

// AVX2 with BMI, BMI2, POPCNT and LZCNT, the system saving the YMM
// registers.
bool have_avx2() {
    using namespace kernel;
    const Features &f = features();
    return all(f.saved, ymm_state) && all(f.leaf1_c, popcnt) && all(f.leaf7_b, avx2 | bmi | bmi2) &&
           all(f.ext1_c, lzcnt);
}

} // namespace sepcheck::blocks
#endif

namespace sepcheck::kernel {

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
#if SEPCHECK_AVX2_AVX512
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
#if SEPCHECK_AVX2_AVX512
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
#if SEPCHECK_AVX2_AVX512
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
#if SEPCHECK_AVX2_AVX512
    if (isa == Isa::avx512)
        return forms::lines_avx512;
    if (isa == Isa::avx2)
        return blocks::count_lines_avx2;
#endif
    (void)isa;
    return blocks::count_lines;
}

} // namespace sepcheck::kernel
