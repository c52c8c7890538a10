// The POSIX form of the layer: what POSIX.1-2008 gives, and the Linux
// extras where they exist (the CPUs of this process's affinity, a wider
// pipe), so that macOS and the BSDs build it as it is.
#include "os.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/syscall.h>
#endif

#include "os_form.hpp"

namespace sepcheck::os {

// Offsets and sizes past 2 GiB, on a 32-bit system too (the build sets
// _FILE_OFFSET_BITS=64 for it).
static_assert(sizeof(off_t) >= sizeof(std::int64_t), "off_t must hold a 64-bit offset");

namespace form {

// A cpu_set_t holds 1024 CPUs, and the kernel refuses a mask shorter than
// its own (EINVAL): on a larger host, ask again with one twice as long.
unsigned affinity() {
#if defined(__linux__) && defined(CPU_ALLOC)
    for (int most = 1024; most <= (1 << 20); most *= 2) {
        cpu_set_t *set = CPU_ALLOC(most);
        if (set == nullptr)
            return 0;
        const std::size_t size = CPU_ALLOC_SIZE(most);
        std::size_t none = 0;
        int error = seam::check(seam::Call::affinity, -1, none);
        if (error == 0 && sched_getaffinity(0, size, set) != 0)
            error = errno;
        const int n = error == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (error != EINVAL)
            return n > 0 ? static_cast<unsigned>(n) : 0;
    }
#endif
    // No portable way to ask for the affinity.
    return 0;
}

} // namespace form

void binary_streams() {}

int open_input(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

void close(int fd) {
    (void)::close(fd);
}

bool terminal(int fd) {
    return isatty(fd) == 1;
}

std::int64_t place(int fd) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    return at >= 0 ? static_cast<std::int64_t>(at) : -errno;
}

void widen_pipe(int fd, std::size_t size) {
#ifdef F_SETPIPE_SZ
    (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size));
#else
    (void)fd;
    (void)size;
#endif
}

namespace form {

std::ptrdiff_t read(int fd, char *into, std::size_t size) {
    const ssize_t n = ::read(fd, into, size);
    return n >= 0 ? n : -errno;
}

std::ptrdiff_t write(int fd, const char *from, std::size_t size) {
    const ssize_t n = ::write(fd, from, size);
    return n >= 0 ? n : -errno;
}

int move(int fd, std::int64_t by) {
    return lseek(fd, static_cast<off_t>(by), SEEK_CUR) < 0 ? -errno : 0;
}

int wait(int fd, bool output) {
    pollfd ready = {fd, static_cast<short>(output ? POLLOUT : POLLIN), 0};
    return poll(&ready, 1, -1) >= 0 ? 0 : -errno;
}

void interrupt(int sig) {
    (void)kill(getpid(), sig);
}

} // namespace form

Offsets::Offsets(int fd) : fd_(fd) {}

Offsets::~Offsets() = default;

std::ptrdiff_t Offsets::attempt(char *into, std::size_t size, std::uint64_t offset) {
    const ssize_t n = pread(fd_, into, size, static_cast<off_t>(offset));
    return n >= 0 ? n : -errno;
}

