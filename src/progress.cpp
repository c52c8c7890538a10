#include "progress.hpp"

#include <cstdio>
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
    std::snprintf(text, sizeof text, unit == 0 || value >= 100 ? "%.0f%s" : "%.1f%s", value,
                  units[unit]);
    return text;
}

std::string bytes(double value) {
    static const char *const units[] = {" B", " KiB", " MiB", " GiB", " TiB"};
    return scaled(value, units, 4, 1024);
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

} // namespace

std::string status(const Tally &t) {
    std::string out = bytes(static_cast<double>(t.bytes)) + ", " +
                      quantity(static_cast<double>(t.numbers)) + " numbers, " +
                      quantity(per_second(t.numbers, t.seconds)) + " numbers/s";
    const std::uint64_t at = t.start + t.bytes;
    if (t.size > 0 && at <= t.size) {
        const double done = static_cast<double>(at) / static_cast<double>(t.size);
        char percent[16];
        std::snprintf(percent, sizeof percent, ", %.0f%%", 100 * done);
        out += percent;
        const double rate = per_second(t.bytes, t.seconds);
        if (rate > 0)
            out += ", " + clock(static_cast<double>(t.size - at) / rate) + " left";
    }
    return out;
}

std::string summary(const Tally &t) {
    const double size = static_cast<double>(t.bytes);
    char text[160];
    std::snprintf(text, sizeof text, "%llu bytes%s%s%s, %llu numbers in %.3f s, %s/s, %s numbers/s",
                  static_cast<unsigned long long>(t.bytes), size < 1024 ? "" : " (",
                  size < 1024 ? "" : bytes(size).c_str(), size < 1024 ? "" : ")",
                  static_cast<unsigned long long>(t.numbers), t.seconds,
                  bytes(per_second(t.bytes, t.seconds)).c_str(),
                  quantity(per_second(t.numbers, t.seconds)).c_str());
    return text;
}

Meter::Meter(bool on, off_t start, off_t size) : on_(on), terminal_(on && isatty(STDERR_FILENO)) {
    if (start >= 0 && size > 0) {
        tally_.start = static_cast<std::uint64_t>(start);
        tally_.size = static_cast<std::uint64_t>(size);
    }
}

void Meter::update(std::uint64_t bytes, std::uint64_t numbers) {
    if (!on_)
        return;
    count(bytes, numbers);
    if (terminal_ && tally_.seconds >= drawn_ + interval) {
        drawn_ = tally_.seconds;
        std::string line = "\rsepcheck: " + status(tally_);
        const std::size_t width = line.size();
        if (width < shown_)
            line.append(shown_ - width, ' ');
        shown_ = width;
        (void)output::write_all(STDERR_FILENO, line);
    }
}

void Meter::wipe() {
    if (shown_ > 0)
        (void)output::write_all(STDERR_FILENO, "\r" + std::string(shown_, ' ') + "\r");
    shown_ = 0;
}

void Meter::finish(std::uint64_t bytes, std::uint64_t numbers) {
    if (on_) {
        count(bytes, numbers);
        output::complain(summary(tally_));
    }
}

void Meter::count(std::uint64_t bytes, std::uint64_t numbers) {
    tally_.bytes = bytes;
    tally_.numbers = numbers;
    tally_.seconds = std::chrono::duration<double>(clock::now() - start_).count();
}

} // namespace sepcheck::progress
