// The fast path's pieces against plain loops over the same bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kernel/avx2.hpp"
#include "kernel/avx512.hpp"
#include "kernel/blocks.hpp"
#include "kernel/kernel.hpp"
#include "kernel/neon.hpp"
#include "kernel/sse2.hpp"

#if SEPCHECK_AVX2_AVX512
#include <cpuid.h> // after blocks.hpp, which says whether this build has it
#endif

namespace sepcheck::blocks {
namespace {

// A byte at a time: the reference the vector forms are held against.
inline Masks classify_bytes(const char *p) {
    Masks m;
    for (int i = 0; i < block; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (is_digit(c))
            m.digit |= bit;
        if (is_space(c))
            m.space |= bit;
        if (c == '+' || c == '-')
            m.sign |= bit;
        if (c == '-')
            m.minus |= bit;
    }
    return m;
}

std::string random_block(std::mt19937 &rng) {
    // Mostly the bytes that matter, with any byte now and then.
    static const std::string common = "0123456789 \t\n\v\f\r+-0x.";
    std::string b(block + 8, ' ');
    for (auto &c : b)
        c = rng() % 8 ? common[rng() % common.size()] : static_cast<char>(rng() % 256);
    return b;
}

[[maybe_unused]] void expect_classify_matches_bytes(Masks (*classify)(const char *)) {
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        const std::string b = random_block(rng);
        const Masks want = classify_bytes(b.data());
        const Masks got = classify(b.data());
        ASSERT_EQ(got.digit, want.digit);
        ASSERT_EQ(got.space, want.space);
        ASSERT_EQ(got.sign, want.sign);
        ASSERT_EQ(got.minus, want.minus);
    }
}

#if defined(__SSE2__)
TEST(Blocks, Sse2ClassifyMatchesBytes) {
    expect_classify_matches_bytes(classify_sse2);
}
#endif

#if SEPCHECK_AVX2_AVX512
TEST(Blocks, Avx2ClassifyMatchesBytes) {
    if (!have_avx2())
        GTEST_SKIP() << "this processor has no AVX2";
    expect_classify_matches_bytes(classify_avx2);
}

// One table lookup for the byte's low seven bits, and the byte itself for
// those from 0x80 up, which share their low bits with digits and signs.
TEST(Blocks, Avx512ClassifyMatchesBytes) {
    if (!kernel::runs_here(kernel::Isa::avx512))
        GTEST_SKIP() << "this processor has no AVX-512";
    expect_classify_matches_bytes(classify_avx512);
}
#endif

#if SEPCHECK_NEON
TEST(Blocks, NeonClassifyMatchesBytes) {
    expect_classify_matches_bytes(classify_neon);
}
#endif

#if SEPCHECK_AVX2_AVX512
// Clang's runtime check has no name for LZCNT: cpuid 0x80000001, ecx bit 5.
bool has_lzcnt() {
#if defined(__clang__)
    unsigned a, b, c, d;
    return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c >> 5 & 1);
#else
    return __builtin_cpu_supports("lzcnt");
#endif
}

