// Everything sepcheck asks of the operating system, in one place, so that
// the rest of the program names no system header. There are two forms,
// chosen by the build: os_posix.cpp for Linux, macOS and the BSDs, and
// os_windows.cpp for Windows, with os_both.cpp for what they share.
// Descriptors are the C runtime's on Windows too.
//
// One convention for every call that can fail: it returns a number that is
// negative where the call failed, minus the errno of the failure (-EIO),
// which output::failure words once negated; otherwise what the call gives
// (a descriptor, a count of bytes, a place, or 0). None of them leaves its
// failure in errno.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sepcheck::os {

constexpr int standard_input = 0;
constexpr int standard_output = 1;
constexpr int standard_error = 2;

// The CPUs this process may run on, at least one.
unsigned cpus();

// Standard input, output and error carry bytes as they are, where the
// system would otherwise turn line ends and stop at a Ctrl-Z byte.
void binary_streams();

// Opens `path` for reading, not inherited by children: a descriptor, or
// -errno.
int open_input(const char *path);
void close(int fd);

// What fstat says of an input: `known` is false where it could not say.
struct Kind {
    bool known = false;
    bool regular = false;
    bool pipe = false;
    std::int64_t size = -1; // of a regular file
};
Kind kind(int fd);

bool terminal(int fd);

// Where reading `fd` has got to, or -errno (-ESPIPE where it has no place,
// as a pipe has none).
std::int64_t place(int fd);

// Moves the place of `fd` by `by` bytes, back where negative: 0, or -errno.
int move(int fd, std::int64_t by);

// Asks for a pipe that holds `size` bytes; where the system has no such
// request or refuses it, the pipe stays as it was.
void widen_pipe(int fd, std::size_t size);

// Reads up to `size` bytes at the place of `fd`: how many, 0 at the end of
// input, or -errno. An interrupted read is tried again, and a descriptor a
// parent left non-blocking is waited on until input comes.
std::ptrdiff_t read(int fd, char *into, std::size_t size);

// Writes up to `size` bytes: how many, or -errno. An interrupted write is
// tried again, and a descriptor a parent left non-blocking is waited on
// until it takes more.
std::ptrdiff_t write(int fd, const char *from, std::size_t size);

// A regular file read by its offsets, from several threads at once, that
// leaves the place of the descriptor where it was.
class Offsets {
  public:
    explicit Offsets(int fd);
    ~Offsets();
    Offsets(const Offsets &) = delete;
    Offsets &operator=(const Offsets &) = delete;

    // Reads up to `size` bytes at `offset`: how many, 0 at the end of the
    // file, or -errno.
    std::ptrdiff_t read(char *into, std::size_t size, std::uint64_t offset);

  private:
    // One attempt, as the system makes it.
    std::ptrdiff_t attempt(char *into, std::size_t size, std::uint64_t offset);

    const int fd_;
#if defined(_WIN32)
    void *handle_ = nullptr; // a handle with a file place of its own
    bool shared_ = false;    // none could be had: handle_ is the descriptor's
    std::mutex place_;       // held around a read on the descriptor's handle
#endif
};

// A regular file's bytes mapped into memory, for the scan to read where
// they lie in the page cache instead of copying them out. A file cut while
// it is mapped takes the pages past its new end away, and reading one would
// end the program (SIGBUS; on Windows an exception, which a lost connection
// or a removed disk raises too); here such a page reads as zeros instead
// (on Windows, every page of the map does), and the map says it was lost,
// so that the caller can read the file again as it now is. Where the system
// cannot map the file, or cannot catch the loss of a page, `bytes()` is
// empty and the file is read as before.
class Map {
  public:
    // Maps `size` bytes of `fd` from `offset`.
    Map(int fd, std::uint64_t offset, std::uint64_t size);
    ~Map();
    Map(const Map &) = delete;
    Map &operator=(const Map &) = delete;