namespace {

std::uintptr_t page_size = 0; // set before the handler is
struct sigaction before_maps; // SIGBUS as it was
bool catching = false;        // the handler is in place
#if defined(MADV_POPULATE_READ)
std::atomic<bool> populate{true}; // MADV_POPULATE_READ is known (Linux 5.14 on)
#endif

// Anonymous zero pages put over [at, at + size). On Linux by the system
// call itself: a sanitizer's mmap would take it for a write by this thread
// to memory that other threads are reading, which the system makes
// atomic. A 32-bit system's call of six arguments is mmap2 (its SYS_mmap
// takes them through a pointer).
void *zero_pages(void *at, std::size_t size) {
    constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
#if defined(__linux__) && defined(SYS_mmap2)
    return reinterpret_cast<void *>(syscall(SYS_mmap2, at, size, PROT_READ, flags, -1, 0));
#elif defined(__linux__) && defined(SYS_mmap)
    return reinterpret_cast<void *>(syscall(SYS_mmap, at, size, PROT_READ, flags, -1, 0));
#else
    return mmap(at, size, PROT_READ, flags, -1, 0);
#endif
}

// A page of a map that the file no longer has: rather than end the program,
// put zero pages over it and the rest of the map, and say the map was lost.
// The faulting thread goes on when the handler returns, reading zeros,
// which are no number and no white space, so that its scan soon stops; its
// caller then sees the loss and reads the file again. No thread jumps out
// of its frames, so that nothing is skipped that C++ or a sanitizer keeps
// on the stack; mmap with MAP_FIXED replaces the pages at once for every
// thread, and two threads that fault on the same map put the same zeros
// there.
void on_lost_page(int sig, siginfo_t *info, void *) {
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (form::Mapped &m : form::maps) {
        const std::uintptr_t end = m.end.load();
        if (at < m.begin.load() || at >= end)
            continue;
        const std::uintptr_t page = at & ~(page_size - 1);
        if (zero_pages(reinterpret_cast<void *>(page), end - page) == MAP_FAILED)
            break;
        m.state = form::zeroed;
        return;
    }
    // Not a page of a map, or none could be put there: the signal acts as
    // it would have, when the instruction faults again on return, or, for
    // one sent rather than met (kill(2)), when it is sent again.
    (void)sigaction(sig, &before_maps, nullptr);
    if (info->si_code <= 0)
        (void)raise(sig);
}

void catch_lost_pages() {
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return;
    page_size = static_cast<std::uintptr_t>(page);
    struct sigaction on = {};
    on.sa_sigaction = on_lost_page;
    on.sa_flags = SA_SIGINFO;
    sigemptyset(&on.sa_mask);
    catching = sigaction(SIGBUS, &on, &before_maps) == 0;
}

} // namespace

Map::Map(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd) {
    static std::once_flag once;
    std::call_once(once, catch_lost_pages);
    std::size_t most = size > SIZE_MAX / 2 ? 0 : static_cast<std::size_t>(size);
    if (seam::check(seam::Call::map, fd, most) != 0)
        return;
    size = std::min<std::uint64_t>(size, most);
    end_ = offset + size;
    if (!catching || size == 0)
        return;
    if ((slot_ = form::take_map_slot()) < 0)
        return;
    const std::uint64_t skip = offset % page_size;
    length_ = static_cast<std::size_t>(skip + size);
    void *p = mmap(nullptr, length_, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset - skip));
    adopt(p == MAP_FAILED ? nullptr : p, skip, size);
}

Map::~Map() {
    if (!end_ahead())
        return;
    form::free_map_slot(slot_, [&](int) { (void)munmap(base_, length_); });
}

bool Map::lost() const {
    if (!base_)
        return false;
    struct stat st = {};
    return form::maps[slot_].state != form::intact ||
           (fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < end_);
}

// Faulting the pages in ahead of the reader takes about as long as copying
// them out would, and more where the page cache holds the file in small
// pieces (about 0.5 us a 4 KiB page here, against 0.15 us to copy it), but
// on another CPU: the reader then pays neither. The threads of a large case
// fault their own pieces in: on 15 CPUs that was faster than asking for
// them in one call each, and faster than a thread ahead of them all.
void Map::fault_ahead() {
#if defined(MADV_POPULATE_READ)
    constexpr std::uint64_t step = std::uint64_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(base_);
    std::uint64_t at = 0; // from the start of the pages mapped
    while (!stop_ && at < length_) {
        const std::uint64_t reader = reader_.load() & ~std::uint64_t{page_size - 1};
        at = std::max(at, reader);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(step, length_ - at));
        // Fails where the file was cut: the reader finds the loss itself.
        if (madvise(reinterpret_cast<void *>(begin + at), n, MADV_POPULATE_READ) != 0)
            return;
        at += n;
    }
