// --progress: a status line redrawn on standard error while a long run goes
// on, as pv and dd draw theirs, and one summary at its end, or at an
// interruption.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os.hpp"

namespace sepcheck::progress {

struct Tally {
    std::uint64_t bytes = 0;   // read so far in this run
    std::uint64_t numbers = 0; // of the groups, taken so far
    double seconds = 0;        // since the run began
    // The rates of the last few seconds, which fall to 0 in a stall.
    double bytes_now = 0;
    double numbers_now = 0;
    // A share done where the total is known: the bytes read of the input
    // in hand, with the offset reading began at and the size of a regular
    // file; or the bytes of all the inputs, where all are regular files,
    // with those of the inputs before this one; or else the numbers of the
    // case in hand and how many its counts call for. Sizes and counts are
    // 0 where unknown.
    std::uint64_t read = 0;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint64_t before = 0;
    std::uint64_t total = 0;
    std::uint64_t case_numbers = 0;
    std::uint64_t due = 0;
    std::string name; // of the input in hand, where there are several
};

// "a.txt: 66.5 MiB, 16.6M numbers, 0:01, 60.2 MiB/s, 15.0M numbers/s,
// average 55.0 MiB/s, 42% of 158 MiB, 0:02 left", the share and time left
// where the total is known. Where that is wider than `width` (0: any
// width), the fields that say least go first: the rate of numbers, their
// count, the total, the average, the name, the time, the bytes, the time
// left, the share; the rate of bytes stays.
std::string status(const Tally &t, std::size_t width = 0);

// One line for the end of a run: the exact bytes and numbers, the time to
// the millisecond in the line's form ("0:02.822") and the average rates.
// Past `width`, the rates go first, then the bytes in IEC units, the time,
// the count of numbers.
std::string summary(const Tally &t, std::size_t width = 0);

// The time between redraws at a terminal: a quarter second, unless a test
// or the fuzzer shortens it so that a run of a millisecond is drawn as a
// long one is. For the meters made after the call.
void redraw_every(std::chrono::microseconds interval);

// The reading thread tells the meter how far it has got once a read, never
// a number, so that it costs the scan nothing. At a terminal a thread of
// the meter's own redraws the line in place a few times a second, whether
// or not bytes come, and the line is wiped before anything else is
// written; elsewhere, and while the input is a terminal being typed at,
// only the summary is written. An interruption is reported from a third
// thread, so the tally is kept under a lock, and nothing is written under
// it: a standard error that takes nothing cannot hold up the end.
//
// It watches for interruptions (see os::Watch) while it lives, so it must
// be made before any other thread starts.
class Meter {
  public:
    explicit Meter(bool on);
    ~Meter();
    Meter(const Meter &) = delete;
    Meter &operator=(const Meter &) = delete;

    // Before the first input, where there are several: where all are
    // regular files, the share done is of all of them.
    void inputs(const std::vector<const char *> &paths);
    // A new input begins. `start` and `size` place it in a regular file,
    // both negative where it is no such file; `typed`, it is a terminal;
    // `cases`, it holds cases in turn, so that its numbers have no known
    // total.
    // `name`, where there are several, says which it is.
    void begin(std::int64_t start, std::int64_t size, bool typed, bool cases,
               const std::string &name = {});
    // Within the input: the bytes read of it, the numbers of the case in
    // hand taken so far, and how many that case's counts call for (0 before
    // they are read).
    void update(std::uint64_t bytes, std::uint64_t numbers, std::uint64_t due);
    // A case of the input is over, having taken `numbers`.
    void case_done(std::uint64_t numbers);
    // The input is over, having used `bytes` of it.
    void input_done(std::uint64_t bytes);
    // Reading goes on: what was written about the input before is out.
    void reading();
    // Clears the line from the screen, before anything else is written. It
    // is drawn again once reading goes on.
    void wipe();
    // Before a failure is reported: where a signal that ends the run has
    // come (a pipe's writer killed by the same ^C ends the input, say),
    // waits for the end instead, so that the program ends by the signal as
    // it would without the meter.
    void failing();
    // The summary, last of all; the line is not drawn again.
    void finish();

  private:
    Tally now();
    std::string draw_locked();
    std::string wipe_locked();
    std::string back_locked(std::size_t columns);
    std::string summary_locked();
    // Where a signal is held (see interrupted()), lets it end the run
    // (goes), or leaves the run to end as it does (dropped).
    enum class Signal { none, held, goes, dropped };
    // `ends`: the summary, after which the run ends.
    template <class Change> void write_out(Change change, bool ends);
    void release_locked(Signal how);
    void reading_locked();
    void stop_ticking();
    // Redraws the line on the clock until the meter is finished.
    void tick();
    // A signal has come: wipes the line and writes the summary so far,
    // each within `patience`, and holds back every other write until the
    // program ends. True: the run ends by the signal; false where a
    // failure the main thread was reporting when it came ended the run.
    bool interrupted();

    using steady = std::chrono::steady_clock;
    // How long a signal's report waits for standard error, first for the
    // writer before it and then for the write.
    static constexpr std::chrono::milliseconds patience{500};
    // How long a signal waits for what the main thread was writing when it
    // came.
    static constexpr std::chrono::milliseconds hold{2000};
    const bool on_;
    const bool terminal_;
    const bool escapes_;                       // the terminal takes ANSI escapes
    const std::chrono::microseconds interval_; // between redraws
    const steady::time_point start_ = steady::now();
    // The state, held only while it is read or changed, never while
    // anything is written: the signal's report needs it.
    std::mutex mutex_;
    // Held by each writer from the change it shows to the end of its
    // write, so that the writes come in the order of the changes. It is
    // taken before mutex_.
    std::timed_mutex out_;
    std::condition_variable stop_;
    std::condition_variable settled_; // a held signal is let go
    Signal signal_ = Signal::none;
    bool drawing_ = false; // the line may be drawn for this input
    bool hidden_ = false;  // wiped, until reading goes on
    bool cases_ = false;
    bool finished_ = false;  // the summary is written or on its way
    bool signalled_ = false; // a signal has the end of the run
    // The main thread is writing about the input (from the wipe before it
    // until reading goes on) or the summary; `failed_`, a failure.
    bool speaking_ = false;
    bool failed_ = false;
    std::uint64_t used_ = 0;    // bytes used of the inputs before this one
    std::uint64_t counted_ = 0; // numbers of the cases before this one
    std::uint64_t total_ = 0;   // bytes of all the inputs, where known
    std::uint64_t before_ = 0;  // of those, in the inputs before this one
    std::string name_;
    // The run's bytes and numbers at the last few redraws, for the rates
    // of now: the first is at least `window` seconds old once there is one.
    struct Sample {
        double seconds;
        std::uint64_t bytes;
        std::uint64_t numbers;
    };
    std::deque<Sample> samples_{Sample{0, 0, 0}};
    static constexpr double window = 3;
    // The line goes where the terminal's width says, read at each redraw.
    std::size_t columns_locked();
    Tally tally_;           // this input's
    std::size_t shown_ = 0; // the width of the line on the screen
    std::thread ticker_;
    os::Watch watch_; // last, so that it goes first, while the rest is whole
};

} // namespace sepcheck::progress