    std::string_view bytes() const { return bytes_; }
    // Whether a page of the map was lost, or the file now ends before the
    // map does: what the map gave may not be what the file holds.
    bool lost() const;
    // The one reader of the map in order has got to `from` and is about to
    // read the `size` bytes there: how many of them to read in place. It
    // reads the others, from `from` on, as it reads what lies past the map,
    // and asks again before its next read. On Linux, in a process that may
    // run on one CPU only, each 2 MiB span is read in place where the
    // system maps it whole (mapped_whole) and read otherwise, where mapping
    // its pages costs more than copying them out. Otherwise every byte is
    // read in place, and the pages past `from` are to be in place before
    // the reader reaches them, so that it does not stop at every few to
    // fault them in: where the system can map many pages in one call
    // (MADV_POPULATE_READ), a thread of the map's own does so ahead of the
    // reader, from its second call on (a case may end in the first), and
    // on Windows one that reads a byte of each page; elsewhere the system
    // is told the pages will be wanted.
    std::size_t ready(std::uint64_t from, std::size_t size);
    // The pages that lie wholly in [from, from + size) of the bytes leave
    // the process's map, not the page cache: the next read of one maps it
    // again, as it now is in the file. Threads that drop their shares at
    // once take the map down in parallel, where unmapping it at the end
    // does it in one thread (Linux; elsewhere it does nothing).
    void drop(std::uint64_t from, std::uint64_t size);
    // Whether the byte at `from` lies where the system maps a whole page
    // table's span of the file (2 MiB of 4 KiB pages) with one entry, as
    // Linux does where the page cache holds that span in one piece: then
    // reading those bytes in place costs next to nothing to map, where
    // pages held apart cost more to map and unmap than to copy out. Maps
    // the span's first page to see (on Linux, by the present bit of its
    // last page in /proc/self/pagemap); false where it cannot tell, or on
    // other systems. Any thread may ask.
    bool mapped_whole(std::uint64_t from) const;

  private:
    void fault_ahead();
    // For ready() on Linux: how many of the `size` bytes at `from` to read
    // in place, the span there judged when the reader reaches it.
    std::size_t by_spans(std::uint64_t from, std::size_t size);
    // What both forms do with the pages the system mapped, or with none
    // (null): the fault handler's slot filled in, or given back.
    void adopt(void *pages, std::uint64_t skip, std::uint64_t size);
    // Ends the thread ahead; whether there are pages to unmap.
    bool end_ahead();

    std::string_view bytes_;
    void *base_ = nullptr; // of the pages mapped
    std::size_t length_ = 0;
    int fd_ = -1;
    std::uint64_t end_ = 0;                // the offset of the file that ends the map
    int slot_ = -1;                        // where the fault handler finds it
    std::atomic<std::uint64_t> reader_{0}; // where the reader has got to
    std::atomic<bool> stop_{false};
    std::thread ahead_; // faults the pages in ahead of the reader
    // What by_spans has judged, in offsets of the bytes.
    struct Spans {
        std::uint64_t end = 0;  // of the span judged last
        bool in_place = false;  // its verdict
        int misses = 0;         // spans judged in a row that are not whole
        std::uint64_t gap = 0;  // read unjudged after such spans, doubling
        std::uint64_t next = 0; // where a span is judged again
        int alone = -1;         // the process runs on one CPU; unknown below 0
    } spans_;
};

#if defined(_WIN32)
inline void Map::drop(std::uint64_t, std::uint64_t) {}
inline bool Map::mapped_whole(std::uint64_t) const {
    return false;
}
#endif

// While it lives, an interruption (SIGINT, SIGTERM; Ctrl-C and Ctrl-Break
// at a Windows console) runs `reporter` in a thread of its own and then,
// where it returns true, ends the program as the signal would have, with
// status 130 for Ctrl-C on Windows; where it returns false, the run has
// ended otherwise meanwhile and goes on to its own end. `reporter` may
// take locks it never gives back, and must return: it bounds its own
// waits. Without a report, the signals act as the system has them act,
// except that Windows ends a console program on Ctrl-C with 130 too. It
// must be made before any other thread starts: on POSIX systems the
// signals are blocked in every thread and waited for by one.
class Watch {
  public:
    explicit Watch(std::function<bool()> reporter);
    ~Watch();
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;

    // For a thread about to end the run another way (with a failure):
    // where a watched signal has come, taken or on its way to the reporter,
    // waits for the end it brings instead; otherwise returns at once. So a
    // ^C that also ends a pipe's writer ends the run by the signal.
    void settle() const;

