#include "input.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace sepcheck::input {
namespace {

alignas(64) char buffer[buffer_size];

} // namespace

bool Stream::next(std::string_view &chunk) {
    for (;;) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n >= 0) {
            chunk = {buffer, static_cast<std::size_t>(n)};
            bytes_ += static_cast<std::uint64_t>(n);
            meter_.update(bytes_, taken);
            return true;
        }
        // A parent may have left the descriptor non-blocking: wait for
        // input to come instead of taking its absence for a failure.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd ready = {fd_, POLLIN, 0};
            if (poll(&ready, 1, -1) >= 0)
                continue;
        }
        if (errno != EINTR) {
            error = errno;
            return false;
        }
    }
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

void Positioned::joined(std::uint64_t bytes, std::uint64_t numbers) {
    meter_.update(bytes, numbers);
}

bool give_back(int fd, std::size_t unread, bool known, bool regular) {
    if (unread == 0 || (known && !regular))
        return true;
    if (lseek(fd, -static_cast<off_t>(unread), SEEK_CUR) >= 0)
        return true;
    return !known && errno == ESPIPE;
}

} // namespace sepcheck::input
