// The threaded scan of a file against the reference model, with pieces of a
// few bytes, so that every edge falls everywhere: a number across a piece,
// the group boundary and the end inside one, faults before and after the
// end, pieces without a number, lines counted across pieces.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "message.hpp"
#include "model.hpp"
#include "parallel.hpp"

namespace sepcheck::test {
namespace {

const std::vector<std::string> inputs = {
    "3 2\n1 2 3\n5 7\n",
    "2 2\n1 5\n3 7\n",
    "0 0",
    "0 3 1 2 3",
    "-3 1\n5\n",
    "1 1 1 2 3 4 5 x y z",
    "3 3 1 2 3 4 5 6 7-8",
    "4 4\n1\n\n\n2 3\n4\n5\n6\n7\n8\n9 oops",
    "5 5 1 2 3 4 5 6 7 8 9",
    "5 5 1 2 3 x 5 6 7 8 9 10",
    "5 5 1 2 3 4 5 6 7 8 2147483648 10",
    "5 5 1 2 3 4 5 6 7 8 9 10 2147483648 x",
    "2 2\n-2147483648 +0002147483647\n\t0 0\r\n",
    "10 10 " + std::string(300, ' ') + "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20",
    "3 3 1 2 3 1000000000000000000000 5 6",
    "2 2 1 2\n3\n4 and more\nlines\n",
    "1 1 1",
    "1 1\n\n\n\n",
    "12 3 3-2-1-0 5 6 7 8 9 10 11 12 13 14 15",
    "6 6 0003 -0 +7 9 9 9 9 9 9 9 9 9",
};

TEST(Parallel, AgreesWithTheModelWithTinyPieces) {
    for (const auto &input : inputs)
        for (const std::uint64_t piece : {1, 2, 3, 5, 8, 13})
            for (const unsigned jobs : {1u, 2u, 4u})
                for (const std::size_t most : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
                    parallel::Plan plan;
                    plan.piece = piece;
                    plan.jobs = jobs;
                    plan.window = 1 + jobs % 3;
                    plan.buffer = 7 + piece;
                    plan.size = input.size();
                    ASSERT_EQ(parallel_disagreement(input, plan, most, model(input)), "");
                }
}

// The file's size is taken once; it may have shrunk or grown since.
TEST(Parallel, FileShorterOrLongerThanItsSize) {
    for (const auto &input : inputs)
        for (const std::uint64_t said : {std::uint64_t{0}, input.size() / 2,
                                         std::uint64_t{input.size() + 7}, std::uint64_t{1000}}) {
            parallel::Plan plan;
            plan.piece = 4;
            plan.jobs = 3;
            plan.buffer = 16;
            plan.size = said;
            ASSERT_EQ(parallel_disagreement(input, plan, SIZE_MAX, model(input)), "");
        }
}

// Long inputs, so that workers and the one thread read whole blocks.
TEST(Parallel, LongInputsWithWholeBlocks) {
    std::mt19937 rng(9);
    for (int round = 0; round < 40; ++round) {
        const int count = 200 + static_cast<int>(rng() % 3000);
        std::string input = std::to_string(count) + " " + std::to_string(count) + "\n";
        for (int i = 0; i < 2 * count; ++i) {
            input += std::to_string(static_cast<std::int32_t>(rng()) >> (rng() % 31));
            input += rng() % 10 ? " " : "\n";
        }
        if (round % 4 == 1) // a fault somewhere
            input.insert(rng() % input.size(), "x");
        if (round % 4 == 2) // cut short
            input.resize(rng() % input.size());
        parallel::Plan plan;
        plan.piece = 64 + rng() % 2000;
        plan.jobs = 1 + rng() % 6;
        plan.window = 1 + rng() % 3;
        plan.buffer = 100 + rng() % 1000;
        plan.size = input.size();
        ASSERT_EQ(parallel_disagreement(input, plan, SIZE_MAX, model(input)), "");
    }
}

// A read that fails: reported as the single-threaded scan reports it, if
// the answer needs the bytes; a verdict otherwise.
TEST(Parallel, ReadFailures) {
    const std::string input = "5 5 1 2 3 4 5 6 7 8 9 10 and more bytes after the end";
    for (std::uint64_t at = 0; at <= input.size(); ++at)
        for (const unsigned jobs : {1u, 3u}) {
            parallel::Plan plan;
            plan.piece = 3;
            plan.jobs = jobs;
            plan.buffer = 8;
            plan.size = input.size();
            Memory file(input, SIZE_MAX, at);
            int error = 0;
            const Result got = parallel::scan(file, plan, error);
            // One thread reading the same file in order.
            Memory same(input, SIZE_MAX, at);
            parallel::Plan one = plan;
            one.jobs = 1;
            one.size = 0; // no pieces: a single stream
            int error_one = 0;
            const Result want = parallel::scan(same, one, error_one);
            ASSERT_EQ(outcome(got), outcome(want)) << "failing at " << at << ", " << jobs;
            if (!got.ok) {
                ASSERT_EQ(error, EIO) << at;
            }
        }
}

} // namespace
} // namespace sepcheck::test
