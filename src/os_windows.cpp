// The Windows form of the layer, over the C runtime's descriptors and,
// where it has nothing to offer, the Windows calls themselves.
#include "os.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <system_error>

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

// A pipe whose reader has gone ends a POSIX program by SIGPIPE at its next
// write, quietly, with 141 from the shell's view; the C runtime says only
// EINVAL, the system ERROR_NO_DATA (wine: ERROR_PIPE_NOT_CONNECTED). End
// the same way, at once, as the console handler does.
std::ptrdiff_t write(int fd, const char *from, std::size_t size) {
    const int n = _write(fd, from, most(size));
    if (n >= 0)
        return n;
    const int error = errno;
    const DWORD why = GetLastError();
    if (why == ERROR_BROKEN_PIPE || why == ERROR_NO_DATA || why == ERROR_PIPE_NOT_CONNECTED)
        TerminateProcess(GetCurrentProcess(), 128 + 13);
    return -error;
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

void interrupt(int) {}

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

bool catching = false; // the handler is in place

// A read of a view whose page the system could not bring in: Windows
// raises EXCEPTION_IN_PAGE_ERROR (a remote file whose connection is lost,
// a removed disk, a failing device; Windows itself will not cut a file
// short while it is mapped), wine an access violation (the file cut from
// outside). Rather than end the program, the view is put back as zeros,
// and the faulting thread goes on reading them: zeros are no number and
// no white space, so that its scan soon stops and its caller, seeing the
// loss, reads the file again. A view goes whole, so every page of it reads
// as zeros then, the pages still there too. No thread jumps out of its
// frames. Between the unmapping and the zeros the range is free: a thread
// that faults there meanwhile waits for the zeros. Windows 10's
// placeholders would keep the range reserved meanwhile, but wine (where
// this is tested) has none: the view lies far from where the system puts
// anything else (far_from_others), so that no allocation of another
// thread takes the range in that moment. Where one did all the same, the
// fault ends the process as it would have.
LONG CALLBACK on_lost_page(EXCEPTION_POINTERS *e) {
    const EXCEPTION_RECORD &r = *e->ExceptionRecord;
    const bool fault =
        r.ExceptionCode == EXCEPTION_IN_PAGE_ERROR || r.ExceptionCode == EXCEPTION_ACCESS_VIOLATION;
    // Reads only: a write to a view is no lost page, and would fault again.
    if (!fault || r.NumberParameters < 2 || r.ExceptionInformation[0] != 0)
        return EXCEPTION_CONTINUE_SEARCH;
    const auto at = static_cast<std::uintptr_t>(r.ExceptionInformation[1]);
    for (form::Mapped &v : form::maps) {
        const std::uintptr_t begin = v.begin.load();
        const std::uintptr_t end = v.end.load();
        if (at < begin || at >= end)
            continue;
        if (int was = form::intact; v.state.compare_exchange_strong(was, form::replacing)) {
            void *base = reinterpret_cast<void *>(begin);
            const bool zeros =
                UnmapViewOfFile(base) &&
                VirtualAlloc(base, end - begin, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY) == base;
            v.state = zeros ? form::zeroed : form::unrecovered;
        }
        while (v.state.load() == form::replacing)
            Sleep(0);
        return v.state.load() == form::zeroed ? EXCEPTION_CONTINUE_EXECUTION
                                              : EXCEPTION_CONTINUE_SEARCH;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// An address for `size` bytes in the middle of the largest free range of
// the address space, or null where that range is not four times as large:
// the system allocates upwards from low addresses, and downwards from high
// ones where asked, so that neither comes near it.
void *far_from_others(std::size_t size, DWORD granularity) {
    SYSTEM_INFO system = {};
    GetSystemInfo(&system);
    auto at = reinterpret_cast<std::uintptr_t>(system.lpMinimumApplicationAddress);
    const auto top = reinterpret_cast<std::uintptr_t>(system.lpMaximumApplicationAddress);
    std::uintptr_t best = 0;
    std::uintptr_t best_size = 0;
    MEMORY_BASIC_INFORMATION m = {};
    while (at < top && VirtualQuery(reinterpret_cast<void *>(at), &m, sizeof m) == sizeof m &&
           m.RegionSize > 0) {
        if (m.State == MEM_FREE && m.RegionSize > best_size) {
            best = reinterpret_cast<std::uintptr_t>(m.BaseAddress);
            best_size = m.RegionSize;
        }
        at = reinterpret_cast<std::uintptr_t>(m.BaseAddress) + m.RegionSize;
    }
    if (best_size / 4 < size)
        return nullptr;
    const std::uintptr_t middle = best + best_size / 2 - size / 2;
    return reinterpret_cast<void *>(middle - middle % granularity);
}

} // namespace

Map::Map(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd) {
    static std::once_flag once;
    std::call_once(once,
                   [] { catching = AddVectoredExceptionHandler(1, on_lost_page) != nullptr; });
    std::size_t most = size > SIZE_MAX / 2 ? 0 : static_cast<std::size_t>(size);
    if (seam::check(seam::Call::map, fd, most) != 0)
        return;
    size = std::min<std::uint64_t>(size, most);
    end_ = offset + size;
    const HANDLE file = handle_of(fd);
    if (!catching || size == 0 || file == INVALID_HANDLE_VALUE)
        return;
    if ((slot_ = form::take_map_slot()) < 0)
        return;
    SYSTEM_INFO system = {};
    GetSystemInfo(&system);
    // A view begins at a multiple of the allocation granularity (64 KiB).
    const std::uint64_t skip = offset % system.dwAllocationGranularity;
    const std::uint64_t from = offset - skip;
    length_ = static_cast<std::size_t>(skip + size);
    void *at = far_from_others(length_, system.dwAllocationGranularity);
    // The section as large as the file now is: one cut since fstat is too
    // short for the view, which is then not made.
    const HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    void *p = section == nullptr || at == nullptr
                  ? nullptr
                  : MapViewOfFileEx(section, FILE_MAP_READ, static_cast<DWORD>(from >> 32),
                                    static_cast<DWORD>(from), length_, at);
    if (section != nullptr)
        CloseHandle(section); // the view holds it
    adopt(p, skip, size);
}

Map::~Map() {
    if (!end_ahead())
        return;
    // A view put back as zeros is memory of the process's own now.
    form::free_map_slot(slot_, [&](int state) {
        if (state == form::zeroed)
            (void)VirtualFree(base_, 0, MEM_RELEASE);
        else
            (void)UnmapViewOfFile(base_);
    });
}

bool Map::lost() const {
    if (!base_)
        return false;
    LARGE_INTEGER now = {};
    return form::maps[slot_].state != form::intact ||
           (GetFileSizeEx(handle_of(fd_), &now) && static_cast<std::uint64_t>(now.QuadPart) < end_);
}

// A read of a byte of every page ahead of the reader, 2 MiB at a time,
// from where it has got to: the faults are then this thread's, on another
// CPU. A page lost meanwhile faults here as it would in the reader.
void Map::fault_ahead() {
    constexpr std::size_t step = std::size_t{2} << 20;
    SYSTEM_INFO system = {};
    GetSystemInfo(&system);
    const std::size_t page = system.dwPageSize;
    const volatile char *bytes = static_cast<const char *>(base_);
    std::size_t at = 0; // from the start of the view
    while (!stop_ && at < length_) {
        at = std::max<std::size_t>(at, reader_.load() / page * page);
        const std::size_t end = std::min(length_, at + step);
        for (; at < end; at += page)
            (void)bytes[at];
    }
}

std::size_t Map::ready(std::uint64_t from, std::size_t size) {
    if (!base_ || from >= bytes_.size())
        return size;
    reader_ = from + static_cast<std::uint64_t>(bytes_.data() - static_cast<const char *>(base_));
    if (from == 0 || ahead_.joinable())
        return size;
    try {
        ahead_ = std::thread([this] { fault_ahead(); });
    } catch (const std::system_error &) {
    }
    return size;
}

namespace {

// The report of the watch in force, read by the handler in a thread the
// system starts, and held by a running handler until the process ends, so
// that ~Watch waits for one that has begun instead of destroying what it
// reports; and whether an event has come.
std::mutex handling;
const std::function<bool()> *watching = nullptr;
std::atomic<bool> coming{false};

// Runs in a thread the system starts for the event. The system's own
// ending (STATUS_CONTROL_C_EXIT, which wine reports as 0) is not what a
// shell shows for a program ended by SIGINT: end with 130. At once, as a
// signal would: the C runtime's exit waits for the locks of a read that
// may never end.
BOOL WINAPI on_console(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    coming = true;
    const std::lock_guard<std::mutex> hold(handling);
    if (watching != nullptr && !(*watching)())
        return TRUE; // the run has ended otherwise
    TerminateProcess(GetCurrentProcess(), 128 + SIGINT);
    return TRUE;
}

} // namespace

Watch::Watch(std::function<bool()> reporter) : report_(std::move(reporter)) {
    if (report_) {
        const std::lock_guard<std::mutex> hold(handling);
        watching = &report_;
    }
    (void)SetConsoleCtrlHandler(on_console, TRUE);
}

// A handler already running holds `handling` until it ends the process:
// the run then ends with 130, as a Ctrl-C a moment sooner would have.
Watch::~Watch() {
    (void)SetConsoleCtrlHandler(on_console, FALSE);
    const std::lock_guard<std::mutex> hold(handling);
    watching = nullptr;
}

void Watch::settle() const {
    if (coming)
        await_end();
}

void await_end() {
    for (;;)
        Sleep(INFINITE);
}

// What the progress meter asks of a terminal.

int columns(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (!GetConsoleScreenBufferInfo(handle_of(fd), &info))
        return -errno_of(GetLastError());
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// Only a console told to take them (ENABLE_VIRTUAL_TERMINAL_PROCESSING).
bool escapes(int fd) {
    DWORD mode = 0;
    return GetConsoleMode(handle_of(fd), &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

namespace {

// A write made in a thread of its own, with its own copy of the bytes.
struct Pending {
    int fd;
    std::string text;
    std::ptrdiff_t result = -EIO;
};

DWORD WINAPI write_pending(void *pending) {
    auto *w = static_cast<Pending *>(pending);
    w->result = write(w->fd, w->text.data(), w->text.size());
    return 0;
}

} // namespace

// The C runtime cannot bound a write: it is made in a thread of its own,
// which is left to the end of the process where it outlasts the deadline,
// its bytes with it (the caller ends the process next).
std::ptrdiff_t write_within(int fd, const char *from, std::size_t size, int milliseconds) {
    auto *w = new Pending{fd, std::string(from, size)};
    const HANDLE thread = CreateThread(nullptr, 0, write_pending, w, 0, nullptr);
    if (thread == nullptr) {
        delete w;
        return write(fd, from, size);
    }
    const bool done =
        WaitForSingleObject(thread, static_cast<DWORD>(milliseconds)) == WAIT_OBJECT_0;
    CloseHandle(thread);
    if (!done)
        return 0;
    const std::ptrdiff_t result = w->result;
    delete w;
    return result;
}

} // namespace sepcheck::os
