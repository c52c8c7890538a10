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
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <system_error>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif

namespace sepcheck::os {

unsigned cpus() {
#if defined(__linux__) && defined(CPU_COUNT)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return CPU_COUNT(&set) > 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
#else
    // No portable way to ask for the affinity: the CPUs there are.
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
#endif
}

void binary_streams() {}

int open_input(const char *path) {
    return open(path, O_RDONLY | O_CLOEXEC);
}

void close(int fd) {
    (void)::close(fd);
}

bool terminal(int fd) {
    return isatty(fd) == 1;
}

std::int64_t place(int fd) {
    return static_cast<std::int64_t>(lseek(fd, 0, SEEK_CUR));
}

int move(int fd, std::int64_t by) {
    return lseek(fd, static_cast<off_t>(by), SEEK_CUR) < 0 ? errno : 0;
}

void widen_pipe(int fd, std::size_t size) {
#ifdef F_SETPIPE_SZ
    (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size));
#else
    (void)fd;
    (void)size;
#endif
}

std::ptrdiff_t read(int fd, char *into, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, into, size);
        if (n >= 0)
            return n;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_readable(fd))
            continue;
        if (errno != EINTR)
            return -errno;
    }
}

bool wait_readable(int fd) {
    pollfd ready = {fd, POLLIN, 0};
    return poll(&ready, 1, -1) >= 0 || errno == EINTR;
}

std::ptrdiff_t write(int fd, const char *from, std::size_t size) {
    for (;;) {
        const ssize_t n = ::write(fd, from, size);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -errno;
    }
}

Offsets::Offsets(int fd) : fd_(fd) {}

Offsets::~Offsets() = default;

std::ptrdiff_t Offsets::read(char *into, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = pread(fd_, into, size, static_cast<off_t>(offset));
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -errno;
    }
}

namespace {
// A watched signal has been taken by the waiting thread: no longer
// pending, but on its way to the end of the run.
std::atomic<bool> taken{false};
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
    if (wake_ == 0 || pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return;
    try {
        waiter_ = std::thread([this, set] {
            int sig = 0;
            if (sigwait(&set, &sig) != 0 || stopping_)
                return; // the run is over
            taken = true;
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
    // the process after it stays pending, blocked.
    stopping_ = true;
    pthread_kill(waiter_.native_handle(), wake_);
    waiter_.join();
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
