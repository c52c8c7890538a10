#include "progress.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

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
// milliseconds too ("0:02.822"). Both cut the time short, never round it
// up, so that the summary's time is never below the line's last.
std::string as_clock(double seconds, bool fraction = false) {
    // Not NaN, not below 0 and not past the longest.
    seconds = seconds > 0 ? std::min(seconds, longest) : 0;
    const auto ms = static_cast<unsigned long long>(seconds * 1000);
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

double per_second(double amount, double seconds) {
    return seconds > 0 ? amount / seconds : 0;
}

// One field of a line: what comes before it where anything does, its
// text, and how long it stays as the width narrows: the lowest `keep` goes
// first, 0 never goes. After a `label` ("a.txt:") comes a space.
struct Field {
    const char *before;
    std::string text;
    int keep;
    bool label = false;
};

// The fields in their order, the least kept left out one after another
// until the line is no wider than `width` (0: any width).
std::string fit(std::vector<Field> fields, std::size_t width) {
    const auto before = [&](std::size_t k) {
        return k == 0 ? "" : fields[k - 1].label ? " " : fields[k].before;
    };
    const auto length = [&] {
        std::size_t n = 0;
        for (std::size_t k = 0; k < fields.size(); ++k)
            n += std::strlen(before(k)) + fields[k].text.size();
        return n;
    };
    while (width > 0 && length() > width) {
        auto least = fields.end();
        for (auto f = fields.begin(); f != fields.end(); ++f)
            if (f->keep > 0 && (least == fields.end() || f->keep < least->keep))
                least = f;
        if (least == fields.end())
            break; // what is left is all that must stay
        fields.erase(least);
    }
    std::string line;
    for (std::size_t k = 0; k < fields.size(); ++k)
        line += before(k) + fields[k].text;
    return line;
}

} // namespace

std::string status(const Tally &t, std::size_t width) {
    const auto amount = [](std::uint64_t n) { return static_cast<double>(n); };
    std::vector<Field> fields;
    if (!t.name.empty())
        fields.push_back({"", t.name + ":", 5, true});
    fields.push_back({" ", in_iec(amount(t.bytes)), 7});
    fields.push_back({", ", with_word(quantity(amount(t.numbers))), 2});
    fields.push_back({", ", as_clock(t.seconds), 6});
    fields.push_back({", ", in_iec(t.bytes_now) + "/s", 0});
    fields.push_back({", ", with_word(quantity(t.numbers_now)) + "/s", 1});
    fields.push_back({", ", "average " + in_iec(per_second(amount(t.bytes), t.seconds)) + "/s", 4});
    // How far through what is known to be due, and the time left at the
    // average rate: of all the files where all are regular, of the file in
    // hand where its size is known, or else of the numbers the counts call
    // for.
    double done = 0;
    double total = 0;
    double rate = per_second(amount(t.bytes), t.seconds);
    std::string of;
    if (t.total > 0 && t.before + t.read <= t.total) {
        done = amount(t.before + t.read);
        total = amount(t.total);
        of = in_iec(total);
    } else if (t.size > 0 && t.start + t.read <= t.size) {
        done = amount(t.start + t.read);
        total = amount(t.size);
        of = in_iec(total);
    } else if (t.due > 0 && t.case_numbers <= t.due) {
        done = amount(t.case_numbers);
        total = amount(t.due);
        of = with_word(quantity(total));
        rate = per_second(amount(t.numbers), t.seconds);
    }
    if (total > 0) {
        char percent[16];
        std::snprintf(percent, sizeof percent, "%.0f%%", 100 * done / total);
        fields.push_back({", ", percent, 9});
        fields.push_back({" ", "of " + of, 3});
        if (rate > 0)
            fields.push_back({", ", as_clock((total - done) / rate) + " left", 8});
    }
    return fit(std::move(fields), width);
}

std::string summary(const Tally &t, std::size_t width) {
    const double size = static_cast<double>(t.bytes);
    std::vector<Field> fields;
    fields.push_back({"", std::to_string(t.bytes) + " B", 0});
    if (size >= 1024)
        fields.push_back({" ", "(" + in_iec(size) + ")", 3});
    fields.push_back({" and ", with_word(std::to_string(t.numbers)), 5});
    fields.push_back({" in ", as_clock(t.seconds, true), 4});
    fields.push_back({": ", in_iec(per_second(size, t.seconds)) + "/s", 2});
    fields.push_back(
        {", ", with_word(quantity(per_second(static_cast<double>(t.numbers), t.seconds))) + "/s",
         1});
    return fit(std::move(fields), width);
}

namespace {
std::atomic<std::int64_t> redraws_every{250000}; // microseconds
} // namespace

void redraw_every(std::chrono::microseconds interval) {
    redraws_every = interval.count();
}

