// The scanning core in-process: verdicts, messages and positions, and above
// all that no way of cutting the input into reads changes the outcome.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "chunks.hpp"
#include "kernel/avx2.hpp"
#include "message.hpp"
#include "model.hpp"
#include "scan.hpp"

namespace sepcheck::test {
namespace {

struct Case {
    std::string input;
    std::string outcome;
    std::size_t used; // bytes consumed up to the end of the last number
};

const std::vector<Case> cases = {
    {"3 2\n1 2 3\n5 7\n", "YES", 13},
    {"2 2\n8 9\n1 2\n", "YES", 11},
    {"2 2\n1 5\n3 7\n", "NO", 11},
    {"2 2\n1 2\n2 3\n", "NO", 11},
    {"1 1\n4\n4\n", "NO", 7},
    {"0 2\n5 6\n", "YES", 7},
    {"0 0\n", "YES", 3},
    {"0 0", "YES", 3},
    {"0 1\n0\n", "YES", 5},
    {"1 1 -5 -3", "YES", 9},
    {"1 1 2000 3000", "YES", 13},
    {"1 1 3000 2000", "YES", 13},
    {"2 1 5 -5 0", "NO", 10},
    {"-3 1\n5\n", "YES", 6},
    {"1 -1 7", "YES", 6},
    {"1 1\n1\n2\n9 9 9\n", "YES", 7},
    {"2 1 3 4 9", "YES", 9},
    {"3-2 1 2 3", "YES", 9},
    {"1 1 5 7x", "YES", 7},
    {"1 1 +5 +0007", "YES", 12},
    {"1 1 -0 +0", "NO", 9},
    {" \t\v\f\r\n1\n\n1 \t 1\r\n2", "YES", 17},
    {"1 0 1.5", "YES", 5},
    {"1 1 -2147483648 2147483647", "YES", 26},
    {"1 1 2147483647 -2147483648", "YES", 26},
    {"2 2 -2147483648 2147483647 0 0", "NO", 30},
    {"0 2 -2147483648 2147483647", "YES", 26},
    {"2147483647 0", "stdin:1:13: input ended before number 1 of 2147483647 in group A", 0},
    {"", "stdin:1:1: input ended before the count of group A", 0},
    {"  \n \n ", "stdin:3:2: input ended before the count of group A", 0},
    {"3", "stdin:1:2: input ended before the count of group B", 0},
    {"5 3\n1 2", "stdin:2:4: input ended before number 3 of 5 in group A", 0},
    {"2 2\n1 2\n", "stdin:3:1: input ended before number 1 of 2 in group B", 0},
    {"1 2\n1\n3 oops", "stdin:3:3: expected number 2 of 2 in group B, found \"oops\"", 0},
    {"x", "stdin:1:1: expected the count of group A, found \"x\"", 0},
    {"1 1\n1.5\n", "stdin:2:2: expected number 1 of 1 in group B, found \".5\"", 0},
    {"1 1 - 5 6", "stdin:1:5: expected number 1 of 1 in group A, found \"-\"", 0},
    {"1 1 -", "stdin:1:5: expected number 1 of 1 in group A, found \"-\"", 0},
    {"1 1 +-3 4", "stdin:1:5: expected number 1 of 1 in group A, found \"+-3\"", 0},
    {"1 1 5,6", "stdin:1:6: expected number 1 of 1 in group B, found \",6\"", 0},
    {std::string("1 1 \0 2", 7), "stdin:1:5: expected number 1 of 1 in group A, found \"\\x00\"",
     0},
    {"1 1\n\x1b[31m\xff 2",
     "stdin:2:1: expected number 1 of 1 in group A, found "
     "\"\\x1B[31m\\xFF\"",
     0},
    {"1 1\n\"\\\n", "stdin:2:1: expected number 1 of 1 in group A, found \"\\\"\\\\\"", 0},
    {"1 1 abcdefghijklmnopqrstuvwxyz",
     "stdin:1:5: expected number 1 of 1 in group A, found \"abcdefghijklmnopqrst...\"", 0},
    {"1 1 abcdefghijklmnopqrst 1",
     "stdin:1:5: expected number 1 of 1 in group A, found \"abcdefghijklmnopqrst\"", 0},
    {"99999999999 1", "stdin:1:1: the count of group A is out of range: 99999999999", 0},
    {"1 2147483648", "stdin:1:3: the count of group B is out of range: 2147483648", 0},
    {"1 1\n -2147483649 0", "stdin:2:2: number 1 of 1 in group A is out of range: -2147483649", 0},
    {"1 1 0 +2147483648x", "stdin:1:7: number 1 of 1 in group B is out of range: +2147483648", 0},
    {"1 1 -00000000000000000000000000000002147483649",
     "stdin:1:5: number 1 of 1 in group A is out of range: -2147483649", 0},
    {"1 1 +0000000000000000000000000000000000000009999999999",
     "stdin:1:5: number 1 of 1 in group A is out of range: +9999999999", 0},
    {"1 1 1 123456789012345678901234567890",
     "stdin:1:7: number 1 of 1 in group B is out of range: 12345678901234567890...", 0},
};

// Inputs long enough for whole blocks to be read at once: extremes in the
// middle of a block, signs, leading zeros, numbers of every length, the
// group boundary and the end inside a block, and faults among them. Every
// way of cutting them into reads moves the blocks over them, so that a
// number or a sign falls at every place of a block.
const std::string a20 =
    "500 501 502 503 504 505 506 507 508 7 999 510 511 512 513 514 515 516 517 518\n";
const std::string b20 =
    "1001 1002 1003 1004 1005 1006 1007 1008 1009 1000 1010 1011 1012 1013 1014 "
    "1015 1016 1017 1018 1019\n";
const std::string negative20 = "-500 -501 -502 -503 -504 -505 -506 -507 -508 -9999 -2 -510 -511 "
                               "-512 -513 -514 -515 -516 -517 -518\n";
const std::string small20 = "-1 +0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18\n";
const std::string long20 = "000000001234567 2147483647 87654321 +000000000000009 1000000000 -0 "
                           "123456789 -99999 87654321 -1000000000 2147483646 1 22 333 4444 55555 "
                           "666666 7777777 88888888 999999999\n";
const std::string digits40 =
    "3 1 4 1 5 9 2 6 5 3 5 8 9 7 9 3 2 3 8 4 6 2 6 4 3 3 8 3 2 7 9 5 0 2 8 "
    "8 4 1 9 7\n";
const std::string line15 = "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 ";
// Numbers of one and two digits with signs, for the forms that take them as
// bytes.
const std::string signed20 = "-1 2 -3 4 -5 6 -7 8 -9 0 -10 20 -30 40 -50 60 -70 80 -99 +9\n";

std::string repeat(const std::string &text, std::size_t times) {
    std::string all;
    for (std::size_t i = 0; i < times; ++i)
        all += text;
    return all;
}

std::string with(std::string text, const std::string &from, const std::string &to) {
    return text.replace(text.find(from), from.size(), to);
}

// A message about the token that stands `past` bytes after line15 on the
// second line.
std::string on_line2(std::size_t past, const std::string &what) {
    return "stdin:2:" + std::to_string(line15.size() + past + 1) + ": " + what;
}

// A number out of range among whole blocks, after line15.
Case out_of_range_in_block(const std::string &number) {
    return {"30 1\n" + line15 + number + " " + a20,
            on_line2(0, "number 16 of 30 in group A is out of range: " + number), 0};
}

const std::vector<Case> block_cases = {
    {"20 20\n" + a20 + b20, "YES", 6 + a20.size() + b20.size() - 1},
    {"20 20\n" + a20 + with(b20, "1000", "999"), "NO", 6 + a20.size() + b20.size() - 2},
    {"20 20\n" + negative20 + small20, "YES", 6 + negative20.size() + small20.size() - 1},
    {"20 20\n" + negative20 + with(small20, "-1", "-2"), "NO",
     6 + negative20.size() + small20.size() - 1},
    {"20 20\n" + long20 + with(long20, "-1000000000", "-2147483648"), "NO",
     6 + 2 * long20.size() - 1},
    {"20 40\n" + b20 + digits40, "YES", 6 + b20.size() + digits40.size() - 1},
    // The groups end inside a block; what follows is never read.
    {"3 3\n1 2 3 4 5 6 " + a20 + "junk", "YES", 15},
    {"3 3\n1 2 3 4 5 6-" + a20, "YES", 15},
    {"15 1\n" + line15 + "16 -" + a20, "YES", 5 + line15.size() + 2},
    // Faults inside a block, with their places.
    {"30 1\n" + line15 + "2147483648 " + a20,
     on_line2(0, "number 16 of 30 in group A is out of range: 2147483648"), 0},
    {"30 1\n" + line15 + "-2147483649 " + a20,
     on_line2(0, "number 16 of 30 in group A is out of range: -2147483649"), 0},
    {"30 1\n" + line15 + "000002147483648 " + a20,
     on_line2(0, "number 16 of 30 in group A is out of range: 2147483648"), 0},
    {"30 1\n" + line15 + "99999999999999999999 " + a20,
     on_line2(0, "number 16 of 30 in group A is out of range: 99999999999999999999"), 0},
    // Ten digits with a top pair of 21 and more after it, of 22, and far
    // above: the widest form bounds a top pair at 22 before it multiplies.
    out_of_range_in_block("10000000000"),
    out_of_range_in_block("2199999999"),
    out_of_range_in_block("2200000000"),
    out_of_range_in_block("-9999999999"),
    out_of_range_in_block("-2200000000"),
    {"30 1\n" + line15 + "1x " + a20,
     on_line2(1, "expected number 17 of 30 in group A, found \"x\""), 0},
    {"30 1\n" + line15 + "- 5 " + a20,
     on_line2(0, "expected number 16 of 30 in group A, found \"-\""), 0},
    // A sign after a sign: the AVX2 form marks the byte after a sign, here
    // a sign itself.
    {"30 1\n" + line15 + "+-5 " + a20,
     on_line2(0, "expected number 16 of 30 in group A, found \"+-5\""), 0},
    {"40 1\n" + a20 + a20, "stdin:4:1: input ended before number 1 of 1 in group B", 0},
};

std::string label(const Case &c, kernel::Isa isa) {
    return "input \"" + escape(c.input) + "\", " + std::string(kernel::name(isa)) + " path";
}

TEST(Scan, VerdictsAndMessages) {
    for (const auto *table : {&cases, &block_cases})
        for (const auto &c : *table)
            for (const kernel::Isa isa : isas_here()) {
                Chunks source(c.input);
                const Result r = scan(source, isa);
                EXPECT_EQ(outcome(r), c.outcome) << label(c, isa);
                if (r.ok) {
                    EXPECT_EQ(r.state.offset, c.used) << label(c, isa);
                }
            }
}

// Every cut into two and three pieces, and one byte at a time.
TEST(Scan, EverySplitGivesTheSameOutcome) {
    for (const auto *table : {&cases, &block_cases})
        for (const auto &c : *table) {
            const auto n = c.input.size();
            std::vector<std::vector<std::size_t>> splits = {every(1, n)};
            // Three pieces for the short inputs; two for the long ones,
            // which cross the blocks at every place all the same.
            for (std::size_t i = 0; i <= n; ++i)
                for (std::size_t j = n > 64 ? n : i; j <= n; ++j)
                    splits.push_back({i, j});
            for (const kernel::Isa isa : isas_here())
                for (const auto &cuts : splits) {
                    Chunks source(c.input, cuts);
                    const Result r = scan(source, isa);
                    ASSERT_EQ(outcome(r), c.outcome)
                        << label(c, isa) << ", cut at " << ::testing::PrintToString(cuts);
                    if (r.ok) {
                        ASSERT_EQ(r.state.offset, c.used) << label(c, isa);
                    }
                }
        }
}

// The extremes themselves, from blocks of short and of long numbers.
TEST(Scan, TrueExtremesFromBlocks) {
    struct Extremes {
        std::string input;
        std::int32_t min_a, max_a, min_b, max_b;
    };
    const std::vector<Extremes> rows = {
        {"20 20\n" + a20 + b20, 7, 999, 1000, 1019},
        {"20 20\n" + negative20 + small20, -9999, -2, -1, 18},
        {"20 20\n" + long20 + with(long20, "-1000000000", "-2147483648"), -1000000000, 2147483647,
         -2147483648, 2147483647},
        {"40 20\n" + digits40 + long20, 0, 9, -1000000000, 2147483647},
        {"20 40\n" + with(small20, "18", "9999") + digits40, -1, 9999, 0, 9},
        {"20 20\n" + signed20 + with(signed20, "-99", "-98"), -99, 80, -98, 80},
        // A number longer than any window, among enough others for the
        // widest runs of blocks: what the blocks before it in such a run
        // took is taken again after it, and its sign, a window before its
        // last digits, is not lost.
        {"751 300\n" + repeat("10 ", 150) + "-" + std::string(80, '0') + "70 " +
             repeat("10 ", 600) + repeat("-50 ", 300),
         -70, 10, -50, -50},
        {"751 300\n" + repeat("-1 ", 150) + "+" + std::string(80, '0') + "9 " + repeat("-1 ", 600) +
             repeat("7 ", 300),
         -1, 9, 7, 7},
    };
    for (const auto &row : rows)
        for (const kernel::Isa isa : isas_here()) {
            Chunks source(row.input);
            const Result r = scan(source, isa);
            const std::string_view name = kernel::name(isa);
            ASSERT_TRUE(r.ok) << name << ": " << outcome(r);
            EXPECT_EQ(r.min_a, row.min_a) << name << ": " << row.input;
            EXPECT_EQ(r.max_a, row.max_a) << name << ": " << row.input;
            EXPECT_EQ(r.min_b, row.min_b) << name << ": " << row.input;
            EXPECT_EQ(r.max_b, row.max_b) << name << ": " << row.input;
        }
}

// A long run of numbers of eight digits, where the widest forms stop
// taking the ninth and tenth, and then one number that needs them, deep
// enough into the run for that to have begun; and faults in the same place.
TEST(Scan, LongerNumberAfterARunOfEightDigits) {
    // Long enough for the batches in full before the first probe, and
    // with enough numbers after it for batches to go on.
    constexpr int before = 2000, after = 600;
    std::string run; // numbers 10000000 and up, ten to a line
    for (int i = 0; i < before; ++i)
        run += std::to_string(10000000 + 7 * i) + (i % 10 == 9 ? "\n" : " ");
    const std::string rest = " " + repeat("87654321 ", after) + "\n99999999\n";
    const std::string counts = std::to_string(before + 1 + after) + " 1\n";
    const std::string at = "stdin:" + std::to_string(2 + before / 10) + ":1: ";
    const std::string which = "number " + std::to_string(before + 1) + " of " +
                              std::to_string(before + 1 + after) + " in group A is out of range: ";
    struct Row {
        std::string number;
        std::string outcome;
        std::int32_t min_a, max_a;
    };
    const std::int32_t least = 10000000, most = 87654321;
    const std::vector<Row> rows = {
        {"2147483647", "NO", least, 2147483647},
        {"-999999999", "YES", -999999999, most},
        {"+100000000", "NO", least, 100000000},
        {"000000042", "YES", 42, most},
        {"-0000000001", "YES", -1, most},
        {"12345678", "YES", least, most},
        {"2147483648", at + which + "2147483648", 0, 0},
        {"-3000000000", at + which + "-3000000000", 0, 0},
        {"2200000000", at + which + "2200000000", 0, 0},
        {"-9999999999", at + which + "-9999999999", 0, 0},
        {"-2147483648", "YES", -2147483648, most},
        // A top pair with nothing below it: the sign is the top pair's alone.
        {"-2100000000", "YES", -2100000000, most},
        {"-2200000000", at + which + "-2200000000", 0, 0},
        {"1234567x",
         at.substr(0, at.size() - 3) + "8: expected number " + std::to_string(before + 2) + " of " +
             std::to_string(before + 1 + after) + " in group A, found \"x\"",
         0, 0},
    };
    for (const auto &row : rows)
        for (const kernel::Isa isa : isas_here()) {
            const std::string input = counts + run + row.number + rest; // Chunks keeps a view
            Chunks source(input);
            const Result r = scan(source, isa);
            const std::string label = row.number + ", " + std::string(kernel::name(isa)) + " path";
            EXPECT_EQ(outcome(r), row.outcome) << label;
            if (r.ok) {
                EXPECT_EQ(r.min_a, row.min_a) << label;
                EXPECT_EQ(r.max_a, row.max_a) << label;
            }
        }
}

// One number of each width and sign at every place of two blocks or
// windows, among single digits: the widest forms step their windows by a
// fixed stride, each owning the numbers that end in its last part, so a
// number can end in the overlap of two windows, start in one and end in
// the next, or be a group's last number there. Taken twice, or not at
// all, or without its sign, it moves the extremes or the count.
TEST(Scan, EachWidthAtEveryPlace) {
    const std::string filler = repeat("5 ", 70);
    // Widths 1 to 10, then the edges of the range, and eleven digits with
    // leading zeros, which only the byte reader takes.
    std::vector<std::string> numbers;
    for (int width = 1; width <= 10; ++width)
        numbers.push_back(std::string("1987654321").substr(10 - width));
    numbers.insert(numbers.end(), {"2147483647", "2147483648", "00000000042"});
    for (const std::string &digits : numbers)
        for (const std::string sign : {"", "+", "-"}) {
            if (digits == "2147483648" && sign != "-")
                continue;
            const auto value =
                static_cast<std::int32_t>(sign == "-" ? -std::stoll(digits) : std::stoll(digits));
            for (std::size_t place = 0; place < 130; ++place) {
                const std::string before = repeat("5 ", place / 2) + (place % 2 ? " " : "");
                const std::int32_t ahead = static_cast<std::int32_t>(place / 2);
                for (const bool last : {false, true}) {
                    // The number, then more of group A, or group B at once.
                    const std::string a = before + sign + digits + (last ? " " : " " + filler);
                    const std::int32_t count_a = ahead + 1 + (last ? 0 : 70);
                    const std::string input =
                        std::to_string(count_a) + " 40\n" + a + repeat("3 ", 40) + repeat(" ", 64);
                    for (const kernel::Isa isa : isas_here()) {
                        Chunks source(input);
                        const Result r = scan(source, isa);
                        const std::string label = sign + digits + " after " +
                                                  std::to_string(place) + " bytes" +
                                                  (last ? ", last of its group, " : ", ") +
                                                  std::string(kernel::name(isa)) + " path";
                        ASSERT_TRUE(r.ok) << label << ": " << outcome(r);
                        const bool fives = count_a > 1;
                        EXPECT_EQ(r.min_a, fives ? std::min(5, value) : value) << label;
                        EXPECT_EQ(r.max_a, fives ? std::max(5, value) : value) << label;
                        EXPECT_EQ(r.min_b, 3) << label;
                        EXPECT_EQ(r.max_b, 3) << label;
                        EXPECT_EQ(r.state.offset, input.size() - 65) << label;
                    }
                }
            }
        }
}

// A number of eleven digits or more deep in a long run of short numbers, at
// every place of two windows: the widest forms look for eleven digits only
// where a number of five digits or more ends, so a run that begins among
// short numbers and ends in the next window must be found there, whether
// the windows go by in batches or one at a time. Its eleventh digit, or its
// sign eleven bytes before its end, is what tells it apart.
TEST(Scan, ElevenDigitsInARunOfShortNumbers) {
    constexpr int before = 450, after = 600;
    struct Row {
        std::string number;
        bool in_range;
        std::int32_t value;
    };
    const std::vector<Row> rows = {
        {"-00000000042", true, -42},
        {"+000000000000000000009", true, 9},
        {"10000000000", false, 0},
        {"-12345678901", false, 0},
    };
    const std::string counts = std::to_string(before + 1 + after) + " 1\n";
    for (const std::string filler : {"5 ", "-7 ", "123 ", "1234567 "}) {
        const auto filled = static_cast<std::int32_t>(std::stol(filler));
        for (const Row &row : rows)
            for (std::size_t place = 0; place <= 2 * 53; ++place) {
                const std::string ahead = repeat(filler, before) + std::string(place, ' ');
                const std::string input =
                    counts + ahead + row.number + " " + repeat(filler, after) + "3\n";
                const std::int32_t low = std::min(filled, row.value),
                                   high = std::max(filled, row.value);
                const std::string expected = row.in_range
                                                 ? (high < 3 || low > 3 ? "YES" : "NO")
                                                 : "stdin:2:" + std::to_string(ahead.size() + 1) +
                                                       ": number " + std::to_string(before + 1) +
                                                       " of " + std::to_string(before + 1 + after) +
                                                       " in group A is out of range: " + row.number;
                for (const kernel::Isa isa : isas_here()) {
                    Chunks source(input);
                    const Result r = scan(source, isa);
                    const std::string label = row.number + " after " + std::to_string(place) +
                                              " blanks among \"" + filler + "\", " +
                                              std::string(kernel::name(isa)) + " path";
                    ASSERT_EQ(outcome(r), expected) << label;
                    if (r.ok) {
                        EXPECT_EQ(r.min_a, low) << label;
                        EXPECT_EQ(r.max_a, high) << label;
                    }
                }
            }
    }
}

// A byte of no kind against a number, before it or after it, at every place
// of two windows deep in a long run: the bytes just outside the digits' range
// ('/' and ':'), and bytes from 0x80 up whose low bit is the digits' class
// bit, which a table of seven-bit classes would take for digits. Each of
// them ends the scan with a message, as the model gives it.
TEST(Scan, ByteOfNoKindAgainstANumber) {
    constexpr int before = 450, after = 600;
    const std::string counts = std::to_string(before + 1 + after) + " 1\n";
    for (const std::string bad : {"/", ":", "\xb1", "\xb9", "\xb0", "\xff"})
        for (const std::string number : {"7", "-42", "12345", "-1234567890"})
            for (const bool ahead_of_it : {false, true})
                for (std::size_t place = 0; place <= 2 * 53; ++place) {
                    const std::string token = ahead_of_it ? bad + number : number + bad;
                    const std::string input = counts + repeat("5 ", before) +
                                              std::string(place, ' ') + token + " " +
                                              repeat("5 ", after) + "3\n";
                    const Expected want = model(input);
                    for (const kernel::Isa isa : isas_here()) {
                        Chunks source(input);
                        const Result got = scan(source, isa);
                        EXPECT_EQ(difference(want, got, got.ok ? got.state.offset : 0), "")
                            << "\"" << escape(token) << "\" after " << place << " blanks, "
                            << kernel::name(isa) << " path";
                    }
                }
}

// `x`, a space and `y` after every count of bytes up to a block's, on every
// path, with more of group A after them: the group's extremes are theirs
// and the 5s'.
void expect_pair_at_every_place(const std::string &x, const std::string &y) {
    const std::string filler = repeat("5 ", 70);
    const auto low = static_cast<std::int32_t>(std::min(std::stoll(x), std::stoll(y)));
    const auto high = static_cast<std::int32_t>(std::max(std::stoll(x), std::stoll(y)));
    for (std::size_t place = 0; place < 64; ++place) {
        const std::string before = repeat("5 ", place / 2) + (place % 2 ? " " : "");
        const std::int32_t count_a = static_cast<std::int32_t>(place / 2) + 2 + 70;
        const std::string input = std::to_string(count_a) + " 40\n" + before + x + " " + y + " " +
                                  filler + repeat("3 ", 40);
        for (const kernel::Isa isa : isas_here()) {
            Chunks source(input);
            const Result r = scan(source, isa);
            const std::string label = x + " " + y + " after " + std::to_string(place) + " bytes, " +
                                      std::string(kernel::name(isa)) + " path";
            ASSERT_TRUE(r.ok) << label << ": " << outcome(r);
            EXPECT_EQ(r.min_a, std::min(5, low)) << label;
            EXPECT_EQ(r.max_a, std::max(5, high)) << label;
        }
    }
}

// Two numbers of any widths, one space apart, at every place of a block: a
// form that works out the digits ending at every byte at once must not
// take digits of the number before into the one after it, whatever the
// widths of the two.
TEST(Scan, EveryPairOfWidthsSideBySide) {
    for (int first = 1; first <= 10; ++first)
        for (int second = 1; second <= 10; ++second)
            for (const std::string sign : {"", "-"})
                expect_pair_at_every_place(std::string("1999999999").substr(10 - first),
                                           sign + std::string("1234567891").substr(10 - second));
}

// A number of ten digits, all zeros but one 1, then a short one: a form
// that takes a number from the sixteen bytes that end at its last digit
// (AVX2, two to a register where some number has nine digits or more)
// finds the long one's digits among the short one's sixteen and must count
// only the short one's own. A digit of the long one taken in would leave
// the value in range, so only the value shows it.
TEST(Scan, ShortNumberAfterALongOneOfZeros) {
    for (int one = 0; one < 10; ++one)
        for (int width = 1; width <= 8; ++width)
            for (const std::string sign : {"", "-"}) {
                std::string x(10, '0');
                x[static_cast<std::size_t>(one)] = '1';
                expect_pair_at_every_place(x, sign + std::string("12345678").substr(8 - width));
            }
}

// A block of numbers of five to eight digits with as many numbers as the
// AVX2 form takes four at a time, one fewer and one more, of each width
// and sign, at every place: the form for a block is chosen by how many
// numbers it holds, and the four-at-a-time one takes no more than that.
// Each block holds single digits first, then as many numbers of the width
// as fit, rising, so that the last is the group's extreme; a number
// dropped or taken twice moves an extreme or the count.
TEST(Scan, BlocksAtTheCountThatChoosesTheirForm) {
    const int threshold = blocks::quarters_up_to;
    for (int width = 5; width <= 8; ++width)
        for (const std::string sign : {"", "+", "-"})
            for (int numbers = threshold - 1; numbers <= threshold + 1; ++numbers) {
                // Room for the numbers and a blank after each in 64 bytes.
                const int wide = std::min(numbers, (64 - 2 * numbers) / (width - 1));
                std::vector<std::int64_t> values(static_cast<std::size_t>(numbers - wide), 9);
                std::int64_t least = width - 4; // 1, 20, 300 or 4000 times a power of ten
                for (int i = 1; i < width; ++i)
                    least *= 10;
                for (int i = 0; i < wide; ++i)
                    values.push_back(least + i);
                std::string block;
                for (const std::int64_t v : values)
                    block += sign + std::to_string(v) + " ";
                for (std::size_t place = 0; place < 64; ++place)
                    for (const bool last : {false, true}) {
                        // Only blanks around the block, so that no other
                        // number shares it; before it a single digit, which
                        // the byte reader takes before the blocks begin (with
                        // the bytes the kernel may look back over before it),
                        // and after it one more of group A, or none.
                        std::vector<std::int64_t> all = values;
                        all.push_back(9);
                        if (!last)
                            all.push_back(9);
                        const auto [low, high] = std::minmax_element(all.begin(), all.end());
                        const auto signed_low =
                            static_cast<std::int32_t>(sign == "-" ? -*high : *low);
                        const auto signed_high =
                            static_cast<std::int32_t>(sign == "-" ? -*low : *high);
                        const std::string input =
                            std::to_string(all.size()) + " 1\n" + std::string(16, ' ') + sign +
                            "9" + std::string(place + 16, ' ') + block + std::string(128, ' ') +
                            (last ? "" : sign + "9 ") + "3" + std::string(64, ' ');
                        for (const kernel::Isa isa : isas_here()) {
                            Chunks source(input);
                            const Result r = scan(source, isa);
                            const std::string label =
                                std::to_string(numbers) + " numbers, " + sign +
                                std::to_string(width) + " digits after " + std::to_string(place) +
                                " bytes" + (last ? ", last of the group, " : ", ") +
                                std::string(kernel::name(isa)) + " path";
                            ASSERT_TRUE(r.ok) << label << ": " << outcome(r);
                            EXPECT_EQ(r.min_a, signed_low) << label;
                            EXPECT_EQ(r.max_a, signed_high) << label;
                            EXPECT_EQ(r.min_b, 3) << label;
                            EXPECT_EQ(r.state.offset, input.size() - 64) << label;
                        }
                    }
            }
}

TEST(Scan, TrueExtremesOfEachGroup) {
    Chunks source("3 2\n7 -4 12\n100 -100\n");
    const Result r = scan(source);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.count_a, 3);
    EXPECT_EQ(r.count_b, 2);
    EXPECT_EQ(r.min_a, -4);
    EXPECT_EQ(r.max_a, 12);
    EXPECT_EQ(r.min_b, -100);
    EXPECT_EQ(r.max_b, 100);
    EXPECT_FALSE(r.yes);
}

// A device that gives its bytes in one read, where it has any, and then
// fails, as a disk or a network file system may.
class Broken final : public cases::Device {
  public:
    explicit Broken(std::string_view data) : data_(data) {}
    std::ptrdiff_t read(char *into, std::size_t size) override {
        if (given_ || data_.empty())
            return -EIO;
        given_ = true;
        const std::size_t n = std::min(size, data_.size());
        std::memcpy(into, data_.data(), n);
        return static_cast<std::ptrdiff_t>(n);
    }
    int move(std::int64_t) override { return ESPIPE; }

