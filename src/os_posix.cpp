// The POSIX form of the layer: what POSIX.1-2008 gives, and the Linux
// extras where they exist (the CPUs of this process's affinity, a wider
// pipe), so that macOS and the BSDs build it as it is.
#include "os.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <system_error>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include "os_form.hpp"

namespace sepcheck::os {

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

} // namespace form

Offsets::Offsets(int fd) : fd_(fd) {}

Offsets::~Offsets() = default;

std::ptrdiff_t Offsets::attempt(char *into, std::size_t size, std::uint64_t offset) {
    const ssize_t n = pread(fd_, into, size, static_cast<off_t>(offset));
    return n >= 0 ? n : -errno;
}

namespace {
// A watched signal has been taken by the waiting thread: no longer
// pending, but on its way to the end of the run.
std::atomic<bool> taken{false};
} // namespace

// The signals are blocked in every thread and taken by one blocked in
// sigwait, which can do what a handler may not: take locks and write.
Watch::Watch(std::function<void()> reporter) : report_(std::move(reporter)) {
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
            report();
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

bool interruption_coming() {
    if (taken)
        return true;
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    // Pending means blocked: only a watched signal waits here.
    return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

void await_end() {
    for (;;)
        pause(); // every signal is blocked here: only the end comes
}

} // namespace sepcheck::os