Meter::Meter(bool on)
    : on_(on), terminal_(on && os::terminal(os::standard_error)),
      escapes_(terminal_ && os::escapes(os::standard_error)), interval_(redraws_every.load()),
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
            stop_.wait_for(lock, interval_);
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

void Meter::begin(std::int64_t start, std::int64_t size, bool typed, bool cases,
                  const std::string &name) {
    if (!on_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    reading_locked();
    tally_ = Tally{};
    name_ = name;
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
    Tally t = now();
    samples_.push_back({t.seconds, t.bytes, t.numbers});
    while (samples_.size() > 1 && samples_[1].seconds <= t.seconds - window)
        samples_.pop_front();
    const std::size_t columns = columns_locked();
    // Room after it for the ^C a terminal echoes, and never the last
    // column, where some terminals fold at once.
    const std::string prefix = "sepcheck: ";
    const std::size_t room = columns > prefix.size() + 4 ? columns - prefix.size() - 3 : 1;
    const std::string line = prefix + status(t, room);
    std::string text = back_locked(columns) + line;
    if (escapes_)
        text += "\x1b[K"; // the rest of the row
    else if (line.size() < shown_)
        text.append(shown_ - line.size(), ' ');
    // What the padding covered is on the screen too.
    shown_ = escapes_ ? line.size() : std::max(shown_, line.size());
    return text;
}

// To the start of the line on the screen. Where the terminal has narrowed
// below it since it was drawn, a terminal that folds its lines anew (as
// tmux and most do) has moved its end onto rows of their own: go up to
// the first, and clear to the end of the screen.
std::string Meter::back_locked(std::size_t columns) {
    if (!escapes_ || shown_ <= columns)
        return "\r";
    return "\x1b[" + std::to_string((shown_ - 1) / columns) + "A\r\x1b[J";
}

std::size_t Meter::columns_locked() {
    const int columns = os::columns(os::standard_error);
    return columns > 0 ? static_cast<std::size_t>(columns) : 80; // as pv takes an unknown width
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
    // Done with, whatever it used.
    if (tally_.size > tally_.start)
        before_ += tally_.size - tally_.start;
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
    std::unique_lock<std::mutex> lock(mutex_);
    // What was written before (an answer, an earlier input's failure) is
    // out, so a signal taken from here goes at once. Left speaking, its
    // report would wait out `hold` while the settling below, which sees
    // it pending, waits for the end.
    reading_locked();
    lock.unlock();
    watch_.settle();
    lock.lock();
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
    if (shown_ > 0) {
        const std::size_t columns = columns_locked();
        text = back_locked(columns) +
               (escapes_ ? "\x1b[K" : std::string(std::min(shown_, columns - 1), ' ') + "\r");
    }
    shown_ = 0;
    return text;
}

// The summary, as wide as the terminal where it goes to one.
std::string Meter::summary_locked() {
    const std::string prefix = "sepcheck: ";
    std::size_t width = 0;
    if (terminal_) {
        const std::size_t columns = columns_locked();
        width = columns > prefix.size() + 2 ? columns - prefix.size() - 1 : 1;
    }
    return prefix + summary(now(), width) + "\n";
}

void Meter::finish() {
    if (!on_)
        return;
    write_out(
        [this] {
            std::string text = wipe_locked();
            if (!finished_)
                text += summary_locked();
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
        text = (terminal_ && shown_ == 0 ? "\n" : wipe_locked()) + summary_locked();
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
    t.before = before_;
    t.total = total_;
    t.name = name_;
    // Since the oldest sample kept: the last few seconds.
    const Sample &then = samples_.front();
    if (t.seconds > then.seconds) {
        const double span = t.seconds - then.seconds;
        t.bytes_now = static_cast<double>(t.bytes - std::min(t.bytes, then.bytes)) / span;
        t.numbers_now = static_cast<double>(t.numbers - std::min(t.numbers, then.numbers)) / span;
    }
    return t;
}

void Meter::inputs(const std::vector<const char *> &paths) {
    if (!on_ || paths.size() < 2)
        return;
    std::uint64_t total = 0;
    for (const char *path : paths) {
        const bool from_stdin = std::string(path) == "-";
        const os::Kind kind = from_stdin ? os::kind(os::standard_input) : os::kind_at(path);
        const std::int64_t start = from_stdin ? os::place(os::standard_input) : 0;
        // A standard input named twice is read once.
        if (!kind.regular || kind.size <= 0 || start < 0 || start > kind.size ||
            (from_stdin && std::count(paths.begin(), paths.end(), std::string("-")) > 1))
            return;
        total += static_cast<std::uint64_t>(kind.size - start);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    total_ = total;
}

} // namespace sepcheck::progress
