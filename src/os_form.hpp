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

// Sends the signal `sig` to this process (the seam's Fault::signal).
void interrupt(int sig);

// The maps that the handler of a lost page (os_posix.cpp's SIGBUS, and
// os_windows.cpp's exception handler) knows, found by address. Each field
// is a lock-free atomic, which such a handler may read and write.
enum : int { intact, replacing, zeroed, unrecovered };
struct Mapped {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<int> state{intact}; // what became of its pages
    std::atomic<bool> used{false};
};
constexpr int most_maps = 16; // inputs are read one at a time
extern Mapped maps[most_maps];

// A slot of `maps` taken for a map about to be made, or -1 where all are
// taken (the file is then read, not mapped).
int take_map_slot();
// The map made in `slot` now lies at [begin, begin + length): the handler
// may find it.
void place_map(int slot, std::uintptr_t begin, std::size_t length);
// The slot is free again, the handler no longer finding its map there,
// before the map's pages go (`unmap`) and the slot is given back.
template <typename Unmap> void free_map_slot(int slot, Unmap unmap) {
    maps[slot].begin = 0;
    maps[slot].end = 0;
    unmap(maps[slot].state.load());
    maps[slot].used = false;
}

} // namespace sepcheck::os::form

namespace sepcheck::os::seam {

namespace detail {
extern std::atomic<bool> armed;
extern std::atomic<std::uint64_t> span; // judge_spans's, 0 where unset
extern std::atomic<Whole> whole;
int broken(Call call, int fd, std::size_t &size);
} // namespace detail

// Just before the layer makes `call` on `fd` for `size` bytes: 0 to make
// it, with `size` lowered where it is to come short, or the errno it fails
// with instead.
inline int check(Call call, int fd, std::size_t &size) {
    return detail::armed.load(std::memory_order_relaxed) ? detail::broken(call, fd, size) : 0;
}

} // namespace sepcheck::os::seam