  private:
    std::string_view data_;
    bool given_ = false;
};

// The message names what could not be read, and where: in white space,
// inside a number or a bad token (which might have gone on), or before
// anything came.
TEST(Scan, ReadFailureStopsTheScan) {
    const std::string eio = std::strerror(EIO);
    const struct {
        const char *before;
        Item item;
        std::uint64_t offset;
        std::string message;
    } rows[] = {
        {"", Item::count_a, 0, "stdin:1:1: cannot read the count of group A: " + eio},
        {"3", Item::count_a, 1, "stdin:1:2: cannot read the count of group A: " + eio},
        {"3 2\n1 2", Item::number_a, 7, "stdin:2:4: cannot read number 2 of 3 in group A: " + eio},
        {"3 2\n1 2 ", Item::number_a, 8, "stdin:2:5: cannot read number 3 of 3 in group A: " + eio},
        {"3 2\n1 -", Item::number_a, 7, "stdin:2:4: cannot read number 2 of 3 in group A: " + eio},
        {"3 2\n1 2 x", Item::number_a, 8,
         "stdin:2:5: cannot read number 3 of 3 in group A: " + eio},
        {"1 2\n1\n7", Item::number_b, 7, "stdin:3:2: cannot read number 1 of 2 in group B: " + eio},
    };
    for (const auto &row : rows) {
        Broken device(row.before);
        std::vector<char> buffer(64);
        cases::Stream source(device, buffer.data(), buffer.size());
        const Result r = scan(source);
        ASSERT_FALSE(r.ok) << row.before;
        EXPECT_EQ(r.error.fault, Fault::unreadable) << '"' << row.before << '"';
        EXPECT_EQ(r.error.item, row.item) << '"' << row.before << '"';
        EXPECT_EQ(r.error.offset, row.offset) << '"' << row.before << '"';
        EXPECT_EQ(describe(r.error, "stdin", 0, EIO), row.message) << '"' << row.before << '"';
    }
}

// A read failure in a later case of a stream keeps that case's number and
// its place in the whole stream, as any other fault does: the answers
// before it stand.
TEST(Cases, ReadFailureKeepsItsCaseAndPlace) {
    const std::string eio = std::strerror(EIO);
    const struct {
        const char *data;
        std::vector<std::string> outcomes;
    } rows[] = {
        {"", {"stdin:1:1: case 1: cannot read the count of group A: " + eio}},
        {"1 1 1 2\n", {"YES", "stdin:2:1: case 2: cannot read the count of group A: " + eio}},
        {"1 1 1 2\n1 1 5 6\n1 1\n7",
         {"YES", "YES", "stdin:4:2: case 3: cannot read number 1 of 1 in group A: " + eio}},
    };
    for (const auto &row : rows) {
        Broken device(row.data);
        std::vector<char> buffer(64);
        cases::Stream stream(device, buffer.data(), buffer.size());
        cases::Settings settings;
        settings.all = true;
        cases::Reader reader(stream, nullptr, 0, settings);
        std::vector<std::string> got;
        for (cases::Case c; reader.next(c);)
            got.push_back(c.result.ok ? outcome(c.result)
                                      : describe(c.result.error, "stdin", c.number, c.error));
        EXPECT_EQ(got, row.outcomes) << '"' << row.data << '"';
    }
}

// Hands out `head`, then the bytes of `fill` again and again until `size`
// of them have gone, then `tail`: gigabytes of input from one small buffer.
class Repeating final : public Source {
  public:
    Repeating(std::string_view head, char fill, std::uint64_t size, std::string_view tail)
        : head_(head), fill_(std::size_t{1} << 20, fill), left_(size), tail_(tail) {}

