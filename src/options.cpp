#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "message.hpp"
#include "output.hpp"

#ifndef SEPCHECK_VERSION
#define SEPCHECK_VERSION "unknown"
#endif

namespace sepcheck::options {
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

constexpr unsigned most_jobs = 256;

int usage(std::string_view what) {
    output::complain(what);
    (void)output::write_all(2, synopsis);
    return output::exit_usage;
}

// Takes the value of -j or --jobs, null where there is none: a positive
// decimal integer, nothing else. Returns a usage error's status, or -1.
int take_jobs(std::string_view option, const char *value, unsigned &jobs) {
    if (!value)
        return usage(std::string(option) + " needs a number of threads");
    const std::string_view text = value;
    unsigned long n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size() || n == 0)
        return usage(std::string(option) + " needs a positive whole number, not \"" + escape(text) +
                     "\"");
    jobs = static_cast<unsigned>(std::min<unsigned long>(n, most_jobs));
    return -1;
}

} // namespace

int parse(int argc, char *argv[], Options &o) {
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
            if (arg == "--help")
                return output::say(std::string(synopsis) + std::string(help));
            if (arg == "--version")
                return output::say("sepcheck " SEPCHECK_VERSION "\n");
            if (arg == "--verbose")
                o.verbose = true;
            else if (arg == "--progress")
                o.progress = true;
            else if (arg == "--jobs" || arg.substr(0, 7) == "--jobs=") {
                // --jobs=N, or --jobs N.
                const char *value = arg.size() > 6 ? argv[i] + 7
                                    : i + 1 < argc ? argv[++i]
                                                   : nullptr;
                if (const int status = take_jobs("--jobs", value, o.jobs); status >= 0)
                    return status;
            } else
                return usage("unknown option \"" + escape(arg) + "\"");
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            for (std::size_t k = 1; k < arg.size(); ++k) {
                const char c = arg[k];
                if (c == 'h')
                    return output::say(std::string(synopsis) + std::string(help));
                if (c == 'v') {
                    o.verbose = true;
                } else if (c == 'p') {
                    o.progress = true;
                } else if (c == 'j') {
                    // -jN, or -j N: the rest of the word, or the next one.
                    const char *value = k + 1 < arg.size() ? argv[i] + k + 1
                                        : i + 1 < argc     ? argv[++i]
                                                           : nullptr;
                    if (const int status = take_jobs("-j", value, o.jobs); status >= 0)
                        return status;
                    break;
                } else {
                    return usage("unknown option \"-" + escape({&c, 1}) + "\"");
                }
            }
        } else if (!o.files.empty()) {
            return usage("unexpected argument \"" + escape(arg) + "\": sepcheck reads one input");
        } else {
            o.files.push_back(argv[i]);
        }
    }
    return -1;
}

} // namespace sepcheck::options
