#include "progress.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <system_error>
#include <time.h>
#include <unistd.h>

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
std::string bytes(double value) {
    static const char *const units[] = {" B", " KiB", " MiB", " GiB", " TiB", " PiB"};
    return scaled(value, units, 5, 1024);
}

std::string quantity(double value) {
    static const char *const units[] = {"", "k", "M", "G", "T"};
    return scaled(value, units, 4, 1000);
}

std::string clock(double seconds) {
    const auto s = static_cast<unsigned long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", s / 60, s % 60);
    return text;
}

double per_second(std::uint64_t amount, double seconds) {
    return seconds > 0 ? static_cast<double>(amount) / seconds : 0;
}

std::string rates(const Tally &t) {
    return bytes(per_second(t.bytes, t.seconds)) + "/s, " +
           quantity(per_second(t.numbers, t.seconds)) + " numbers/s";
}

// ", 42% of 158 MiB, 0:02 left": how far through what is known to be due.
std::string share(double done, double total, const std::string &what, double rate) {
    char percent[16];
    std::snprintf(percent, sizeof percent, ", %.0f%% of ", 100 * done / total);
    std::string out = percent + what;
    if (rate > 0)
        out += ", " + clock((total - done) / rate) + " left";
    return out;
}

} // namespace

std::string status(const Tally &t) {
    std::string out = bytes(static_cast<double>(t.bytes)) + " and " +
                      quantity(static_cast<double>(t.numbers)) + " numbers in " + clock(t.seconds) +
                      ": " + rates(t);
    const std::uint64_t at = t.start + t.read;
    if (t.size > 0 && at <= t.size)
        out += share(static_cast<double>(at), static_cast<double>(t.size),
                     bytes(static_cast<double>(t.size)), per_second(t.bytes, t.seconds));
    else if (t.due > 0 && t.case_numbers <= t.due)
        out += share(static_cast<double>(t.case_numbers), static_cast<double>(t.due),
                     quantity(static_cast<double>(t.due)) + " numbers",
                     per_second(t.numbers, t.seconds));
    return out;
}

std::string summary(const Tally &t) {
    const double size = static_cast<double>(t.bytes);
    char text[96];
    std::snprintf(text, sizeof text, "%llu B%s%s%s and %llu numbers in %.3f s: ",
                  static_cast<unsigned long long>(t.bytes), size < 1024 ? "" : " (",
                  size < 1024 ? "" : bytes(size).c_str(), size < 1024 ? "" : ")",
                  static_cast<unsigned long long>(t.numbers), t.seconds);
    return text + rates(t);
}

Meter::Meter(bool on) : on_(on), terminal_(on && isatty(STDERR_FILENO)) {}

void Meter::begin(std::int64_t start, std::int64_t size, bool typed, bool cases) {
    if (!on_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    tally_ = Tally{};
    if (start >= 0 && size > 0) {
        tally_.start = static_cast<std::uint64_t>(start);
        tally_.size = static_cast<std::uint64_t>(size);
    }
    // What is typed lands at the end of the line, and each read would show
    // what came before it: a terminal being typed at gets the summary only.
    drawing_ = terminal_ && !typed;
    cases_ = cases;
}

void Meter::update(std::uint64_t bytes, std::uint64_t numbers, std::uint64_t due) {
    if (!on_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    tally_.read = bytes;
    tally_.case_numbers = numbers;
    tally_.due = cases_ ? 0 : due;
    if (!drawing_ || finished_)
        return;
    const Tally t = now();
    if (t.seconds < drawn_ + interval)
        return;
    drawn_ = t.seconds;
    std::string line = "\rsepcheck: " + status(t);
    const std::size_t width = line.size();
    if (width < shown_)
        line.append(shown_ - width, ' ');
    shown_ = std::max(shown_, width); // what the padding covered is on the screen too
    (void)output::write_all(STDERR_FILENO, line);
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

void Meter::wipe() {
    std::lock_guard<std::mutex> lock(mutex_);
    wipe_locked();
}

void Meter::yield() {
    std::unique_lock<std::mutex> lock(mutex_);
    yield(lock);
}

void Meter::yield(std::unique_lock<std::mutex> &lock) {
    if (!watched_)
        return;
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return;
    for (const int sig : {SIGINT, SIGTERM})
        if (sigismember(&watched_set_, sig) && sigismember(&pending, sig)) {
            lock.unlock();
            for (;;)
                pause(); // every signal is blocked here: only the end comes
        }
}

void Meter::wipe_locked() {
    if (shown_ > 0)
        (void)output::write_all(STDERR_FILENO, "\r" + std::string(shown_, ' ') + "\r");
    shown_ = 0;
}

void Meter::finish() {
    if (!on_)
        return;
    std::unique_lock<std::mutex> lock(mutex_);
    yield(lock);
    wipe_locked();
    if (!finished_)
        output::complain(summary(now()));
    finished_ = true;
}

void Meter::watch(const sigset_t &set) {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_set_ = set;
    watched_ = true;
}

int Meter::interrupted(int signals) {
    // Held until the program ends, so that nothing is written after the
    // summary.
    mutex_.lock();
    signalfd_siginfo info = {};
    if (read(signals, &info, sizeof info) != sizeof info) {
        mutex_.unlock();
        return 0;
    }
    // A terminal echoes the ^C after the line: wipe that too. It sends the
    // signal before it echoes, so give it a moment first.
    if (shown_ > 0) {
        const timespec moment = {0, 50'000'000};
        (void)nanosleep(&moment, nullptr);
        shown_ += 2;
    }
    wipe_locked();
    if (on_ && !finished_)
        output::complain(summary(now()));
    finished_ = true;
    return static_cast<int>(info.ssi_signo);
}

// The run's figures: what the inputs before this one used, and what this
// one has read.
Tally Meter::now() {
    Tally t = tally_;
    t.bytes = used_ + tally_.read;
    t.numbers = counted_ + tally_.case_numbers;
    t.seconds = std::chrono::duration<double>(clock::now() - start_).count();
    return t;
}

Interrupts::Interrupts(Meter &meter) : meter_(meter) {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM}) {
        // A signal the parent has ignored stays ignored.
        struct sigaction was = {};
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
            sigaddset(&set, sig);
    }
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return;
    signals_ = signalfd(-1, &set, SFD_CLOEXEC);
    if (signals_ >= 0 && pipe2(wake_, O_CLOEXEC) == 0) {
        try {
            meter_.watch(set);
            watcher_ = std::thread([this] {
                pollfd ready[2] = {{signals_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
                int sig = 0;
                while (sig == 0) {
                    if (poll(ready, 2, -1) < 0) {
                        if (errno == EINTR)
                            continue;
                        return;
                    }
                    if (ready[1].revents != 0)
                        return; // the run is over
                    sig = meter_.interrupted(signals_);
                }
                // End by the signal, as without the meter.
                std::signal(sig, SIG_DFL);
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, sig);
                pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
                raise(sig);
            });
            return;
        } catch (const std::system_error &) {
        }
    }
    // No watcher: the signals act as they would without the meter.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

Interrupts::~Interrupts() {
    if (watcher_.joinable()) {
        const char stop = 0;
        (void)!write(wake_[1], &stop, 1);
        watcher_.join();
    }
    for (const int fd : {signals_, wake_[0], wake_[1]})
        if (fd >= 0)
            close(fd);
}

} // namespace sepcheck::progress
