// The Windows form of the layer, over the C runtime's descriptors and,
// where it has nothing to offer, the Windows calls themselves.
#include "os.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "os_form.hpp"

namespace sepcheck::os {
namespace {

// The C runtime reads and writes at most INT_MAX bytes at a time.
unsigned most(std::size_t size) {
    return size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
}

int errno_of(DWORD error) {
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

} // namespace

namespace form {

// The processor group the process runs in: at most 64.
unsigned affinity() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    std::size_t none = 0;
    if (seam::check(seam::Call::affinity, -1, none) != 0 ||
        !GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        return 0;
    return static_cast<unsigned>(__builtin_popcountll(process));
}

} // namespace form

void binary_streams() {
    for (const int fd : {standard_input, standard_output, standard_error})
        (void)_setmode(fd, _O_BINARY);
}

int open_input(const char *path) {
    const int fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    // Windows will not open a directory and says only "access denied": say
    // what POSIX systems say of one when it is read.
    struct stat st = {};
    if (fd < 0 && errno == EACCES && stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return -EISDIR;
    return fd >= 0 ? fd : -errno;
}

void close(int fd) {
    (void)_close(fd);
}

bool terminal(int fd) {
    return _isatty(fd) != 0;
}

std::int64_t place(int fd) {
    const std::int64_t at = _lseeki64(fd, 0, SEEK_CUR);
    return at >= 0 ? at : -errno;
}

void widen_pipe(int, std::size_t) {}

namespace form {

std::ptrdiff_t read(int fd, char *into, std::size_t size) {
    const int n = _read(fd, into, most(size));
    return n >= 0 ? n : -errno;
}

std::ptrdiff_t write(int fd, const char *from, std::size_t size) {
    const int n = _write(fd, from, most(size));
    return n >= 0 ? n : -errno;
}

int move(int fd, std::int64_t by) {
    return _lseeki64(fd, by, SEEK_CUR) < 0 ? -errno : 0;
}

// The C runtime has no descriptors that do not block, and nothing to wait
// on one with: where a call said it would, a moment's pause, and it is
// made again.
int wait(int, bool) {
    Sleep(1);
    return 0;
}

} // namespace form

// ReadFile at an offset also moves the file place of its handle, which the
// stream reads on from after the threads. A handle opened again has a
// place of its own; where none can be had, each read on the descriptor's
// own handle puts the place back, one at a time (the system makes the
// reads on one handle wait for each other anyway).
Offsets::Offsets(int fd) : fd_(fd) {
    const HANDLE shared = handle_of(fd);
    if (shared == INVALID_HANDLE_VALUE)
        return;
    const HANDLE own =
        ReOpenFile(shared, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (own != INVALID_HANDLE_VALUE) {
        handle_ = own;
        return;
    }
    handle_ = shared;
    shared_ = true;
}

Offsets::~Offsets() {
    if (handle_ != nullptr && !shared_)
        CloseHandle(static_cast<HANDLE>(handle_));
}

std::ptrdiff_t Offsets::attempt(char *into, std::size_t size, std::uint64_t offset) {
    if (handle_ == nullptr)
        return -EBADF;
    const auto file = static_cast<HANDLE>(handle_);
    std::unique_lock<std::mutex> lock(place_, std::defer_lock);
    LARGE_INTEGER was = {};
    if (shared_) {
        lock.lock();
        if (!SetFilePointerEx(file, LARGE_INTEGER{}, &was, FILE_CURRENT))
            return -errno_of(GetLastError());
    }
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const bool ok = ReadFile(file, into, most(size), &got, &at);
    const DWORD error = ok ? 0 : GetLastError();
    if (shared_)
        (void)SetFilePointerEx(file, was, nullptr, FILE_BEGIN);
    if (ok || error == ERROR_HANDLE_EOF)
        return static_cast<std::ptrdiff_t>(got);
    return -errno_of(error);
}

namespace {

Watch *watching = nullptr;

// Runs in a thread the system starts for the event. The system's own
// ending (STATUS_CONTROL_C_EXIT, which wine reports as 0) is not what a
// shell shows for a program ended by SIGINT: end with 130. At once, as a
// signal would: the C runtime's exit waits for the locks of a read that
// may never end.
BOOL WINAPI on_console(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (watching != nullptr)
        watching->report();
    TerminateProcess(GetCurrentProcess(), 128 + SIGINT);
    return TRUE;
}

} // namespace

Watch::Watch(std::function<void()> reporter) : report_(std::move(reporter)) {
    watching = this;
    (void)SetConsoleCtrlHandler(on_console, TRUE);
}

Watch::~Watch() {
    (void)SetConsoleCtrlHandler(on_console, FALSE);
    watching = nullptr;
}

// The report holds the meter from the moment it runs until the program
// ends: nothing is on its way that the lock does not already hold back.
bool interruption_coming() {
    return false;
}

void await_end() {
    for (;;)
        Sleep(INFINITE);
}

} // namespace sepcheck::os
