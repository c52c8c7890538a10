// The fast path's pieces against plain loops over the same bytes.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kernel/avx2.hpp"
#include "kernel/blocks.hpp"
#include "kernel/kernel.hpp"
#include "kernel/neon.hpp"
#include "kernel/sse2.hpp"

namespace sepcheck::blocks {
namespace {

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

#if SEPCHECK_AVX2
TEST(Blocks, Avx2ClassifyMatchesBytes) {
    if (!have_avx2())
        GTEST_SKIP() << "this processor has no AVX2";
    expect_classify_matches_bytes(classify_avx2);
}
#endif

#if SEPCHECK_NEON
TEST(Blocks, NeonClassifyMatchesBytes) {
    expect_classify_matches_bytes(classify_neon);
}
#endif

#if SEPCHECK_AVX2
// The program reads cpuid and xgetbv itself; on this processor it must
// find what the compiler's runtime finds.
TEST(Blocks, ProcessorCheckAgreesWithTheCompilers) {
    __builtin_cpu_init();
    EXPECT_EQ(have_avx2(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                               __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt"));
    EXPECT_EQ(kernel::runs_here(kernel::Isa::avx512),
              __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                  __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                  __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2") &&
                  __builtin_cpu_supports("popcnt"));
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

// Line ends, counted and found from the end, across every edge of the
// vector loops.
TEST(Blocks, LineEnds) {
    std::mt19937 rng(3);
    for (const std::size_t size :
         {0,  1,    15,   16,   17,   31,    32,    33,    63,    64,
          65, 4079, 4080, 4081, 8160, 16319, 16320, 16321, 16384, 100000}) {
        std::string text(size, ' ');
        std::uint64_t want = 0;
        for (auto &c : text)
            if (rng() % 3 == 0) {
                c = '\n';
                ++want;
            }
        EXPECT_EQ(count_lines(text.data(), text.size()), want) << size;
#if SEPCHECK_AVX2
        if (have_avx2()) {
            EXPECT_EQ(count_lines_avx2(text.data(), text.size()), want) << size;
        }
#endif
        const auto last = text.rfind('\n');
        EXPECT_EQ(last_line_end(text.data(), text.size()),
                  last == std::string::npos ? nullptr : text.data() + last)
            << size;
        // One line end, at each place in a text of 40 bytes.
        if (size == 33)
            for (std::size_t at = 0; at < 40; ++at) {
                std::string one(40, 'x');
                one[at] = '\n';
                EXPECT_EQ(last_line_end(one.data(), one.size()), one.data() + at) << at;
            }
    }
}

} // namespace
} // namespace sepcheck::blocks
