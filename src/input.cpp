#include "input.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace sepcheck::input {
namespace {

alignas(64) char buffer[buffer_size];

} // namespace

bool Stream::next(std::string_view &chunk) {
    if (!kept_.empty()) {
        chunk = kept_;
        kept_ = {};
        return true;
    }
    if (moved_) {
        if (lseek(fd_, base_ + static_cast<off_t>(bytes_), SEEK_SET) < 0) {
            error = errno;
            return false;
        }
        moved_ = false;
    }
    if (ended_) {
        chunk = {};
        return true;
    }
    // What the scan has taken so far counts before a read that may wait.
    meter_.update(bytes_, taken, due);
    for (;;) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n >= 0) {
            chunk = last_ = {buffer, static_cast<std::size_t>(n)};
            ended_ = n == 0;
            bytes_ += static_cast<std::uint64_t>(n);
            meter_.update(bytes_, taken, due);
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

void Stream::keep(std::size_t unread) {
    kept_ = last_.substr(last_.size() - unread);
}

void Stream::skip_to(std::uint64_t offset) {
    kept_ = last_ = {};
    bytes_ = offset;
    moved_ = true;
    ended_ = false;
}

bool Stream::give_back(bool known, bool regular) {
    if (moved_) {
        moved_ = false;
        return lseek(fd_, base_ + static_cast<off_t>(bytes_), SEEK_SET) >= 0;
    }
    // Only a regular file can take back what was read; where fstat could
    // not tell, lseek itself says whether it can.
    const std::size_t unread = kept_.size();
    kept_ = {};
    if (unread == 0 || (known && !regular))
        return true;
    if (lseek(fd_, -static_cast<off_t>(unread), SEEK_CUR) >= 0)
        return true;
    return !known && errno == ESPIPE;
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
