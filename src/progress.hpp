// --progress: the status line redrawn on standard error while a long run
// goes on, and the summary at its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace sepcheck::progress {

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

// The clock is looked at once a read, never a number, so that it costs the
// scan nothing. At a terminal the line is redrawn in place a few times a
// second and wiped before anything else is written; elsewhere only the
// summary is written, at the end.
class Meter {
  public:
    // `start` and `size` place the run in a regular file: where reading
    // begins and how long the file is; negative where the input is no such
    // file.
    Meter(bool on, off_t start, off_t size);

    void update(std::uint64_t bytes, std::uint64_t numbers);
    void wipe();
    // The summary, last of all; the line is not drawn again.
    void finish(std::uint64_t bytes, std::uint64_t numbers);

  private:
    void count(std::uint64_t bytes, std::uint64_t numbers);

    using clock = std::chrono::steady_clock;
    static constexpr double interval = 0.25; // seconds between redraws
    const bool on_;
    const bool terminal_;
    const clock::time_point start_ = clock::now();
    Tally tally_;
    double drawn_ = 0;      // when the line was last drawn
    std::size_t shown_ = 0; // the width of the line on the screen
};

} // namespace sepcheck::progress
