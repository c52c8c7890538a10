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

  private:
    std::function<bool()> report_;
#if !defined(_WIN32)
    int wake_ = 0; // a watched signal, sent to the waiting thread to end it
    std::atomic<bool> stopping_{false};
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

} // namespace sepcheck::os
