// sepcheck: reads two counts and two groups of integers from a file or from
// standard input and answers whether one group lies wholly and strictly
// below the other.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "message.hpp"
#include "parallel.hpp"
#include "progress.hpp"
#include "scan.hpp"

#ifndef SEPCHECK_VERSION
#define SEPCHECK_VERSION "unknown"
#endif

namespace {

constexpr std::string_view synopsis =
    "usage: sepcheck [-j N | --jobs=N] [-p | --progress] [-v | --verbose] [FILE]\n"
    "       sepcheck -h | --help | --version\n";

constexpr std::string_view help = R"(usage: sepcheck [-pv] [FILE]

Reads two counts, then that many integers of group A and then of group B,
from FILE or, without one or when it is -, from standard input, and writes
YES when one group lies wholly and strictly below the other, NO otherwise.
The integers are decimal, signed 32-bit, with an optional sign, separated by
any white space. An empty group (a count of 0 or below) lies below any
other. The answer comes as soon as the last number the counts call for is
complete; nothing after it is used. Standard input that is a regular file
is left positioned just after that number; from a pipe or a terminal, what
came after it in the same read is consumed.

  -j, --jobs=N    read a large regular file with N threads; the default is
                  the number of CPUs sepcheck may run on, and -j 1 reads
                  with one thread; the outcome is the same either way
  -p, --progress  show on standard error how far a long run has got
  -v, --verbose   after the answer, tell on standard error why
  -h, --help      show this help and exit
      --version   show the version and exit

Exit status: 0 when an answer was written, 1 on bad input or a failure to
read or write, 2 on a usage error.
)";

constexpr int exit_bad = 1;

// Threads pay only past this much of a file (measured on 15 cores: on
// 4 MiB they cost 1.5 ms more than one thread takes, on 8 MiB they save
// 2 ms, on 16 MiB 3 ms), and never more than this many are started.
constexpr std::uint64_t parallel_from = std::uint64_t{8} << 20;
constexpr unsigned most_jobs = 256;
constexpr int exit_usage = 2;

// One buffer serves the whole run; read(2) fills it and the scanner works on
// it in place. A quarter mebibyte keeps the system calls few, stays in the
// cache, and keeps the memory a run touches the same on any input.
constexpr std::size_t buffer_size = std::size_t{1} << 18;
alignas(64) char buffer[buffer_size];

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Some devices take nothing and report no error; trying again would
        // spin for ever.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Each line of `text` goes to standard error behind the program's name, in
// one write so that it is not torn apart by another writer. A failure here
// has nowhere left to be reported.
void complain(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        out += "sepcheck: ";
        out += text.substr(0, end);
        out += '\n';
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    (void)write_all(STDERR_FILENO, out);
}

int failure(std::string_view what, int error) {
    complain(std::string(what) + ": " + std::strerror(error));
    return exit_bad;
}

int usage(std::string_view what) {
    complain(what);
    (void)write_all(STDERR_FILENO, synopsis);
    return exit_usage;
}

int say(std::string_view text) {
    return write_all(STDOUT_FILENO, text) ? 0 : failure("cannot write standard output", errno);
}

// The --progress line. The clock is looked at once a read, never a number,
// so that it costs the scan nothing. At a terminal the line is redrawn in
// place a few times a second and wiped before anything else is written;
// elsewhere only the summary is written, at the end.
class Meter {
  public:
    // `start` and `size` place the run in a regular file: where reading
    // begins and how long the file is; negative where the input is no such
    // file.
    Meter(bool on, off_t start, off_t size) : on_(on), terminal_(on && isatty(STDERR_FILENO)) {
        if (start >= 0 && size > 0) {
            tally_.start = static_cast<std::uint64_t>(start);
            tally_.size = static_cast<std::uint64_t>(size);
        }
    }

    void update(std::uint64_t bytes, std::uint64_t numbers) {
        if (!on_)
            return;
        count(bytes, numbers);
        if (terminal_ && tally_.seconds >= drawn_ + interval) {
            drawn_ = tally_.seconds;
            std::string line = "\rsepcheck: " + sepcheck::status(tally_);
            const std::size_t width = line.size();
            if (width < shown_)
                line.append(shown_ - width, ' ');
            shown_ = width;
            (void)write_all(STDERR_FILENO, line);
        }
    }

