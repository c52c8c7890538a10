// Everything sepcheck asks of the operating system, in one place, so that
// the rest of the program names no system header. There are two forms,
// chosen by the build: os_posix.cpp for Linux, macOS and the BSDs, and
// os_windows.cpp for Windows, with os_both.cpp for what they share.
// Descriptors are the C runtime's on Windows too. Failures come back as
// errno values, which output::failure words.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

namespace sepcheck::os {

constexpr int standard_input = 0;
constexpr int standard_output = 1;
constexpr int standard_error = 2;

// The CPUs this process may run on, at least one.
unsigned cpus();

// Standard input, output and error carry bytes as they are, where the
// system would otherwise turn line ends and stop at a Ctrl-Z byte.
void binary_streams();

// Opens `path` for reading, not inherited by children: a descriptor, or -1
// with errno set.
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

// Where reading `fd` has got to, or -1 where it has no place (a pipe).
std::int64_t place(int fd);

// Moves the place of `fd` by `by` bytes, back where negative: 0, or errno.
int move(int fd, std::int64_t by);

// Asks for a pipe that holds `size` bytes; where the system has no such
// request or refuses it, the pipe stays as it was.
void widen_pipe(int fd, std::size_t size);

// Reads up to `size` bytes at the place of `fd`: how many, 0 at the end of
// input, or -errno. An interrupted read is tried again, and a descriptor a
// parent left non-blocking is waited on until input comes.
std::ptrdiff_t read(int fd, char *into, std::size_t size);

// After a read said `fd` would block: waits until it has input. False
// where the wait failed, or the system cannot wait on it.
bool wait_readable(int fd);

// Writes up to `size` bytes: how many, or -errno. An interrupted write is
// tried again.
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
// end the program (SIGBUS); here such a page reads as zeros instead, and the
// map says it was lost, so that the caller can read the file again as it
// now is. Where the system cannot map the file, or cannot catch the loss of
// a page (Windows), `bytes()` is empty and the file is read as before.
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
    // Asks that the `size` bytes at `from` of the map be in memory before
    // they are read, so that the reader does not stop at each page.
    void ready(std::uint64_t from, std::size_t size) const;

  private:
    std::string_view bytes_;
    void *base_ = nullptr; // of the pages mapped
    std::size_t length_ = 0;
    int fd_ = -1;
    std::uint64_t end_ = 0; // the offset of the file that ends the map
    int slot_ = -1;         // where the fault handler finds it
};

// While it lives, an interruption (SIGINT, SIGTERM; Ctrl-C and Ctrl-Break
// at a Windows console) runs `reporter` in a thread of its own and then ends
// the program as the signal would have, with status 130 for Ctrl-C on
// Windows. `reporter` may take locks it never gives back. Without a report,
// the signals act as the system has them act, except that Windows ends a
// console program on Ctrl-C with 130 too. It must be made before any other
// thread starts: on POSIX systems the signals are blocked in every thread
// and waited for by one.
class Watch {
  public:
    explicit Watch(std::function<void()> reporter);
    ~Watch();
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;

    void report() const {
        if (report_)
            report_();
    }

  private:
    std::function<void()> report_;
#if !defined(_WIN32)
    int wake_ = 0; // a watched signal, sent to the waiting thread to end it
    std::atomic<bool> stopping_{false};
    std::thread waiter_;
#endif
};

// A watched signal has come and its report is on its way.
bool interruption_coming();

// Waits for the end an interruption brings.
[[noreturn]] void await_end();

} // namespace sepcheck::os
