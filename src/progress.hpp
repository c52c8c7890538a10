// --progress: a status line redrawn on standard error while a long run goes
// on, as pv and dd draw theirs, and one summary at its end, or at an
// interruption.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace sepcheck::progress {

struct Tally {
    std::uint64_t bytes = 0;   // read so far in this run
    std::uint64_t numbers = 0; // of the groups, taken so far
    double seconds = 0;        // since the run began
    // A share done where the total is known: the bytes read of the input
    // in hand, with the offset reading began at and the size of a regular
    // file; or else the numbers of the case in hand and how many its counts
    // call for. Sizes and counts are 0 where unknown.
    std::uint64_t read = 0;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint64_t case_numbers = 0;
    std::uint64_t due = 0;
};

// "66.5 MiB and 16.6M numbers in 0:01: 60.2 MiB/s, 15.0M numbers/s",
// followed by ", 42% of 158 MiB, 0:02 left" where a file's size is known,
// or by ", 42% of 4.00G numbers, 0:02 left" where the counts are.
std::string status(const Tally &t);

// One line for the end of a run: the exact bytes and numbers, the time and
// the same rates.
std::string summary(const Tally &t);

// The clock is looked at once a read, never a number, so that it costs the
// scan nothing. At a terminal the line is redrawn in place a few times a
// second and wiped before anything else is written; elsewhere, and while
// the input is a terminal being typed at, only the summary is written.
// Updates come from the reading thread; an interruption is reported from
// another, so the tally is kept under a lock.
class Meter {
  public:
    explicit Meter(bool on);

    // A new input begins. `start` and `size` place it in a regular file,
    // both negative where it is no such file; `typed`, it is a terminal;
    // `cases`, it holds cases in turn, so that its numbers have no known
    // total.
    void begin(std::int64_t start, std::int64_t size, bool typed, bool cases);
    // Within the input: the bytes read of it, the numbers of the case in
    // hand taken so far, and how many that case's counts call for (0 before
    // they are read).
    void update(std::uint64_t bytes, std::uint64_t numbers, std::uint64_t due);
    // A case of the input is over, having taken `numbers`.
    void case_done(std::uint64_t numbers);
    // The input is over, having used `bytes` of it.
    void input_done(std::uint64_t bytes);
    // Clears the line from the screen, before anything else is written.
    void wipe();
    // Before a failure is reported: where a signal that ends the run is on
    // its way to the thread that reports it (a pipe's writer killed by the
    // same ^C ends the input, say), waits for the end instead, so that the
    // program ends by the signal as it would without the meter.
    void yield();
    // The summary, last of all; the line is not drawn again.
    void finish();
    // The signals another thread reports; see Interrupts.
    void watch(const sigset_t &set);
    // Takes a signal from the signalfd `signals`, wipes the line and writes
    // the summary so far, and holds the meter until the program ends: the
    // signal's number, or 0 where there was none to take.
    int interrupted(int signals);

  private:
    Tally now();
    void wipe_locked();
    void yield(std::unique_lock<std::mutex> &lock);

    using clock = std::chrono::steady_clock;
    static constexpr double interval = 0.25; // seconds between redraws
    const bool on_;
    const bool terminal_;
    const clock::time_point start_ = clock::now();
    std::mutex mutex_;
    bool drawing_ = false; // the line may be drawn for this input
    bool cases_ = false;
    bool finished_ = false;
    bool watched_ = false;
    sigset_t watched_set_ = {};
    std::uint64_t used_ = 0;    // bytes used of the inputs before this one
    std::uint64_t counted_ = 0; // numbers of the cases before this one
    Tally tally_;               // this input's
    double drawn_ = 0;          // when the line was last drawn
    std::size_t shown_ = 0;     // the width of the line on the screen
};

// While it lives, SIGINT and SIGTERM wipe the line and write the summary so
// far before they end the program as they otherwise would. They are
// blocked in every thread started after it and waited for in a thread of
// its own, so it must be made before any other thread starts.
class Interrupts {
  public:
    explicit Interrupts(Meter &meter);
    ~Interrupts();
    Interrupts(const Interrupts &) = delete;
    Interrupts &operator=(const Interrupts &) = delete;

  private:
    Meter &meter_;
    int signals_ = -1; // a signalfd for the two signals
    int wake_[2] = {-1, -1};
    std::thread watcher_;
};

} // namespace sepcheck::progress
