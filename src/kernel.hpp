// The block kernel: takes the numbers of a group from whole 64-byte blocks
// of plain input, folding them into the group's extremes, for as long as
// the blocks hold only white space and well-formed numbers. It stops where
// anything else begins, at the last number the group wants, or where fewer
// than `reach` bytes remain; the scanner's byte reader goes on from there
// and says what is wrong, if anything is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sepcheck::kernel {

// Bytes the kernel may read before where it starts and after where it
// stands while it works.
constexpr std::ptrdiff_t lookback = 16;
constexpr std::ptrdiff_t reach = 64;

struct Extremes {
    std::int32_t min;
    std::int32_t max;
};

struct Stop {
    const char *at;     // the first byte not used
    std::int32_t taken; // numbers folded into the extremes
};

// Reads from `from`, which starts a number, its sign or white space, and is
// not preceded by a digit if it is one, up to at most `wanted` numbers
// (wanted > 0). The `lookback` bytes before `from` and every byte up to
// `to` must be readable.
using Kernel = Stop (*)(const char *from, const char *to, std::int32_t wanted, Extremes &group);

// The kernel for the widest instructions this processor has, chosen once,
// or the one for the baseline instructions of its family. Null where the
// build has neither, and the byte reader does everything.
Kernel widest();
Kernel baseline();

// Counts the line ends among `size` bytes, with the widest instructions
// this processor has; the scanner counts them only to place its messages.
using LineCount = std::uint64_t (*)(const char *p, std::size_t size);
LineCount widest_lines();

} // namespace sepcheck::kernel
