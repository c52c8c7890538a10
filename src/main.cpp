// sepcheck: reads two counts and two groups of integers from a file or from
// standard input and answers whether one group lies wholly and strictly
// below the other.

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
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

// Threads pay only past this much of a file (measured on 15 cores: on
// 4 MiB they cost 1.5 ms more than one thread takes, on 8 MiB they save
// 2 ms, on 16 MiB 3 ms), and never more than this many are started.
constexpr std::uint64_t parallel_from = std::uint64_t{8} << 20;
constexpr unsigned most_jobs = 256;

// The CPUs this process may run on.
unsigned cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

} // namespace

int main(int argc, char *argv[]) {
    options::Options o;
    if (const int status = options::parse(argc, argv, o); status >= 0)
        return status;
    const char *path = o.files.empty() ? nullptr : o.files.front();

    const bool from_stdin = !path || std::string_view(path) == "-";
    const std::string name = from_stdin ? "stdin" : path;
    const int fd = from_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failure(escape(name), errno);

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
        (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(input::buffer_size));
#endif

    progress::Meter meter(o.progress, base, regular ? st.st_size : -1);
    // A large regular file is read by several threads, each at its own
    // offsets; anything else as a stream, by one.
    const unsigned jobs = o.jobs == 0 ? std::min(cpus(), most_jobs) : o.jobs;
    const bool parallel =
        jobs > 1 && base >= 0 && st.st_size - base >= static_cast<off_t>(parallel_from);
    input::Stream stream(fd, meter);
    int error = 0;
    Result result;
    if (parallel) {
        input::Positioned file(fd, static_cast<std::uint64_t>(base), meter);
        parallel::Plan plan;
        plan.jobs = jobs;
        plan.buffer = input::buffer_size;
        plan.size = static_cast<std::uint64_t>(st.st_size - base);
        result = parallel::scan(file, plan, error);
    } else {
        result = scan(stream);
        error = stream.error;
    }
    meter.wipe();
    int status = 0;
    if (!result.ok && result.error.fault == Fault::unreadable) {
        status = from_stdin ? failure("cannot read standard input", error)
                            : failure(escape(name), error);
    } else if (!result.ok) {
        output::complain(describe(result.error, name));
        status = output::exit_bad;
    } else if (from_stdin &&
               !(parallel ? lseek(fd, base + static_cast<off_t>(result.state.offset), SEEK_SET) >= 0
                          : input::give_back(fd, result.unread, known, regular))) {
        status = failure("cannot seek standard input", errno);
    } else if (!output::write_all(STDOUT_FILENO, result.yes ? "YES\n" : "NO\n")) {
        status = failure("cannot write standard output", errno);
    } else if (o.verbose) {
        output::complain(explain(result));
    }
    meter.finish(parallel ? result.state.offset : stream.bytes(), taken(result.state));
    return status;
}
