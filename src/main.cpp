// sepcheck: reads two counts and two groups of integers from standard input
// and answers whether one group lies wholly and strictly below the other.

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "message.hpp"
#include "scan.hpp"

#ifndef SEPCHECK_VERSION
#define SEPCHECK_VERSION "unknown"
#endif

namespace {

constexpr std::string_view help = R"(usage: sepcheck [-v] < input

Reads two counts, then that many integers of group A and then of group B,
from standard input, and writes YES when one group lies wholly and strictly
below the other, NO otherwise. The integers are decimal, signed 32-bit, with
an optional sign, separated by any white space. An empty group (a count of 0
or below) lies below any other. Nothing after the last number the counts
call for is read; a regular file is left positioned just after it.

  -v, --verbose  after the answer, tell on standard error why
  -h, --help     show this help and exit
      --version  show the version and exit

Exit status: 0 when an answer was written, 1 on bad input or a failure to
read or write, 2 on a usage error.
)";

constexpr int exit_bad = 1;
constexpr int exit_usage = 2;

// One block serves the whole run; read(2) fills it and the scanner works on
// it in place. A quarter mebibyte keeps the system calls few, stays in the
// cache, and keeps the memory a run touches the same on any input.
constexpr std::size_t block_size = std::size_t{1} << 18;
alignas(64) char block[block_size];

class Input final : public sepcheck::Source {
  public:
    bool next(std::string_view &chunk) override {
        for (;;) {
            const ssize_t n = read(STDIN_FILENO, block, sizeof block);
            if (n >= 0) {
                chunk = {block, static_cast<std::size_t>(n)};
                return true;
            }
            if (errno != EINTR) {
                error = errno;
                return false;
            }
        }
    }
    int error = 0;
};

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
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

int usage(std::string_view argument) {
    complain("unexpected argument \"" + sepcheck::escape(argument) +
             "\": sepcheck reads standard input only");
    (void)write_all(STDERR_FILENO, "usage: sepcheck [-v] < input\n");
    return exit_usage;
}

int say(std::string_view text) {
    return write_all(STDOUT_FILENO, text) ? 0 : failure("cannot write standard output", errno);
}

} // namespace

int main(int argc, char *argv[]) {
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help")
            return say(help);
        if (arg == "--version")
            return say("sepcheck " SEPCHECK_VERSION "\n");
        if (arg == "-v" || arg == "--verbose")
            verbose = true;
        else
            return usage(arg);
    }

    Input input;
    const sepcheck::Result result = sepcheck::scan(input);
    if (!result.ok) {
        if (result.error.fault == sepcheck::Fault::unreadable)
            return failure("cannot read standard input", input.error);
        complain(sepcheck::describe(result.error));
        return exit_bad;
    }

    // Give back what was read past the last number, so that whoever reads
    // the same file next starts right after it. A pipe cannot take it back.
    struct stat st;
    if (result.unread > 0 && fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
        lseek(STDIN_FILENO, -static_cast<off_t>(result.unread), SEEK_CUR) < 0)
        return failure("cannot seek standard input", errno);

    if (!write_all(STDOUT_FILENO, result.yes ? "YES\n" : "NO\n"))
        return failure("cannot write standard output", errno);
    if (verbose)
        complain(sepcheck::explain(result));
    return 0;
}
