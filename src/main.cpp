// sepcheck: reads two counts and two groups of integers from files or from
// standard input and answers whether one group lies wholly and strictly
// below the other.

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <string>
#include <string_view>

#include "cases.hpp"
#include "input.hpp"
#include "message.hpp"
#include "options.hpp"
#include "os.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "scan.hpp"

using namespace sepcheck;
using output::failure;

namespace {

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
    int error = 0; // errno, where it could not be opened
    bool from_stdin = false;
    bool known = false; // fstat could tell what it is
    bool regular = false;
    std::int64_t base = -1;
    std::int64_t size = -1;

    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;
    explicit Opened(const char *path) : from_stdin(std::string_view(path) == "-") {
        fd = from_stdin ? os::standard_input : os::open_input(path);
        if (fd < 0) {
            error = -fd;
            return;
        }
        const os::Kind kind = os::kind(fd);
        known = kind.known;
        regular = kind.regular;
        base = regular ? (from_stdin ? os::place(fd) : 0) : -1;
        size = kind.size;
        // A pipe holds 64 KiB by default on Linux: a larger one lets the
        // writer and the scan each go on longer before waiting for the
        // other.
        if (kind.pipe)
            os::widen_pipe(fd, input::buffer_size);
    }
    ~Opened() {
        if (fd >= 0 && !from_stdin)
            os::close(fd);
    }
};

// Reads one input, the path "-" standard input, and answers its case, or
// with --all each of its cases in turn. `rest` holds what standard input
// gave and no case used, for a later "-". Returns the exit status.
int check(const Run &run, const char *path, std::string &rest) {
    const Opened in(path);
    const std::string name = in.from_stdin ? "stdin" : quote(path); // as messages show it
    if (in.fd < 0)
        return failure(name, in.error);
    const bool all = run.options.all;
    const std::string whose = run.named ? quote(path) + ": " : "";
    run.meter.begin(in.base, in.size, os::terminal(in.fd), all);
    input::Descriptor device(in.fd, in.known, in.regular, run.meter);
    std::string head;
    if (in.from_stdin)
        head.swap(rest);
    cases::Stream stream(device, input::buffer(), input::buffer_size, head);
    // Threads read a regular file by its offsets: where lseek could not say
    // where reading begins, or bytes were read before it, only the stream
    // will do.
    const bool positioned = in.regular && in.base >= 0 && head.empty();
    input::Positioned file(in.fd, static_cast<std::uint64_t>(std::max<std::int64_t>(in.base, 0)),
                           run.meter);
    cases::Settings settings;
    settings.all = all;
    settings.give_back = in.from_stdin;
    settings.jobs = run.jobs;
    settings.spread = run.options.jobs == 0;
    settings.plan.buffer = input::buffer_size;
    cases::Reader reader(stream, positioned ? &file : nullptr,
                         positioned ? static_cast<std::uint64_t>(in.size - in.base) : 0, settings);

    int status = 0;
    std::uint64_t used = 0; // bytes, up to the last number or the fault
    cases::Case c;
    while (reader.next(c)) {
        const Result &r = c.result;
        run.meter.case_done(taken(r.state));
        // A failure may be a pipe's end whose writer the same ^C killed:
        // then the signal's report wipes the line, echo and all.
        if (!r.ok)
            run.meter.yield();
        run.meter.wipe();
        if (!r.ok) {
            used = r.error.offset;
            if (r.error.fault == Fault::unreadable)
                (void)failure(in.from_stdin ? "cannot read standard input" : name, c.error);
            else
                output::complain(describe(r.error, name, all ? c.number : 0));
            status = output::exit_bad;
            break;
        }
        used = r.state.offset;
        if (c.seek_error != 0) {
            status = failure("cannot seek standard input", c.seek_error);
            break;
        }
        if (!output::write_all(os::standard_output, whose + (r.yes ? "YES\n" : "NO\n"))) {
            status = failure("cannot write standard output", errno);
            break;
        }
        if (run.options.verbose)
            output::complain(explain(r),
                             whose + (all ? "case " + std::to_string(c.number) + ": " : ""));
    }
    // Bytes standard input gave that it could not take back go to the next
    // "-" of the run.
    if (in.from_stdin && status == 0)
        rest = stream.rest();
    run.meter.input_done(used);
    return status;
}

} // namespace

int main(int argc, char *argv[]) {
    os::binary_streams();
    // Names in messages show the user's characters; nothing else depends
    // on the locale.
    (void)std::setlocale(LC_CTYPE, "");
    options::Options o;
    if (const int status = options::parse(argc, argv, o); status >= 0)
        return status;
    // Before any thread starts, so that every thread leaves the signals to
    // the one that reports them.
    progress::Meter meter(o.progress);
    if (o.files.empty())
        o.files.push_back("-");
    const Run run{o, o.jobs == 0 ? std::min(os::cpus(), options::most_jobs) : o.jobs,
                  o.files.size() > 1, meter};
    int status = 0;
    std::string rest;
    for (const char *path : o.files)
        status = std::max(status, check(run, path, rest));
    meter.finish();
    return status;
}