    void wipe() {
        if (shown_ > 0)
            (void)write_all(STDERR_FILENO, "\r" + std::string(shown_, ' ') + "\r");
        shown_ = 0;
    }

    // The summary, last of all; the line is not drawn again.
    void finish(std::uint64_t bytes, std::uint64_t numbers) {
        if (on_) {
            count(bytes, numbers);
            complain(sepcheck::summary(tally_));
        }
    }

  private:
    void count(std::uint64_t bytes, std::uint64_t numbers) {
        tally_.bytes = bytes;
        tally_.numbers = numbers;
        tally_.seconds = std::chrono::duration<double>(clock::now() - start_).count();
    }

    using clock = std::chrono::steady_clock;
    static constexpr double interval = 0.25; // seconds between redraws
    const bool on_;
    const bool terminal_;
    const clock::time_point start_ = clock::now();
    sepcheck::Tally tally_;
    double drawn_ = 0;      // when the line was last drawn
    std::size_t shown_ = 0; // the width of the line on the screen
};

class Input final : public sepcheck::Source {
  public:
    Input(int fd, Meter &meter) : fd_(fd), meter_(meter) {}

    bool next(std::string_view &chunk) override {
        for (;;) {
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n >= 0) {
                chunk = {buffer, static_cast<std::size_t>(n)};
                bytes_ += static_cast<std::uint64_t>(n);
                meter_.update(bytes_, taken);
                return true;
            }
            // A parent may have left the descriptor non-blocking: wait for
            // input to come instead of taking its absence for a failure.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready = {fd_, POLLIN, 0};
                if (poll(&ready, 1, -1) >= 0)
                    continue;
            }
            if (errno != EINTR) {
                error = errno;
                return false;
            }
        }
    }

    int error = 0;
    std::uint64_t bytes() const { return bytes_; }

  private:
    const int fd_;
    Meter &meter_;
    std::uint64_t bytes_ = 0;
};

// A regular file read by its offsets with pread(2), from several threads.
class Positioned final : public sepcheck::parallel::File {
  public:
    Positioned(int fd, std::uint64_t base, Meter &meter) : fd_(fd), base_(base), meter_(meter) {}

    std::ptrdiff_t read_at(char *into, std::size_t size, std::uint64_t offset) override {
        for (;;) {
            const ssize_t n = pread(fd_, into, size, static_cast<off_t>(base_ + offset));
            if (n >= 0)
                return n;
            if (errno != EINTR)
                return -errno;
        }
    }

    void joined(std::uint64_t bytes, std::uint64_t numbers) override {
        meter_.update(bytes, numbers);
    }

  private:
    const int fd_;
    const std::uint64_t base_;
    Meter &meter_;
};

// The CPUs this process may run on.
unsigned cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Takes the value of -j or --jobs, null where there is none: a positive
// decimal integer, nothing else. Returns a usage error's status, or 0.
int take_jobs(std::string_view option, const char *value, unsigned &jobs) {
    if (!value)
        return usage(std::string(option) + " needs a number of threads");
    const std::string_view text = value;
    unsigned long n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size() || n == 0)
        return usage(std::string(option) + " needs a positive whole number, not \"" +
                     sepcheck::escape(text) + "\"");
    jobs = static_cast<unsigned>(std::min<unsigned long>(n, most_jobs));
    return 0;
}

// Gives back what was read past the last number, so that whoever reads the
// same file next starts right after it. Only a regular file can take it
// back; where fstat could not tell (`known`), lseek itself says whether it
// can.
bool give_back(int fd, std::size_t unread, bool known, bool regular) {
    if (unread == 0 || (known && !regular))
        return true;
    if (lseek(fd, -static_cast<off_t>(unread), SEEK_CUR) >= 0)
        return true;
    return !known && errno == ESPIPE;
}

int show_help() {
    return say(std::string(synopsis) + std::string(help));
}

} // namespace