#endif
}

#if defined(__linux__) && defined(MADV_POPULATE_READ)
namespace {
// /proc/self/pagemap, opened once for every map and thread, or -errno.
int pagemap() {
    static const int fd = [] {
        const int f = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
        return f >= 0 ? f : -errno;
    }();
    return fd;
}

// What one entry of the table above the page tables maps: a page of
// 8-byte entries, each a page (2 MiB with 4 KiB pages).
std::uintptr_t whole_span() {
    return page_size * (page_size / sizeof(std::uint64_t));
}
} // namespace
#endif

std::size_t Map::ready(std::uint64_t from, std::size_t size) {
    if (!base_ || from >= bytes_.size())
        return size;
#if defined(__linux__) && defined(MADV_POPULATE_READ)
    // With a CPU beside the reader, the thread ahead maps pages held in
    // small pieces there, which on 2 CPUs was faster than reading them
    // where a file read back from disk holds its first tens of MiB in
    // pieces larger than a page and yet not whole (1.09 times as long read
    // on 77 MB of numbers of mixed widths), if slower on pages held apart
    // (1.04 to 1.11 times reading them): there the map is read as before.
    if (spans_.alone < 0)
        spans_.alone = form::affinity() == 1;
    if (seam::detail::span.load() != 0 || (populate && spans_.alone && pagemap() >= 0))
        return by_spans(from, size);
#endif
    reader_ = from + static_cast<std::uint64_t>(bytes_.data() - static_cast<const char *>(base_));
    if (from == 0 || ahead_.joinable())
        return size;
#if defined(MADV_POPULATE_READ)
    // Linux 5.14 and later: one call maps many pages.
    if (populate) {
        if (madvise(base_, 0, MADV_POPULATE_READ) == 0) {
            try {
                ahead_ = std::thread([this] { fault_ahead(); });
                return size;
            } catch (const std::system_error &) {
            }
        }
        populate = false;
    }
#endif
    // Where the pages are not yet in the page cache, the system reads them
    // while the reader is busy with these.
    const auto at = reinterpret_cast<std::uintptr_t>(bytes_.data() + from);
    const std::uintptr_t page = at & ~(page_size - 1);
    (void)posix_madvise(reinterpret_cast<void *>(page), size + (at - page), POSIX_MADV_WILLNEED);
    return size;
}

// One reader in order reads each span of 2 MiB where it lies if the system
// maps it whole, with one entry, as it does where the page cache holds the
// span in one piece (a file written in large writes, or read in from disk
// past its first tens of MiB): then it costs next to nothing to map. Held
// in smaller pieces (a file written 4 KiB at a time, the start of one read
// back from disk), its pages cost 420 to 740 ns each to map, where reading
// one out costs 220 to 640, so the span is read with read(2). Judging a span
// maps its first page, the whole span where it maps whole; where it does
// not, that took about 10 us, so after two spans read in a row the reader
// reads the next ones unjudged, one span, then twice as many each time up
// to 16 MiB, until it judges one whole again (a file written in large
// writes has a span now and then that is not whole). No thread maps ahead:
// on the one CPU it would take the reader's time, a span judged whole is
// mapped already, and one it mapped in full would look whole.
std::size_t Map::by_spans(std::uint64_t from, std::size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_READ)
    constexpr std::uint64_t widest_gap = std::uint64_t{16} << 20;
    if (from >= spans_.end) {
        const std::uint64_t test_span = seam::detail::span.load();
        const std::uint64_t span = test_span != 0 ? test_span : whole_span();
        const auto address = reinterpret_cast<std::uintptr_t>(bytes_.data());
        // The span that holds `from`, in offsets of the bytes: by address,
        // where the system's page tables cut it, or from the bytes' start.
        const std::uint64_t begin =
            test_span != 0 ? from - from % span : ((address + from) & ~(span - 1)) - address;
        spans_.end = begin + span;
        if (from < spans_.next) {
            spans_.in_place = false;
        } else if (test_span == 0 && spans_.end > bytes_.size() && begin > 0) {
            // The last span, which the map's end cuts, is never mapped with
            // one entry: it is read as the span before it was (on a file of
            // 20 MB in large pieces, reading it took 1.04 times as long).
        } else {
            const seam::Whole whole = seam::detail::whole.load();
            spans_.in_place = test_span != 0 ? whole(begin) : mapped_whole(from);
            // A span alone that is not whole reads only itself.
            spans_.misses = spans_.in_place ? 0 : spans_.misses + 1;
            spans_.gap =
                spans_.misses < 2 ? 0 : std::min(std::max(2 * spans_.gap, span), widest_gap);
            spans_.next = spans_.end + spans_.gap;
        }
    }
    return spans_.in_place
               ? static_cast<std::size_t>(std::min<std::uint64_t>(size, spans_.end - from))
               : 0;
