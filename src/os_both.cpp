// The part of the layer that both forms share: POSIX systems and the
// Windows C runtime alike have fstat; what the layer does with the
// system's answer (an interruption tried again, a descriptor that would
// block waited on); and the test seam.
#include "os.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "os_form.hpp"

namespace sepcheck::os {

unsigned cpus() {
    if (const unsigned n = form::affinity(); n > 0)
        return n;
    // The CPUs there are.
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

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

// What a path names, for the meter's total of several files.
Kind kind_at(const char *path) {
    struct stat st = {};
    const bool known = stat(path, &st) == 0;
    return kind_of(known, st);
}

namespace {

// Makes `call` through the seam until it is not interrupted: what
// `attempt` gave for at most the bytes the seam left it, or the seam's
// failure.
template <typename Attempt>
std::ptrdiff_t again(seam::Call call, int fd, std::size_t size, Attempt attempt) {
    for (;;) {
        std::size_t most = size;
        const int broken = seam::check(call, fd, most);
        const std::ptrdiff_t n = broken != 0 ? -broken : attempt(most);
        if (n != -EINTR)
            return n;
    }
}

bool would_block(std::ptrdiff_t n) {
    return n == -EAGAIN || n == -EWOULDBLOCK;
}

// Waits until `fd` can be read or written (`output`): 0, or -errno.
int wait(int fd, bool output) {
    return static_cast<int>(
        again(seam::Call::wait, fd, 0, [&](std::size_t) { return form::wait(fd, output); }));
}

// A parent may have left the descriptor non-blocking, and may share it
// with other programs: wait until it can go on instead of taking a call
// that would block for a failure, in either direction.
template <typename Attempt>
std::ptrdiff_t transfer(seam::Call call, int fd, std::size_t size, Attempt attempt) {
    for (;;) {
        const std::ptrdiff_t n = again(call, fd, size, attempt);
        // Where the wait fails, the call's own failure is the one to tell.
        if (!would_block(n) || wait(fd, call == seam::Call::write) != 0)
            return n;
    }
}

} // namespace

int move(int fd, std::int64_t by) {
    return static_cast<int>(
        again(seam::Call::move, fd, 0, [&](std::size_t) { return form::move(fd, by); }));
}

std::ptrdiff_t read(int fd, char *into, std::size_t size) {
    return transfer(seam::Call::read, fd, size,
                    [&](std::size_t most) { return form::read(fd, into, most); });
}

std::ptrdiff_t write(int fd, const char *from, std::size_t size) {
    return transfer(seam::Call::write, fd, size,
                    [&](std::size_t most) { return form::write(fd, from, most); });
}

std::ptrdiff_t Offsets::read(char *into, std::size_t size, std::uint64_t offset) {
    return again(seam::Call::read_at, fd_, size,
                 [&](std::size_t most) { return attempt(into, most, offset); });
}

namespace form {

Mapped maps[most_maps];

int take_map_slot() {
    for (int i = 0; i < most_maps; ++i)
        if (bool free = false; maps[i].used.compare_exchange_strong(free, true))
            return i;
    return -1;
}

void place_map(int slot, std::uintptr_t begin, std::size_t length) {
    maps[slot].state = intact;
    maps[slot].end = begin + length;
    maps[slot].begin = begin;
}

} // namespace form

void Map::adopt(void *pages, std::uint64_t skip, std::uint64_t size) {
    if (pages == nullptr) {
        form::free_map_slot(slot_, [](int) {});
        slot_ = -1;
        return;
    }
    base_ = pages;
    form::place_map(slot_, reinterpret_cast<std::uintptr_t>(pages), length_);
    bytes_ = {static_cast<const char *>(pages) + skip, static_cast<std::size_t>(size)};
}

bool Map::end_ahead() {
    stop_ = true;
    if (ahead_.joinable())
        ahead_.join();
    return base_ != nullptr;
}

namespace seam {
namespace detail {

std::atomic<bool> armed{false};
std::atomic<std::uint64_t> span{0};
std::atomic<Whole> whole{nullptr};

namespace {

struct Armed {
    Fault fault;
    std::uint64_t seen = 0; // calls of its kind on its descriptor
};

// Calls may come from several threads at once (Offsets::read).
std::mutex lock;
std::vector<Armed> faults;
std::uint64_t made[calls] = {};

} // namespace

int broken(Call call, int fd, std::size_t &size) {
    const std::lock_guard<std::mutex> hold(lock);
    ++made[static_cast<std::size_t>(call)];
    int error = 0;
    for (Armed &a : faults) {
        const Fault &f = a.fault;
        if (f.call != call || (f.fd >= 0 && f.fd != fd))
            continue;
        const std::uint64_t n = ++a.seen;
        if (n < f.nth || (f.times != 0 && n - f.nth >= f.times))
            continue;
        if (f.signal != 0)
            form::interrupt(f.signal);
        if (f.error != 0 && error == 0)
            error = f.error;
        else if (f.error == 0 && f.most < size)
            size = f.most;
    }
    return error;
}

} // namespace detail

void judge_spans(std::uint64_t span, Whole whole) {
    // Spans are judged by `whole` wherever `span` is set.
    if (whole) {
        detail::whole = whole;
        detail::span = span;
    } else {
        detail::span = 0;
        detail::whole = nullptr;
    }
}

Faults::Faults(std::vector<Fault> faults) {
    const std::lock_guard<std::mutex> hold(detail::lock);
    detail::faults.clear();
    for (const Fault &f : faults)
        detail::faults.push_back({f});
    for (std::uint64_t &n : detail::made)
        n = 0;
    detail::armed = true;
}

Faults::~Faults() {
    const std::lock_guard<std::mutex> hold(detail::lock);
    detail::armed = false;
    detail::faults.clear();
}

std::uint64_t Faults::made(Call call) const {
    const std::lock_guard<std::mutex> hold(detail::lock);
    return detail::made[static_cast<std::size_t>(call)];
}

} // namespace seam
} // namespace sepcheck::os
