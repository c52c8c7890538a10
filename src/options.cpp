#include "options.hpp"

#include <cstdlib>
#include <getopt.h>
#include <string>
#include <string_view>

#include "kernel/kernel.hpp"
#include "message.hpp"
#include "os.hpp"
#include "output.hpp"

#ifndef SEPCHECK_VERSION
#define SEPCHECK_VERSION "unknown"
#endif

namespace sepcheck::options {
namespace {

// The usage lines begin the help and follow every usage error.
constexpr std::string_view synopsis =
    "usage: sepcheck [-a] [-j N] [--no-mmap] [-p] [-v] [--] [FILE ...]\n"
    "       sepcheck -h | --help | --version\n";

constexpr std::string_view help = R"(
Reads two counts, then that many integers of group A and then of group B,
and writes YES when one group lies wholly and strictly below the other, NO
otherwise. It reads each FILE in turn, or standard input where there is no
FILE or a FILE is -; with more than one FILE, each answer is written as
"FILE: YES" or "FILE: NO".

The integers are decimal, signed 32-bit, with an optional sign, separated by
any white space. An empty group (a count of 0 or below) lies below any
other. The answer comes as soon as the last number the counts call for is
complete; nothing after it is used. Standard input that is a regular file
is left positioned just after that number; from a pipe or a terminal, what
came after it in the same read is kept for a later - of the same run and
is lost to any other reader.

  -a, --all       answer every case of the input in turn, each on its own
                  line: after a case's last number come the next case's
                  counts, and the end of input between two cases ends it;
                  an input with no case at all (empty, or white space
                  only) is zero cases: no answer, and no error
  -j, --jobs=N    read a case whose counts call for a million numbers or
                  more, with 16 MiB or more of a regular file left, with N
                  threads (at most 256); 0, the default, means one for
                  each 4 MiB of the file left, at least four, and no more
                  than the CPUs sepcheck may run on; -j 1 reads with one;
                  the outcome is the same either way
      --no-mmap   read a regular file into memory, never map it; files of
                  16 MiB or more are otherwise mapped and read where they
                  lie, and then RSS counts their pages
  -p, --progress  show on standard error how far a long run has got, in a
                  line that fits the terminal, and a summary at the end
  -v, --verbose   after each answer, tell on standard error why
  -h, --help      show this help and exit
      --version   show the version and exit
  --              end the options: what follows names files, though -
                  alone still means standard input

Environment: SEPCHECK_ISA names the instruction set of the block kernel
(avx512, avx2, sse2, neon, or scalar for none), for comparing them; unset,
the widest the processor has.

Exit status: 0 when every input was answered, 1 on bad input or a failure
to open, read, give back or write, 2 on a usage error or a bad
SEPCHECK_ISA, 130 or 143 when ended by SIGINT or SIGTERM.
)";

constexpr int version = 256; // --version and --no-mmap have no short form
constexpr int no_mmap = 257;

const option longs[] = {
    {"all", no_argument, nullptr, 'a'},         {"help", no_argument, nullptr, 'h'},
    {"jobs", required_argument, nullptr, 'j'},  {"no-mmap", no_argument, nullptr, no_mmap},
    {"progress", no_argument, nullptr, 'p'},    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, version}, {nullptr, 0, nullptr, 0},
};

int usage(const std::string &what) {
    output::complain(what);
    (void)output::write_all(os::standard_error, synopsis);
    return output::exit_usage;
}

// What was wrong with a long option getopt_long would not take: it is
// unknown, ambiguous, or given an argument it does not take, in the words
// of glibc's getopt_long. It knows, but says so only in messages of its
// own, which would show the user's bytes to the terminal as they are.
std::string wrong_long(std::string_view arg) {
    const std::string_view name = arg.substr(2, arg.find('=') - 2);
    std::string matches;
    int found = 0;
    const option *match = nullptr;
    for (const option *o = longs; o->name; ++o) {
        const std::string_view candidate = o->name;
        if (candidate.substr(0, name.size()) != name)
            continue;
        if (candidate.size() == name.size()) { // an exact match wins
            found = 1;
            match = o;
            break;
        }
        matches += std::string(found++ ? " '--" : "'--") + o->name + "'";
        match = o;
    }
    if (found == 0)
        return "unrecognized option " + quote(arg, true);
    if (found > 1)
        return "option " + quote(arg, true) + " is ambiguous; possibilities: " + matches;
    return "option '--" + std::string(match->name) + "' doesn't allow an argument";
}