#else
    (void)from;
    return size;
#endif
}

void Map::drop(std::uint64_t from, std::uint64_t size) {
#if defined(__linux__)
    if (!base_ || from >= bytes_.size())
        return;
    const auto at = reinterpret_cast<std::uintptr_t>(bytes_.data()) + from;
    const std::uintptr_t begin = (at + page_size - 1) & ~(page_size - 1);
    const std::uintptr_t end =
        (at + std::min<std::uint64_t>(size, bytes_.size() - from)) & ~(page_size - 1);
    // On a file's map, MADV_DONTNEED takes the pages out of this process
    // only; pages lost to a cut and put back as zeros stay zeros.
    if (begin < end)
        (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
#else
    (void)from;
    (void)size;
#endif
}

// A span that a page of the file's page cache maps whole is mapped by one
// entry of the table above the page tables (a PMD), and the fault that maps
// its first page then maps its last too; a span held in smaller pieces
// maps at most the 64 KiB around the fault (fault-around). On Linux 6.18,
// 2 MiB so mapped took about 4 us, the look at pagemap 1 us, where the
// first page of a span held in 4 KiB pages took 10 us to map.
bool Map::mapped_whole(std::uint64_t from) const {
#if defined(__linux__) && defined(MADV_POPULATE_READ)
    if (!base_ || from >= bytes_.size())
        return false;
    const std::uintptr_t span = whole_span();
    const std::uintptr_t begin =
        (reinterpret_cast<std::uintptr_t>(bytes_.data()) + from) & ~(span - 1);
    const auto first = reinterpret_cast<std::uintptr_t>(base_);
    const int fd = pagemap();
    if (begin < first || begin + span > first + length_ || fd < 0)
        return false;
    // Fails where the file was cut: it is then copied, and found short.
    if (madvise(reinterpret_cast<void *>(begin), page_size, MADV_POPULATE_READ) != 0)
        return false;
    std::uint64_t entry = 0;
    const std::uint64_t last = (begin + span - page_size) / page_size;
    return pread(fd, &entry, sizeof entry, static_cast<off_t>(last * sizeof entry)) ==
               static_cast<ssize_t>(sizeof entry) &&
           (entry >> 63) != 0; // present
#else
    (void)from;
    return false;
#endif
}

namespace {
// A watched signal has been taken by the waiting thread: no longer
// pending, but on its way to the end of the run.
std::atomic<bool> taken{false};

bool watched_pending() {
    sigset_t pending;
    return sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1);
}

// Once the run is over, the waiting thread wakes with the signal `wake`
// that ~Watch sends it (`woken` once it is sent), or with one sent to the
// process as the run ended; then the one it did not take stays pending.
// True where one came, `sig` then being the one to end by.
bool came_as_it_ended(const sigset_t &set, int wake, const std::atomic<bool> &woken, int &sig) {
    if (sig != wake)
        return true;
    while (!woken)
        std::this_thread::yield(); // a moment: ~Watch is sending it
    return watched_pending() && sigwait(&set, &sig) == 0;
}
} // namespace

