#include "input.hpp"

#include <cerrno>

#include "os.hpp"

namespace sepcheck::input {

char *buffer() {
    alignas(64) static char block[buffer_size];
    return block;
}

// A parent may have left the descriptor non-blocking: os::read waits for
// input to come instead of taking its absence for a failure.
std::ptrdiff_t Descriptor::read(char *into, std::size_t size) {
    return os::read(fd_, into, size);
}

int Descriptor::move(std::int64_t by) {
    // Only a regular file has a place to move; where fstat could not tell,
    // lseek itself says whether it has.
    if (known_ && !regular_)
        return ESPIPE;
    // The device says its failure as errno, the layer as -errno.
    return -os::move(fd_, by);
}

void Descriptor::progress(std::uint64_t bytes, std::uint64_t numbers, std::uint64_t due) {
    meter_.update(bytes, numbers, due);
}

std::ptrdiff_t Positioned::read_at(char *into, std::size_t size, std::uint64_t offset) {
    return file_.read(into, size, base_ + offset);
}

void Positioned::joined(std::uint64_t offset, std::uint64_t numbers, std::uint64_t due) {
    meter_.update(offset, numbers, due);
}

} // namespace sepcheck::input