int main(int argc, char *argv[]) {
    bool verbose = false;
    bool progress = false;
    unsigned jobs = 0; // not given
    const char *path = nullptr;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
            if (arg == "--help")
                return show_help();
            if (arg == "--version")
                return say("sepcheck " SEPCHECK_VERSION "\n");
            if (arg == "--verbose")
                verbose = true;
            else if (arg == "--progress")
                progress = true;
            else if (arg == "--jobs" || arg.substr(0, 7) == "--jobs=") {
                // --jobs=N, or --jobs N.
                const char *value = arg.size() > 6 ? argv[i] + 7
                                    : i + 1 < argc ? argv[++i]
                                                   : nullptr;
                if (const int status = take_jobs("--jobs", value, jobs))
                    return status;
            } else
                return usage("unknown option \"" + sepcheck::escape(arg) + "\"");
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            for (std::size_t k = 1; k < arg.size(); ++k) {
                const char c = arg[k];
                if (c == 'h')
                    return show_help();
                if (c == 'v') {
                    verbose = true;
                } else if (c == 'p') {
                    progress = true;
                } else if (c == 'j') {
                    // -jN, or -j N: the rest of the word, or the next one.
                    const char *value = k + 1 < arg.size() ? argv[i] + k + 1
                                        : i + 1 < argc     ? argv[++i]
                                                           : nullptr;
                    if (const int status = take_jobs("-j", value, jobs))
                        return status;
                    break;
                } else {
                    return usage("unknown option \"-" + sepcheck::escape({&c, 1}) + "\"");
                }
            }
        } else if (path) {
            return usage("unexpected argument \"" + sepcheck::escape(arg) +
                         "\": sepcheck reads one input");
        } else {
            path = argv[i];
        }
    }

    const bool from_stdin = !path || std::string_view(path) == "-";
    const std::string name = from_stdin ? "stdin" : path;
    const int fd = from_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failure(sepcheck::escape(name), errno);

    // What the input is. A regular file can be read by several threads, be
    // given back what was read past the answer, and be shown as a share
    // done; `base` is where reading it begins.
    struct stat st = {};
    const bool known = fstat(fd, &st) == 0;
    const bool regular = known && S_ISREG(st.st_mode);
    const off_t base = regular ? (from_stdin ? lseek(fd, 0, SEEK_CUR) : 0) : -1;

#ifdef F_SETPIPE_SZ
    // A pipe holds 64 KiB by default: a larger one lets the writer and the
    // scan each go on longer before waiting for the other. Where the system
    // refuses, the pipe stays as it was.
    if (known && S_ISFIFO(st.st_mode))
        (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(buffer_size));
#endif

    Meter meter(progress, base, regular ? st.st_size : -1);
    // A large regular file is read by several threads, each at its own
    // offsets; anything else as a stream, by one.
    if (jobs == 0)
        jobs = std::min(cpus(), most_jobs);
    const bool parallel =
        jobs > 1 && base >= 0 && st.st_size - base >= static_cast<off_t>(parallel_from);
    Input input(fd, meter);
    int error = 0;
    sepcheck::Result result;
    if (parallel) {
        Positioned file(fd, static_cast<std::uint64_t>(base), meter);
        sepcheck::parallel::Plan plan;
        plan.jobs = jobs;
        plan.buffer = buffer_size;
        plan.size = static_cast<std::uint64_t>(st.st_size - base);
        result = sepcheck::parallel::scan(file, plan, error);
    } else {
        result = sepcheck::scan(input);
        error = input.error;
    }
    meter.wipe();
    int status = 0;
    if (!result.ok && result.error.fault == sepcheck::Fault::unreadable) {
        status = from_stdin ? failure("cannot read standard input", error)
                            : failure(sepcheck::escape(name), error);
    } else if (!result.ok) {
        complain(sepcheck::describe(result.error, name));
        status = exit_bad;
    } else if (from_stdin &&
               !(parallel ? lseek(fd, base + static_cast<off_t>(result.state.offset), SEEK_SET) >= 0
                          : give_back(fd, result.unread, known, regular))) {
        status = failure("cannot seek standard input", errno);
    } else if (!write_all(STDOUT_FILENO, result.yes ? "YES\n" : "NO\n")) {
        status = failure("cannot write standard output", errno);
    } else if (verbose) {
        complain(sepcheck::explain(result));
    }
    meter.finish(parallel ? result.state.offset : input.bytes(), sepcheck::taken(result.state));
    return status;
}
