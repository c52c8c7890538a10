// The scanning core: reads the two counts and both groups from a source of
// bytes and decides the verdict. It does no I/O of its own, so tests,
// benchmarks and the fuzzer drive it with in-memory sources while main
// feeds it from standard input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <climits>

#include "kernel/kernel.hpp"

namespace sepcheck {

// Hands the scanner its input one chunk at a time.
class Source {
  public:
    virtual ~Source() = default;
    // Sets `chunk` to the next bytes of input, or to an empty view at the
    // end of input. Returns false when the input cannot be read; the
    // scanner then stops at once.
    virtual bool next(std::string_view &chunk) = 0;

    // How many numbers of the groups the scanner had taken when it last
    // asked for input, or when it stopped: for a report of progress.
    std::uint64_t taken = 0;
    // How many numbers the counts call for, once they are read; 0 before.
    std::uint64_t due = 0;
};

// What the scanner was reading when it stopped.
enum class Item : std::uint8_t { count_a, count_b, number_a, number_b };

enum class Fault : std::uint8_t {
    none,
    unexpected,   // a token that is not an integer
    ended,        // the input ended before the item
    out_of_range, // an integer outside the signed 32-bit range
    unreadable,   // the source reported a read failure
};

// Clipped text of the offending token. One byte more than is shown is kept,
// so that the message can tell the text was cut.
constexpr std::size_t shown_text = 20;
constexpr std::size_t kept_text = shown_text + 1;

struct Error {
    Fault fault = Fault::none;
    Item item = Item::count_a;
    std::int64_t index = 0;   // 1-based number within its group
    std::int64_t count = 0;   // how many numbers the group has
    std::uint64_t line = 0;   // 1-based
    std::uint64_t column = 0; // 1-based, in bytes
    std::uint64_t offset = 0; // of the same byte in the whole input
    char text[kept_text] = {};
    std::size_t text_size = 0;

    std::string_view token() const { return {text, text_size}; }
};

// Where a scan stands between two numbers, in the whole input: a scan can
// go on from one over the bytes that follow it, which is how stretches of a
// file are read apart and joined.
struct State {
    bool counted = false; // both counts have been read
    std::int32_t count_a = 0;
    std::int32_t count_b = 0;
    bool in_b = false;     // group A is done
    std::int32_t done = 0; // numbers taken of the group in hand
    // The extremes of what each group has taken so far.
    std::int32_t min_a = INT32_MAX;
    std::int32_t max_a = INT32_MIN;
    std::int32_t min_b = INT32_MAX;
    std::int32_t max_b = INT32_MIN;
    std::uint64_t offset = 0;     // of the next byte to read
    std::uint64_t lines = 0;      // line ends before it
    std::uint64_t line_start = 0; // offset of the first byte after the last of them
};

struct Result {
    bool ok = false; // a verdict was reached; otherwise see `error`
    bool yes = false;
    std::int32_t count_a = 0;
    std::int32_t count_b = 0;
    // The true extremes of each non-empty group.
    std::int32_t max_a = 0;
    std::int32_t min_a = 0;
    std::int32_t max_b = 0;
    std::int32_t min_b = 0;
    Error error;
    // The source ran out between two numbers in a scan that was told it may
    // pause there (see resume); `state` tells where to go on.
    bool paused = false;
    // Where the scan stood when it stopped; after a verdict, `offset` is
    // just after the last number.
    State state;

    bool empty_a() const { return count_a <= 0; }
    bool empty_b() const { return count_b <= 0; }
};

// The kernel reads a long chunk this many bytes at a time, and the line
// ends among them are counted right after, while they are still in the
// cache. On 1 GB mapped files, one thread, against the whole mebibyte a
// mapped chunk has: 256 KiB took 0.977 to 0.989 of the time (an A/A copy
// 0.990 to 0.993), 128 KiB 1.007 to 1.037, and 64 KiB 1.14 on single
// digits, where the end of each call is read window by window.
constexpr std::size_t kernel_stride = std::size_t{1} << 18;

// Reads the counts and both groups from `source`, asking it for more only
// when the bytes in hand cannot finish the number being read. Stops right
// after the last number the counts call for. Numbers are read by the block
// kernel for `isa` where the input is plain, and a byte at a time wherever
// it is not, or throughout with `scalar`; tests compare every form.
Result scan(Source &source, kernel::Isa isa = kernel::chosen());

// How many numbers the counts of a state call for.
inline std::uint64_t due(const State &s) {
    const auto size = [](std::int32_t count) {
        return static_cast<std::uint64_t>(count < 0 ? 0 : count);
    };
    return s.counted ? size(s.count_a) + size(s.count_b) : 0;
}

// How many numbers the groups have taken, in a state.
inline std::uint64_t taken(const State &s) {
    const auto done = static_cast<std::uint64_t>(s.done < 0 ? 0 : s.done);
    return s.in_b ? static_cast<std::uint64_t>(s.count_a < 0 ? 0 : s.count_a) + done : done;
}

// How far a scan goes before it returns.
enum class Until : std::uint8_t {
    verdict, // the verdict or an error; the end of the source is the end of input
    pause,   // as verdict, but pauses where the source runs out between numbers
    counts,  // pauses right after the counts
};

// Where the next case of a stream of cases starts: just after the last
// number of the case `s` ends.
inline State next_case(const State &s) {
    State next;
    next.offset = s.offset;
    next.lines = s.lines;
    next.line_start = s.line_start;
    return next;
}

// Goes on from `from` over the bytes that `source` gives, which start at
// `from.offset` of the whole input, so that positions in messages are the
// whole input's.
Result resume(Source &source, const State &from, Until until, kernel::Isa isa = kernel::chosen());

// The verdict over the true extremes: one group lies wholly and strictly
// below the other. An empty group lies below anything.
bool separated(const Result &r);

} // namespace sepcheck