// The value of -j or --jobs: a whole number. 0 means one thread a CPU, and
// anything past the most threads started is taken as that most. Returns a
// usage error's status, or -1.
int take_jobs(std::string_view option, std::string_view text, unsigned &jobs) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return usage(std::string(option) + " needs a whole number of threads, not " +
                     quote(text, true));
    unsigned long long n = 0;
    for (const char c : text) {
        n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > most_jobs) {
            n = most_jobs;
            break;
        }
    }
    jobs = static_cast<unsigned>(n);
    return -1;
}

// The instruction sets the kernel can use here, widest first.
std::string runnable() {
    std::string out;
    for (const kernel::Isa isa : kernel::every_isa)
        if (kernel::runs_here(isa))
            out += std::string(out.empty() ? "" : ", ") + std::string(kernel::name(isa));
    return out;
}

// SEPCHECK_ISA names the instruction set the kernel uses, for comparing
// them; read once, before anything is scanned.
int take_isa(kernel::Isa &chosen) {
    const char *text = std::getenv("SEPCHECK_ISA");
    if (!text || !*text)
        return -1;
    kernel::Isa isa;
    if (!kernel::named(text, isa)) {
        output::complain("SEPCHECK_ISA: unknown instruction set " + quote(text, true) +
                         "; this processor runs " + runnable());
        return output::exit_usage;
    }
    if (!kernel::runs_here(isa)) {
        output::complain("SEPCHECK_ISA: this processor cannot run " + std::string(text) +
                         "; it runs " + runnable());
        return output::exit_usage;
    }
    chosen = isa;
    return -1;
}

} // namespace

int parse(int argc, char *argv[], Options &o) {
    opterr = 0; // the messages are ours
    for (;;) {
        const int c = getopt_long(argc, argv, ":ahj:pv", longs, nullptr);
        if (c == -1)
            break;
        // The word that held the option, for the messages: the last one
        // read, or the one before it where that was the option's value.
        const int at = optarg == argv[optind - 1] && optind >= 2 ? optind - 2 : optind - 1;
        const std::string_view word = at > 0 ? argv[at] : "";
        const bool spelled_long = word.substr(0, 2) == "--";
        switch (c) {
        case 'a':
            o.all = true;
            break;
        case 'h':
            return output::say(std::string(synopsis) + std::string(help));
        case version:
            return output::say("sepcheck " SEPCHECK_VERSION "\n");
        case 'j':
            if (const int status = take_jobs(spelled_long ? "--jobs" : "-j", optarg, o.jobs);
                status >= 0)
                return status;
            break;
        case no_mmap:
            o.no_mmap = true;
            break;
        case 'p':
            o.progress = true;
            break;
        case 'v':
            o.verbose = true;
            break;
        case ':':
            // The BSD getopt_long, which macOS and MinGW-w64 have too, says
            // this also of a long option given an argument it does not take.
            if (optopt != 'j')
                return usage(wrong_long(word));
            return usage(std::string(spelled_long ? "--jobs" : "-j") +
                         " needs a number of threads");
        default:
            // A long option leaves in optopt nothing, or the short form of
            // one it knows; a short one, the letter it does not know.
            if (optopt == 0 || optopt == version || optopt == no_mmap ||
                std::string_view("ahjpv").find(static_cast<char>(optopt)) != std::string_view::npos)
                return usage(wrong_long(word));
            const char bad = static_cast<char>(optopt);
            return usage("invalid option -- " + quote({&bad, 1}, true));
        }
    }
    for (int i = optind; i < argc; ++i)
        o.files.push_back(argv[i]);
    return take_isa(o.isa);
}

} // namespace sepcheck::options
