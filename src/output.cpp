/*
 * Text goes out through write_all, which leaves the reason for a failure in errno; say passes that
 * to failure, which words it and sends it through complain, where a failed write is dropped.
 */
#include "output.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "os.hpp"

namespace sepcheck::output {

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const std::ptrdiff_t n = os::write(fd, text.data(), text.size());
        if (n < 0) {
            errno = static_cast<int>(-n);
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

void complain(std::string_view text, std::string_view prefix) {
    std::string out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        out += "sepcheck: ";
        out += prefix;
        out += text.substr(0, end);
        out += '\n';
        // Without a line end left, npos + 1 would wrap to 0 and the loop would never finish.
        // "a\nb\n" makes two lines, with no empty third.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    (void)write_all(os::standard_error, out);
}

int failure(std::string_view what, int error) {
    complain(std::string(what) + ": " + std::strerror(error));
    return exit_bad;
}

int say(std::string_view text) {
    // errno is read only once write_all has returned false, before anything else can change it.
    return write_all(os::standard_output, text) ? 0
                                                : failure("cannot write standard output", errno);
}

} // namespace sepcheck::output