// The program reads cpuid and xgetbv itself; on this processor it must
// find what the compiler's runtime finds.
TEST(Blocks, ProcessorCheckAgreesWithTheCompilers) {
    __builtin_cpu_init();
    EXPECT_EQ(have_avx2(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                               __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") &&
                               has_lzcnt());
    // The whole set the AVX-512 form is built for (SEPCHECK_AVX512_TARGET).
    EXPECT_EQ(kernel::runs_here(kernel::Isa::avx512),
              __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                  __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                  __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") &&
                  __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") &&
                  has_lzcnt());
}
#endif

TEST(Blocks, ClassifyBytesKnowsEachKind) {
    std::string b(block, 'x');
    b.replace(0, 12, "09 \t\n\v\f\r+-/:");
    const Masks m = classify_bytes(b.data());
    EXPECT_EQ(m.digit, 0b11u);
    EXPECT_EQ(m.space, 0b11111100u);
    EXPECT_EQ(m.sign, 0b1100000000u);
    EXPECT_EQ(m.minus, 0b1000000000u);
}

TEST(Blocks, RunsAndBitCounts) {
    // Runs of 1, 3 and 9 digits at bits 0, 2..4 and 10..18.
    const std::uint64_t digit = 0b1 | 0b11100 | (std::uint64_t{0x1FF} << 10);
    EXPECT_EQ(runs_of(digit, 1), digit);
    EXPECT_EQ(runs_of(digit, 3), (std::uint64_t{1} << 4) | (std::uint64_t{0x7F} << 12));
    EXPECT_EQ(runs_of(digit, 9), std::uint64_t{1} << 18);
    EXPECT_EQ(runs_of(digit, 10), 0u);
    EXPECT_EQ(runs_of(digit, 0), ~std::uint64_t{0});

    std::mt19937_64 rng(5);
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t x = rng() & rng();
        EXPECT_EQ(count_bits(x), __builtin_popcountll(x));
    }
    EXPECT_EQ(count_bits(~std::uint64_t{0}), 64);
}

// Every form of the line count that runs here.
std::vector<std::pair<kernel::Isa, kernel::LineCount>> line_counts() {
    std::vector<std::pair<kernel::Isa, kernel::LineCount>> forms;
    for (const kernel::Isa isa : kernel::every_isa)
        if (kernel::runs_here(isa))
            forms.emplace_back(isa, kernel::lines(isa));
    return forms;
}

// What a line count must find in `text`.
void expect_line_ends(kernel::Isa isa, kernel::LineCount count, const std::string &text,
                      const std::string &label) {
    const kernel::LineEnds got = count(text.data(), text.size());
    const auto last = text.rfind('\n');
    EXPECT_EQ(got.count, static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')))
        << label << ", " << kernel::name(isa);
    EXPECT_EQ(got.last, last == std::string::npos ? nullptr : text.data() + last)
        << label << ", " << kernel::name(isa);
}

// Line ends counted and the last found across every edge of the vector
// loops (a round of four registers, 63 rounds before the byte-wide counts
// are summed), with none, some, and nothing but line ends, which fills
// those counts to the top.
TEST(Blocks, LineEnds) {
    std::mt19937 rng(3);
    for (const std::size_t size : {0,    1,    15,   16,    17,    31,    32,    33,    63,    64,
                                   65,   127,  128,  129,   255,   256,   257,   4031,  4032,  4033,
                                   8063, 8064, 8065, 16127, 16128, 16129, 16384, 32257, 100000})
        for (const int every : {0, 3, 1}) {
            std::string text(size, ' ');
            for (auto &c : text)
                if (every && rng() % every == 0)
                    c = '\n';
            for (const auto &[isa, count] : line_counts())
                expect_line_ends(isa, count, text,
                                 std::to_string(size) + " bytes, one in " + std::to_string(every));
        }
}

// One line end alone, at every place near either end of a text and of
// each stretch the counts are summed over: a count that misses the first
// byte or the last of its bytes, or looks for the last line end in the
// wrong place, puts every message after it on the wrong line.
TEST(Blocks, OneLineEndAtEachPlace) {
    for (const std::size_t size : {1, 40, 300, 600, 16129, 33000}) {
        std::vector<std::size_t> places;
        for (std::size_t at = 0; at < size; ++at)
            if (size <= 600 || at < 300 || size - at <= 300 || at % 4032 < 2 || at % 4032 > 4030)
                places.push_back(at);
        for (const std::size_t at : places) {
            std::string text(size, 'x');
            text[at] = '\n';
            for (const auto &[isa, count] : line_counts())
                expect_line_ends(isa, count, text,
                                 "at " + std::to_string(at) + " of " + std::to_string(size));
        }
    }
}

} // namespace
} // namespace sepcheck::blocks
