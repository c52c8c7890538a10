// sepcheck: reads two counts and two groups of integers from files or from
// standard input and answers whether one group lies wholly and strictly
// below the other.

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <optional>
#include <string>
#include <string_view>

#include "cases.hpp"
#include "input.hpp"
#include "kernel/kernel.hpp"
#include "message.hpp"
#include "options.hpp"
#include "os.hpp"
#include "output.hpp"
#include "program.hpp"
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

// What one "-" of the run leaves to the next: what standard input gave and
// no case used, and where in the whole of standard input the next "-"
// begins, so that its messages count lines and columns from the start of
// the one stream the user sees.
struct Stdin {
    std::string rest;
    State at;
};

// `s`, a place in an input read from `at` of the whole stream, as a place in
// the whole stream.
State in_whole(const State &at, const State &s) {
    State whole = s;
    whole.offset = at.offset + s.offset;
    whole.lines = at.lines + s.lines;
    whole.line_start = s.lines > 0 ? at.offset + s.line_start : at.line_start;
    return whole;
}

Error in_whole(const State &at, Error e) {
    State s;
    s.offset = e.offset;
    s.lines = e.line - 1;
    s.line_start = e.offset - (e.column - 1);
    s = in_whole(at, s);
    e.offset = s.offset;
    e.line = s.lines + 1;
    e.column = s.offset - s.line_start + 1;
    return e;
}

// Reads one input, the path "-" standard input, and answers its case, or
// with --all each of its cases in turn; `shared` is what an earlier "-"
// left. Returns the exit status.
int check(const Run &run, const char *path, Stdin &shared) {
    const Opened in(path);
    const std::string name = in.from_stdin ? "stdin" : quote(path); // as messages show it
    if (in.fd < 0) {
        run.meter.failing();
        run.meter.wipe();
        return failure(name, in.error);
    }
    const bool all = run.options.all;
    // Whose an answer is: on standard output the name as it is, as grep and
    // wc print it there; quoted in messages to people.
    const std::string whose = run.named ? std::string(path) + ": " : "";
    const std::string whose_shown = run.named ? quote(path) + ": " : "";
    run.meter.begin(in.base, in.size, os::terminal(in.fd), all, run.named ? name : "");
    input::Descriptor device(in.fd, in.known, in.regular, run.meter);
    std::string head;
    if (in.from_stdin)
        head.swap(shared.rest);
    cases::Stream stream(device, input::buffer(), input::buffer_size, head);
    // Threads read a regular file by its offsets: where lseek could not say
    // where reading begins, or bytes were read before it, only the stream
    // will do. The positioned reader is made only for such a file: on
    // Windows it opens the file again.
    const bool positioned = in.regular && in.base >= 0 && head.empty();
    std::optional<input::Positioned> file;
    if (positioned)
        file.emplace(in.fd, static_cast<std::uint64_t>(in.base),
                     static_cast<std::uint64_t>(in.size - in.base), !run.options.no_mmap,
                     run.meter);
    cases::Settings settings;
    settings.all = all;
    settings.give_back = in.from_stdin;
    settings.jobs = run.jobs;
    settings.spread = run.options.jobs == 0;
    settings.plan.buffer = input::buffer_size;
    cases::Reader reader(stream, file ? &*file : nullptr,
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
            run.meter.failing();
        run.meter.wipe();
        if (!r.ok) {
            used = r.error.offset;
            const Error e = in.from_stdin ? in_whole(shared.at, r.error) : r.error;
            output::complain(describe(e, name, all ? c.number : 0, c.error));
            status = output::exit_bad;
            break;
        }
        used = r.state.offset;
        if (c.seek_error != 0) {
            run.meter.failing();
            status = failure("cannot seek standard input", c.seek_error);
            break;
        }
        if (!output::write_all(os::standard_output, whose + (r.yes ? "YES\n" : "NO\n"))) {
            const int error = errno;
            run.meter.failing();
            status = failure("cannot write standard output", error);
            break;
        }
        if (run.options.verbose)
            output::complain(explain(r),
                             whose_shown + (all ? "case " + std::to_string(c.number) + ": " : ""));
    }
    // Bytes standard input gave that it could not take back go to the next
    // "-" of the run.
    // The last case read, or the end of input between two, says where.
    if (in.from_stdin && status == 0) {
        shared.rest = stream.rest();
        shared.at = in_whole(shared.at, c.result.state);
    }
    run.meter.input_done(used);
    return status;
}

} // namespace

int sepcheck::program(int argc, char *argv[]) {
    os::binary_streams();
    // Names in messages show the user's characters; nothing else depends
    // on the locale.
    (void)std::setlocale(LC_CTYPE, "");
    options::Options o;
    if (const int status = options::parse(argc, argv, o); status >= 0)
        return status;
    // Every scan after this takes the kernel the user asked for.
    kernel::choose(o.isa);
    // Before any thread starts, so that every thread leaves the signals to
    // the one that reports them.
    progress::Meter meter(o.progress);
    if (o.files.empty())
        o.files.push_back("-");
    meter.inputs(o.files);
    const Run run{o, o.jobs == 0 ? std::min(os::cpus(), options::most_jobs) : o.jobs,
                  o.files.size() > 1, meter};
    int status = 0;
    Stdin shared;
    for (const char *path : o.files)
        status = std::max(status, check(run, path, shared));
    meter.finish();
    return status;
}
