#include "progress.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "output.hpp"

namespace sepcheck::progress {
namespace {

// A few significant figures with a unit, as pv and dd show them.
std::string scaled(double value, const char *const units[], int steps, double base) {
    int unit = 0;
    for (; unit < steps && value >= base; ++unit)
        value /= base;
    char text[32];
    std::snprintf(text, sizeof text,
                  unit == 0      ? "%.0f%s"
                  : value >= 100 ? "%.0f%s"
                  : value >= 10  ? "%.1f%s"
                                 : "%.2f%s",
                  value, units[unit]);
    return text;
}

// Bytes in IEC units, the same in the line and in the summary.
std::string in_iec(double value) {
    static const char *const units[] = {" B", " KiB", " MiB", " GiB", " TiB", " PiB"};
    return scaled(value, units, 5, 1024);
}

std::string quantity(double value) {
    static const char *const units[] = {"", "k", "M", "G", "T"};
    return scaled(value, units, 4, 1000);
}

// Past this a time is shown as this: about 31 years, and far inside what
// the milliseconds below can hold (a double past 2^64 would not convert).
constexpr double longest = 1e9;

// "M:SS" or "H:MM:SS", as a clock shows it; with `fraction`, the
// milliseconds too ("0:02.822").
std::string as_clock(double seconds, bool fraction = false) {
    // Not NaN, not below 0 and not past the longest.
    seconds = seconds > 0 ? std::min(seconds, longest) : 0;
    const auto ms = static_cast<unsigned long long>(seconds * 1000 + (fraction ? 0.5 : 500));
    const unsigned long long s = ms / 1000;
    char text[40];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", s / 60, s % 60);
    std::string out = text;
    if (fraction) {
        std::snprintf(text, sizeof text, ".%03llu", ms % 1000);
        out += text;
    }
    return out;
}

// "1 number", "0 numbers", "1.50k numbers": the word as the figure before
// it reads.
std::string with_word(const std::string &figure) {
    return figure + (figure == "1" ? " number" : " numbers");
}

double per_second(std::uint64_t amount, double seconds) {
    return seconds > 0 ? static_cast<double>(amount) / seconds : 0;
}

std::string rates(const Tally &t) {
    return in_iec(per_second(t.bytes, t.seconds)) + "/s, " +
           with_word(quantity(per_second(t.numbers, t.seconds))) + "/s";
}

// ", 42% of 158 MiB, 0:02 left": how far through what is known to be due.
std::string share(double done, double total, const std::string &what, double rate) {
    char percent[16];
    std::snprintf(percent, sizeof percent, ", %.0f%% of ", 100 * done / total);
    std::string out = percent + what;
    if (rate > 0)
        out += ", " + as_clock((total - done) / rate) + " left";
    return out;
}

} // namespace

std::string status(const Tally &t) {
    std::string out = in_iec(static_cast<double>(t.bytes)) + " and " +
                      with_word(quantity(static_cast<double>(t.numbers))) + " in " +
                      as_clock(t.seconds) + ": " + rates(t);
    const std::uint64_t at = t.start + t.read;
    if (t.size > 0 && at <= t.size)
        out += share(static_cast<double>(at), static_cast<double>(t.size),
                     in_iec(static_cast<double>(t.size)), per_second(t.bytes, t.seconds));
    else if (t.due > 0 && t.case_numbers <= t.due)
        out += share(static_cast<double>(t.case_numbers), static_cast<double>(t.due),
                     with_word(quantity(static_cast<double>(t.due))),
                     per_second(t.numbers, t.seconds));
    return out;
}

std::string summary(const Tally &t) {
    const double size = static_cast<double>(t.bytes);
    std::string out = std::to_string(t.bytes) + " B";
    if (size >= 1024)
        out += " (" + in_iec(size) + ")";
    return out + " and " + with_word(std::to_string(t.numbers)) + " in " +
           as_clock(t.seconds, true) + ": " + rates(t);
}

Meter::Meter(bool on)
    : on_(on), terminal_(on && os::terminal(os::standard_error)),
      watch_(on ? std::function<bool()>([this] { return interrupted(); }) : nullptr) {
    // After the watch, so that this thread leaves the signals to it.
    if (terminal_) {
        try {
            ticker_ = std::thread([this] { tick(); });
        } catch (const std::system_error &) {
            // No thread: no line, only the summary.
        }
    }
}

Meter::~Meter() {
    stop_ticking();
}

void Meter::stop_ticking() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    stop_.notify_all();
    if (ticker_.joinable())
        ticker_.join();
}

void Meter::tick() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            stop_.wait_for(lock, std::chrono::duration<double>(interval));
            if (finished_)
                return;
        }
        // As every writer does: the order of the writes is that of the
        // changes, while the signal's report needs only the meter's lock.
        std::unique_lock<std::timed_mutex> out(out_);
        std::string line;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (finished_)
                return;
            if (drawing_ && !hidden_)
                line = draw_locked();
        }
        (void)output::write_all(os::standard_error, line);
    }
}