    // The run ends with a failure it has reported: a signal that comes from
    // here to the end is left pending, blocked, instead of ending the run
    // after the failure was told.
    void failed() { failed_ = true; }

  private:
    std::function<bool()> report_;
    std::atomic<bool> failed_{false};
#if !defined(_WIN32)
    int wake_ = 0;        // a watched signal, sent to the waiting thread to end it
    int blocked_[2] = {}; // the signals it blocked, to unblock at its end
    std::atomic<bool> stopping_{false};
    std::atomic<bool> woken_{false}; // the wake is sent
    std::thread waiter_;
#endif
};

// Waits for the end an interruption brings.
[[noreturn]] void await_end();

// What the progress meter asks of a terminal.

// The columns of the terminal `fd` is, or -errno (-ENOTTY where it is no
// terminal); 0 where the terminal does not say.
int columns(int fd);

// The terminal `fd` is takes ANSI escapes (to move up a row, to clear to
// the end of one).
bool escapes(int fd);

// What stat says of the file at `path`, as kind() says it of a descriptor.
Kind kind_at(const char *path);

// Writes up to `size` bytes, giving up once `milliseconds` have passed
// without the output taking them: how many went, or -errno. For a report
// that must not hold up the end of the run.
std::ptrdiff_t write_within(int fd, const char *from, std::size_t size, int milliseconds);

// A seam for tests, in the program itself: while a Faults lives, the calls
// it names fail, come short or are interrupted, in this process, on every
// system, as a failing disk, a full pipe or a signal would make them. The
// layer itself meets the fault where it meets the system's answer, so that
// what it does with one (try again after an interruption, wait where a
// call would block, hand the failure on) is what the test drives. Unused,
// it costs one well-predicted branch per call to the system.
//
// A new kind of call (a mapping, a file's size) joins by a name in Call,
// before `wait`, and a call of seam::check (os_form.hpp) just before the
// layer asks the system; for a call that gives a size rather than moving
// bytes, `most` caps the size it gives.
namespace seam {

enum class Call : std::uint8_t {
    read,     // os::read's read(2)
    read_at,  // Offsets::read's pread(2) or ReadFile
    move,     // os::move's lseek(2)
    write,    // os::write's write(2)
    affinity, // cpus()'s sched_getaffinity(2) or GetProcessAffinityMask
    map,      // os::Map's mmap(2): where broken, the file is read; where
              // short, at most `most` bytes are mapped and the rest read
    wait,     // the wait of a read or write that would block: poll(2); last
};
constexpr std::size_t calls = static_cast<std::size_t>(Call::wait) + 1;

// Breaks the `nth` call of its kind (counted from 1 since the Faults was
// made) on `fd` (any where -1), and the `times - 1` after it (every one
// after it where `times` is 0): it fails with `error` without being made
// (EINTR: it was interrupted; EAGAIN: it would block), or, where `error`
// is 0, moves at most `most` bytes. Where `signal` is not 0, that signal
// is first sent to the process, as one that interrupts a call comes (on
// POSIX systems; Windows has console events instead, and sends nothing).
struct Fault {
    Call call = Call::read;
    std::uint64_t nth = 1;
    std::uint64_t times = 1;
    int error = 0;
    std::size_t most = SIZE_MAX;
    int fd = -1;
    int signal = 0;
};

// Where set, os::Map::ready judges the spans of `span` bytes (from the
// start of the map's bytes) by `whole(offset)`, offset being where one
// begins, instead of by how the system maps them: so that a test chooses
// which spans the reader reads in place. Null sets it back.
using Whole = bool (*)(std::uint64_t offset);
void judge_spans(std::uint64_t span, Whole whole);

// The faults in force while it lives; one at a time.
class Faults {
  public:
    explicit Faults(std::vector<Fault> faults);
    ~Faults();
    Faults(const Faults &) = delete;
    Faults &operator=(const Faults &) = delete;

    // How many calls of a kind were asked of the system, or broken, since
    // it was made.
    std::uint64_t made(Call call) const;
};

} // namespace seam

} // namespace sepcheck::os
