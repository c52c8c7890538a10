// The block kernel: takes the numbers of a group from whole 64-byte blocks
// of plain input, folding them into the group's extremes, for as long as
// the blocks hold only white space and well-formed numbers. It stops where
// anything else begins, at the last number the group wants, or where fewer
// than `reach` bytes remain; the scanner's byte reader goes on from there
// and says what is wrong, if anything is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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

// The line ends among some bytes: how many, and the last of them (null if
// none). The scanner counts them only to place its messages.
struct LineEnds {
    std::uint64_t count;
    const char *last;
};

// Finds the line ends among `size` bytes in one pass.
using LineCount = LineEnds (*)(const char *p, std::size_t size);

// The instruction sets the kernel has a form for. With `scalar` there is no
// kernel: the byte reader does everything.
enum class Isa : std::uint8_t { scalar, sse2, avx2, avx512, neon };
constexpr Isa every_isa[] = {Isa::avx512, Isa::avx2, Isa::sse2, Isa::neon, Isa::scalar};

// Its name, as SEPCHECK_ISA gives it; and the set a name gives, if any.
std::string_view name(Isa isa);
bool named(std::string_view text, Isa &isa);

// Whether this build has the form and this processor, with its system, can
// run it.
bool runs_here(Isa isa);

// The widest form that runs here.
Isa widest();

// The form every scan takes unless it is told another: the widest, until
// the program chooses one at its start.
Isa chosen();
void choose(Isa isa);

// The kernel and the line count for `isa`, which must run here; the kernel
// is null for `scalar`.
Kernel kernel(Isa isa);
LineCount lines(Isa isa);

} // namespace sepcheck::kernel
