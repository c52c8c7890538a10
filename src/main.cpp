// sepcheck: reads two counts and two groups of integers from files or from
// standard input and answers whether one group lies wholly and strictly
// below the other.

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "input.hpp"
#include "message.hpp"
#include "options.hpp"
#include "output.hpp"
#include "parallel.hpp"
#include "progress.hpp"
#include "scan.hpp"

using namespace sepcheck;
using output::failure;

namespace {

// Threads pay only for a case that may reach this far into a regular file,
// and whose counts call for this many numbers: fewer, at two bytes or more
// a number, end in the first piece, which one thread reads anyway. Measured
// on 15 CPUs, against one thread, single digits, the fastest shape for one
// thread: 10 MB 1.15 times as long, 17 MB 0.80, 40 MB 0.45.
constexpr std::uint64_t parallel_from = std::uint64_t{16} << 20;
constexpr std::uint64_t parallel_due = 1'000'000;
// By default each thread has at least this much of the file, and there are
// at least `fewest`: on 23 MB of 32-bit numbers 8 threads take 0.58 of one
// thread's time and 15 take 0.69; on 17 MB of single digits 2 threads take
// 1.14 and 4 take 0.75.
constexpr std::uint64_t per_thread = std::uint64_t{4} << 20;
constexpr std::uint64_t fewest = 4;

// The CPUs this process may run on.
unsigned cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

struct Run {
    const options::Options &options;
    unsigned jobs;
    bool named; // several inputs: each answer says whose it is
    progress::Meter &meter;
};

// An input, open. A regular file can be read by several threads, be given
// back what was read past the answer, and be shown as a share done; `base`
// is where reading it begins, `size` how long it is.
struct Opened {
    int fd = -1;
    bool from_stdin = false;
    bool known = false; // fstat could tell what it is
    bool regular = false;
    off_t base = -1;
    off_t size = -1;

    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;
    explicit Opened(const char *path) : from_stdin(std::string_view(path) == "-") {
        fd = from_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat st = {};
        known = fstat(fd, &st) == 0;
        regular = known && S_ISREG(st.st_mode);
        base = regular ? (from_stdin ? lseek(fd, 0, SEEK_CUR) : 0) : -1;
        size = regular ? st.st_size : -1;
#ifdef F_SETPIPE_SZ
        // A pipe holds 64 KiB by default: a larger one lets the writer and
        // the scan each go on longer before waiting for the other. Where the
        // system refuses, the pipe stays as it was.
        if (known && S_ISFIFO(st.st_mode))
            (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(input::buffer_size));
#endif
    }
    ~Opened() {
        if (fd >= 0 && !from_stdin)
            close(fd);
    }
};

// Reads the case that begins at `from`: the counts, then the numbers, by
// several threads where there may be many in a large regular file, by one
// otherwise. A read failure leaves its errno in `error`.
Result read_case(const Run &run, const Opened &in, input::Stream &stream, parallel::File &file,
                 const State &from, int &error) {
    Result r = resume(stream, from, Until::counts);
    stream.keep(r.unread);
    parallel::Plan plan;
    plan.buffer = input::buffer_size;
    // Where lseek could not say where reading begins, only a stream will do.
    const bool positioned = in.regular && in.base >= 0;
    plan.size = static_cast<std::uint64_t>(positioned ? in.size - in.base : 0);
    const std::uint64_t left = plan.size - std::min(plan.size, r.state.offset);
    if (r.paused && positioned && run.jobs > 1 && due(r.state) >= parallel_due &&
        left >= parallel_from) {
        // Unless told how many, no more threads than have a few MiB each: on
        // a small file, fewer are faster.
        plan.jobs = run.options.jobs > 0 ? run.jobs
                                         : static_cast<unsigned>(std::min<std::uint64_t>(
                                               std::max(left / per_thread, fewest), run.jobs));
        r = parallel::scan(file, plan, error, r.state);
        stream.skip_to(r.state.offset);
    } else if (r.paused) {
        r = resume(stream, r.state, Until::verdict);
        stream.keep(r.unread);
    }
    error = error ? error : stream.error;
    return r;
}

// Reads one input, the path "-" standard input, and answers its case, or
// with --all each of its cases in turn. Returns the exit status.
int check(const Run &run, const char *path) {
    const Opened in(path);
    const std::string name = in.from_stdin ? "stdin" : quote(path); // as messages show it
    if (in.fd < 0)
        return failure(name, errno);
    const bool all = run.options.all;
    const std::string whose = run.named ? quote(path) + ": " : "";
    run.meter.begin(in.base, in.size, isatty(in.fd) == 1, all);
    input::Stream stream(in.fd, in.base, run.meter);
    input::Positioned file(in.fd, static_cast<std::uint64_t>(std::max<off_t>(in.base, 0)),
                           run.meter);

    int status = 0;
    std::uint64_t used = 0; // bytes, up to the last number or the fault
    State from;
    for (std::uint64_t k = 1;; ++k) {
        int error = 0;
        const Result r = read_case(run, in, stream, file, from, error);
        run.meter.case_done(taken(r.state));
        // A failure may be a pipe's end whose writer the same ^C killed:
        // then the signal's report wipes the line, echo and all.
        if (!r.ok)
            run.meter.yield();
        run.meter.wipe();
        // With --all, the input may end between two cases.
        if (!r.ok && all && k > 1 && r.error.fault == Fault::ended && r.error.item == Item::count_a)
            break;
        if (!r.ok) {
            used = r.error.offset;
            if (r.error.fault == Fault::unreadable)
                (void)failure(in.from_stdin ? "cannot read standard input" : name, error);
            else
                output::complain(describe(r.error, name, all ? k : 0));
            status = output::exit_bad;
            break;
        }
        used = r.state.offset;
        if (in.from_stdin && !all && !stream.give_back(in.known, in.regular)) {
            status = failure("cannot seek standard input", errno);
            break;
        }
        if (!output::write_all(STDOUT_FILENO, whose + (r.yes ? "YES\n" : "NO\n"))) {
            status = failure("cannot write standard output", errno);
            break;
        }
        if (run.options.verbose)
            output::complain(explain(r), whose + (all ? "case " + std::to_string(k) + ": " : ""));
        if (!all)
            break;
        from = next_case(r.state);
    }
    run.meter.input_done(used);
    return status;
}

} // namespace

int main(int argc, char *argv[]) {
    options::Options o;
    if (const int status = options::parse(argc, argv, o); status >= 0)
        return status;
    progress::Meter meter(o.progress);
    // Before any thread starts, so that every thread leaves the signals to
    // the one that reports them.
    std::optional<progress::Interrupts> interrupts;
    if (o.progress)
        interrupts.emplace(meter);
    if (o.files.empty())
        o.files.push_back("-");
    const Run run{o, o.jobs == 0 ? std::min(cpus(), options::most_jobs) : o.jobs,
                  o.files.size() > 1, meter};
    int status = 0;
    for (const char *path : o.files)
        status = std::max(status, check(run, path));
    meter.finish();
    return status;
}