// The signals are blocked in every thread and taken by one blocked in
// sigwait, which can do what a handler may not: take locks and write.
Watch::Watch(std::function<bool()> reporter) : report_(std::move(reporter)) {
    if (!report_)
        return;
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM}) {
        // A signal the parent has ignored stays ignored.
        struct sigaction was = {};
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) {
            sigaddset(&set, sig);
            if (wake_ == 0)
                wake_ = sig;
        }
    }
    sigset_t was;
    if (wake_ == 0 || pthread_sigmask(SIG_BLOCK, &set, &was) != 0)
        return;
    for (const int sig : {SIGINT, SIGTERM})
        if (sigismember(&set, sig) == 1 && sigismember(&was, sig) == 0)
            blocked_[sig == SIGINT ? 0 : 1] = sig;
    try {
        waiter_ = std::thread([this, set] {
            int sig = 0;
            if (sigwait(&set, &sig) != 0 ||
                (stopping_ && !came_as_it_ended(set, wake_, woken_, sig)))
                return; // the run is over
            taken = true;
            // Also as the watch ends: the reporter is whole until then, and
            // says whether a failure it reported first ended the run.
            if (!report_())
                return; // the run has ended otherwise
            // End by the signal, as without the report.
            std::signal(sig, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            raise(sig);
        });
        return;
    } catch (const std::system_error &) {
    }
    // No thread to take them: the signals act as they would without it.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

Watch::~Watch() {
    if (!waiter_.joinable())
        return;
    // The waiting thread takes this one as the end of the run; one sent to
    // the process after it comes once the signals are unblocked here, and
    // ends the run as it would without the watch, unless the run ends with
    // a failure already told.
    stopping_ = true;
    pthread_kill(waiter_.native_handle(), wake_);
    woken_ = true;
    waiter_.join();
    if (failed_)
        return;
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : blocked_)
        if (sig != 0)
            sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void Watch::settle() const {
    if (!waiter_.joinable())
        return;
    sigset_t pending;
    // Pending means blocked: only a watched signal waits here.
    if (taken || (sigpending(&pending) == 0 &&
                  (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1)))
        await_end();
}

void await_end() {
    for (;;)
        pause(); // every signal is blocked here: only the end comes
}

// What the progress meter asks of a terminal.

int columns(int fd) {
    winsize size = {};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0)
        return -errno;
    return size.ws_col;
}

bool escapes(int fd) {
    // Every terminal but the plainest (TERM=dumb, as an editor's shell
    // buffer says) takes the few a VT100 took.
    const char *term = std::getenv("TERM");
    return terminal(fd) && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

std::ptrdiff_t write_within(int fd, const char *from, std::size_t size, int milliseconds) {
    using std::chrono::steady_clock;
    const auto end = steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::size_t done = 0;
    while (done < size) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now());
        pollfd ready = {fd, POLLOUT, 0};
        const int n = poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (n == 0)
            break; // the deadline
        if (n < 0 && errno != EINTR)
            return -errno;
        if (n < 0)
            continue;
        // No more than a pipe takes whole once it has room (PIPE_BUF is at
        // least 512), so that the write itself does not wait.
        const ssize_t w = ::write(fd, from + done, std::min<std::size_t>(size - done, 512));
        if (w < 0 && errno != EINTR && errno != EAGAIN)
            return done > 0 ? static_cast<std::ptrdiff_t>(done) : -errno;
        if (w > 0)
            done += static_cast<std::size_t>(w);
    }
    return static_cast<std::ptrdiff_t>(done);
}

} // namespace sepcheck::os
