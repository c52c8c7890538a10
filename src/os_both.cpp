// The part of the layer that both forms share: POSIX systems and the
// Windows C runtime alike have fstat.
#include "os.hpp"

#include <sys/stat.h>

namespace sepcheck::os {

Kind kind(int fd) {
    struct stat st = {};
    Kind k;
    k.known = fstat(fd, &st) == 0;
    k.regular = k.known && S_ISREG(st.st_mode);
    k.pipe = k.known && S_ISFIFO(st.st_mode);
    k.size = k.regular ? static_cast<std::int64_t>(st.st_size) : -1;
    return k;
}

} // namespace sepcheck::os
