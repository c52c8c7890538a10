#include "input.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace sepcheck::input {

char *buffer() {
    alignas(64) static char block[buffer_size];
    return block;
}

std::ptrdiff_t Descriptor::read(char *into, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, into, size);
        if (n >= 0)
            return n;
        // A parent may have left the descriptor non-blocking: wait for
        // input to come instead of taking its absence for a failure.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd ready = {fd_, POLLIN, 0};
            if (poll(&ready, 1, -1) >= 0)
                continue;
        }
        if (errno != EINTR)
            return -errno;
    }
}

int Descriptor::move(std::int64_t by) {
    // Only a regular file has a place to move; where fstat could not tell,
    // lseek itself says whether it has.
    if (known_ && !regular_)
        return ESPIPE;
    return lseek(fd_, static_cast<off_t>(by), SEEK_CUR) < 0 ? errno : 0;
}

void Descriptor::progress(std::uint64_t bytes, std::uint64_t numbers, std::uint64_t due) {
    meter_.update(bytes, numbers, due);
}

std::ptrdiff_t Positioned::read_at(char *into, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = pread(fd_, into, size, static_cast<off_t>(base_ + offset));
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -errno;
    }
}

void Positioned::joined(std::uint64_t offset, std::uint64_t numbers, std::uint64_t due) {
    meter_.update(offset, numbers, due);
}

} // namespace sepcheck::input
