// The words of --progress: the status line redrawn while a long run goes
// on, and the summary at its end. Text only; main times and writes them.
#pragma once

#include <cstdint>
#include <string>

namespace sepcheck {

struct Tally {
    std::uint64_t bytes = 0;   // read so far in this run
    std::uint64_t numbers = 0; // of the groups, taken so far
    double seconds = 0;        // since the run began
    // Where a regular file of known size is read: the offset the run began
    // at and the file's size. Otherwise both 0.
    std::uint64_t start = 0;
    std::uint64_t size = 0;
};

// "186 MiB, 50.0M numbers, 470M numbers/s", followed by ", 42%, 0:03 left"
// where the size is known.
std::string status(const Tally &t);

// One line for the end of a run: the exact bytes and numbers, the time and
// the rates.
std::string summary(const Tally &t);

} // namespace sepcheck