    bool next(std::string_view &chunk) override {
        if (!head_.empty()) {
            chunk = std::exchange(head_, {});
        } else if (left_ > 0) {
            chunk = std::string_view(fill_).substr(0, std::min<std::uint64_t>(left_, fill_.size()));
            left_ -= chunk.size();
        } else {
            chunk = std::exchange(tail_, {});
        }
        return true;
    }

  private:
    std::string_view head_;
    const std::string fill_;
    std::uint64_t left_;
    std::string_view tail_;
};

// Offsets, lines and columns past what 32 bits hold, as a file or a stream
// of many gigabytes brings: the place in a message, and the place after
// the verdict that the next case starts from, are the whole input's.
TEST(Scan, PlacesPastFourGigabytes) {
    constexpr std::uint64_t n = (std::uint64_t{1} << 32) + 3;
    const struct {
        const char *head;
        char fill;
        const char *tail;
        std::string outcome;
        std::uint64_t offset, lines; // of the bad token, or after the verdict
    } rows[] = {
        {"3 1\n5", ' ', " x",
         "stdin:2:" + std::to_string(n + 3) + ": expected number 2 of 3 in group A, found \"x\"",
         n + 6, 1},
        {"2 1\n5", '\n', "6\n7\n", "YES", n + 8, n + 2},
    };
    for (const auto &row : rows) {
        Repeating source(row.head, row.fill, n, row.tail);
        const Result r = scan(source);
        EXPECT_EQ(outcome(r), row.outcome) << row.head << ", fill " << int{row.fill};
        EXPECT_EQ(r.ok ? r.state.offset : r.error.offset, row.offset);
        EXPECT_EQ(r.ok ? r.state.lines : r.error.line - 1, row.lines);
    }
}

// Tokens and white space far longer than any chunk, as a stream would bring.
TEST(Scan, LongRunsAcrossManyChunks) {
    const std::string zeros(3'000'000, '0');
    const std::string blanks(3'000'000, ' ');
    const std::string junk(3'000'000, 'j');
    const std::vector<Case> long_cases = {
        {"1 1 " + zeros + "5" + blanks + "-" + zeros + "6", "YES", 9'000'007},
        {"1 1\n" + zeros + "2147483648",
         "stdin:2:1: number 1 of 1 in group A is out of range: 2147483648", 0},
        {"1 1\n -" + zeros + "2147483649",
         "stdin:2:2: number 1 of 1 in group A is out of range: -2147483649", 0},
        {"1 1\n +" + zeros + "1" + zeros,
         "stdin:2:2: number 1 of 1 in group A is out of range: +1" + zeros.substr(0, 18) + "...",
         0},
        {"1 1 1" + blanks + junk,
         "stdin:1:3000006: expected number 1 of 1 in group B, found \"" + junk.substr(0, 20) +
             "...\"",
         0},
    };
    for (const auto &c : long_cases)
        for (const std::size_t size : {std::size_t{4096}, std::size_t{65536}, c.input.size()}) {
            Chunks source(c.input, every(size, c.input.size()));
            const Result r = scan(source);
            EXPECT_EQ(outcome(r), c.outcome) << "chunks of " << size;
            if (r.ok) {
                EXPECT_EQ(r.state.offset, c.used);
            }
        }
}

// A chunk longer than the kernel's stride, as a mapped file hands out: the
// line ends are counted a stride at a time behind the kernel, and every
// place after it, in a message or after the verdict, counts them all once.
TEST(Scan, LinesAcrossKernelStrides) {
    std::string body;
    std::int32_t numbers = 0;
    for (std::uint32_t x = 1; body.size() < 3 * kernel_stride + 5000; ++numbers) {
        x = x * 1103515245u + 12345u;
        body += std::to_string(static_cast<std::int32_t>(x) >> (x % 29));
        body += x % 7 == 0 ? "\r\n" : x % 3 == 0 ? "\n" : " ";
    }
    const std::string head = std::to_string(numbers) + " 0\n";
    const std::string clean = head + body;
    // Every ISA, in one read and in chunks of a mebibyte and of 300 KiB.
    const std::vector<std::vector<std::size_t>> ways = {
        {}, every(std::size_t{1} << 20, clean.size()), every(300 << 10, clean.size())};
    for (const kernel::Isa isa : isas_here())
        for (const auto &cuts : ways) {
            Chunks source(clean, cuts);
            const Result r = scan(source, isa);
            ASSERT_TRUE(r.ok) << kernel::name(isa) << ": " << outcome(r);
            const auto used = static_cast<std::size_t>(r.state.offset);
            const std::string_view before = std::string_view(clean).substr(0, used);
            EXPECT_EQ(r.state.lines,
                      static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n')))
                << kernel::name(isa);
            EXPECT_EQ(r.state.line_start, before.rfind('\n') + 1) << kernel::name(isa);
        }
    // A bad byte on either side of each stride's end, and far from them:
    // its line and column in the message are the model's.
    for (std::size_t k = 1; k <= 3; ++k)
        for (const std::ptrdiff_t d : {-4000, -65, -64, -1, 0, 1, 63, 64, 200}) {
            std::string bad = clean;
            const auto at = static_cast<std::size_t>(
                static_cast<std::ptrdiff_t>(head.size() + k * kernel_stride) + d);
            bad[at] = 'x';
            const std::string why = disagreement(bad, every(300 << 10, bad.size()), model(bad));
            EXPECT_TRUE(why.empty()) << "x at " << at << ":\n" << why;
        }
}

} // namespace
} // namespace sepcheck::test
