// The part of the layer that both forms share: POSIX systems and the
// Windows C runtime alike have fstat.
#include "os.hpp"

#include <sys/stat.h>

namespace sepcheck::os {

namespace {

Kind kind_of(bool known, const struct stat &st) {
    Kind k;
    k.known = known;
    k.regular = k.known && S_ISREG(st.st_mode);
    k.pipe = k.known && S_ISFIFO(st.st_mode);
    k.size = k.regular ? static_cast<std::int64_t>(st.st_size) : -1;
    return k;
}

} // namespace

Kind kind(int fd) {
    struct stat st = {};
    const bool known = fstat(fd, &st) == 0;
    return kind_of(known, st);
}

// What the progress meter asks of a terminal.

Kind kind_at(const char *path) {
    struct stat st = {};
    const bool known = stat(path, &st) == 0;
    return kind_of(known, st);
}

} // namespace sepcheck::os
