// What each form of the layer (os_posix.cpp, os_windows.cpp) gives
// os_both.cpp, which wraps it in the test seam and in what both forms do
// with an answer: one attempt at each call, as the system makes it, with
// its failure as -errno.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os.hpp"

namespace sepcheck::os::form {

// The CPUs this process may run on, or 0 where the system cannot say.
unsigned affinity();

std::ptrdiff_t read(int fd, char *into, std::size_t size);
std::ptrdiff_t write(int fd, const char *from, std::size_t size);
int move(int fd, std::int64_t by); // 0, or -errno

// After a read or a write (`output`) of `fd` said it would block: waits
// until it can go on. 0, or -errno.
int wait(int fd, bool output);

} // namespace sepcheck::os::form

namespace sepcheck::os::seam {

namespace detail {
extern std::atomic<bool> armed;
int broken(Call call, int fd, std::size_t &size);
} // namespace detail

// Just before the layer makes `call` on `fd` for `size` bytes: 0 to make
// it, with `size` lowered where it is to come short, or the errno it fails
// with instead.
inline int check(Call call, int fd, std::size_t &size) {
    return detail::armed.load(std::memory_order_relaxed) ? detail::broken(call, fd, size) : 0;
}

} // namespace sepcheck::os::seam