void Meter::begin(std::int64_t start, std::int64_t size, bool typed, bool cases) {
    if (!on_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    reading_locked();
    tally_ = Tally{};
    if (start >= 0 && size > 0) {
        tally_.start = static_cast<std::uint64_t>(start);
        tally_.size = static_cast<std::uint64_t>(size);
    }
    // What is typed lands at the end of the line, and each read would show
    // what came before it: a terminal being typed at gets the summary only.
    drawing_ = terminal_ && !typed;
    hidden_ = false;
    cases_ = cases;
}

void Meter::update(std::uint64_t bytes, std::uint64_t numbers, std::uint64_t due) {
    if (!on_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    tally_.read = bytes;
    tally_.case_numbers = numbers;
    tally_.due = cases_ ? 0 : due;
    hidden_ = false;
}

std::string Meter::draw_locked() {
    std::string line = "\rsepcheck: " + status(now());
    const std::size_t width = line.size();
    if (width < shown_)
        line.append(shown_ - width, ' ');
    shown_ = std::max(shown_, width); // what the padding covered is on the screen too
    return line;
}

void Meter::case_done(std::uint64_t numbers) {
    if (!on_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    counted_ += numbers;
    tally_.case_numbers = 0;
    tally_.due = 0;
}

void Meter::input_done(std::uint64_t bytes) {
    if (!on_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    used_ += bytes;
    tally_ = Tally{};
}

// Writes what `change` makes of the state, in the order of the changes,
// with the state's lock held only for the change; where a signal has the
// end of the run, waits for that instead.
template <class Change> void Meter::write_out(Change change, bool ends) {
    std::unique_lock<std::timed_mutex> out(out_);
    std::unique_lock<std::mutex> lock(mutex_);
    // A signal held for what was written before goes first, except that
    // the summary after a failure ends the run before it.
    if (signal_ == Signal::held && !(ends && failed_))
        release_locked(Signal::goes);
    if (signalled_) {
        lock.unlock();
        out.unlock();
        os::await_end();
    }
    speaking_ = true;
    const std::string text = change();
    lock.unlock();
    (void)output::write_all(os::standard_error, text);
}

void Meter::release_locked(Signal how) {
    if (signal_ == Signal::held) {
        signal_ = how;
        signalled_ = how == Signal::goes;
        settled_.notify_all();
    }
}

void Meter::reading() {
    if (!on_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    reading_locked();
}

// What was written about the input is out: a signal held for it goes.
void Meter::reading_locked() {
    speaking_ = false;
    failed_ = false;
    release_locked(Signal::goes);
}

void Meter::wipe() {
    if (!on_)
        return;
    write_out(
        [this] {
            hidden_ = true;
            return wipe_locked();
        },
        false);
}

void Meter::failing() {
    if (!on_)
        return;
    watch_.settle();
    std::unique_lock<std::mutex> lock(mutex_);
    release_locked(Signal::goes);
    if (signalled_) {
        lock.unlock();
        os::await_end();
    }
    // From here the failure has the end of the run: a signal taken while
    // it is reported waits for it, and then leaves the run to end with it.
    speaking_ = true;
    failed_ = true;
}

std::string Meter::wipe_locked() {
    std::string text;
    if (shown_ > 0)
        text = "\r" + std::string(shown_, ' ') + "\r";
    shown_ = 0;
    return text;
}

void Meter::finish() {
    if (!on_)
        return;
    write_out(
        [this] {
            std::string text = wipe_locked();
            if (!finished_)
                text += "sepcheck: " + summary(now()) + "\n";
            finished_ = true;
            return text;
        },
        true);
    {
        // Written: a signal held for it ends the run now, unless a failure
        // was reported first.
        std::lock_guard<std::mutex> lock(mutex_);
        speaking_ = false;
        release_locked(failed_ ? Signal::dropped : Signal::goes);
        if (failed_)
            watch_.failed();
    }
    stop_ticking();
}

bool Meter::interrupted() {
    std::string text;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // What the main thread writes about the input, or the summary, was
        // there first: it comes before the end, which waits until reading
        // goes on or the run ends, and no longer than `hold` (the main
        // thread may be stuck on an output that takes nothing).
        if (speaking_) {
            signal_ = Signal::held;
            settled_.wait_for(lock, hold, [this] { return signal_ != Signal::held; });
            if (signal_ == Signal::dropped)
                return false; // a failure was reported first: the run ends with it
        }
        signal_ = Signal::goes;
        if (finished_)
            return !failed_; // the summary is written, or on its way
        finished_ = true;
        signalled_ = true;
        // A terminal echoes the ^C after the line, or after what was typed:
        // wipe the line, echo and all, or where none was drawn, begin the
        // summary on a line of its own.
        if (terminal_ && shown_ > 0)
            shown_ += 2;
        text = (terminal_ && shown_ == 0 ? "\n" : wipe_locked()) + "sepcheck: " + summary(now()) +
               "\n";
    }
    stop_.notify_all();
    // The terminal sends the signal before it echoes the ^C: give it a
    // moment to land, so that the wipe takes it.
    if (terminal_)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Whoever holds the order of the writes may be stuck on a standard
    // error that takes nothing; the end comes all the same. Held from here
    // until the program ends, so that nothing is written after the summary.
    if (out_.try_lock_for(patience))
        (void)os::write_within(os::standard_error, text.data(), text.size(),
                               static_cast<int>(patience.count()));
    return true;
}

// The run's figures: what the inputs before this one used, and what this
// one has read.
Tally Meter::now() {
    Tally t = tally_;
    t.bytes = used_ + tally_.read;
    t.numbers = counted_ + tally_.case_numbers;
    t.seconds = std::chrono::duration<double>(steady::now() - start_).count();
    return t;
}

} // namespace sepcheck::progress
