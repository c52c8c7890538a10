// The OS layer's calls through its test seam, on real descriptors: a fault
// made on the n-th call of a kind comes back as the layer's callers see it,
// an interruption or a call that would block is tried again, a short call
// moves what it moved and no more.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "cases.hpp"
#include "input.hpp"
#include "message.hpp"
#include "os.hpp"
#include "output.hpp"
#include "parallel.hpp"
#include "program.hpp"
#include "progress.hpp"

namespace sepcheck::test {
namespace {

using os::seam::Call;
using os::seam::Fault;
using os::seam::Faults;

// A file of its own in the temporary folder, gone with it.
struct Scratch {
    std::filesystem::path path;
    explicit Scratch(const std::string &bytes) {
        path = std::filesystem::temp_directory_path() /
               ("sepcheck-os-test-" + std::to_string(std::random_device{}()));
        std::ofstream(path, std::ios::binary) << bytes;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    std::string bytes() const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Open for writing, from the start.
    int writer() const {
#if defined(_WIN32)
        return _open(path.string().c_str(), _O_WRONLY | _O_BINARY | _O_TRUNC);
#else
        return open(path.c_str(), O_WRONLY | O_TRUNC);
#endif
    }
};

void close_output(int fd) {
#if defined(_WIN32)
    _close(fd);
#else
    close(fd);
#endif
}

const std::string text = "0123456789abcdef";

// One call of a kind, on fresh files: what it returned, and then where the
// input's place is (for a write, how many bytes the file holds).
struct Outcome {
    std::ptrdiff_t result;
    std::int64_t after;
    std::uint64_t made; // calls of the kind asked of the system or broken
    std::uint64_t waits;
};

Outcome make(Call call, const std::vector<Fault> &faults) {
    const Scratch in(text);
    const Scratch out("");
    const int fd = os::open_input(in.path.string().c_str());
    const int to = out.writer();
    EXPECT_GE(fd, 0);
    EXPECT_GE(to, 0);
    char buffer[64];
    Outcome o = {};
    {
        const Faults armed(faults);
        switch (call) {
        case Call::read:
            o.result = os::read(fd, buffer, text.size());
            break;
        case Call::read_at: {
            os::Offsets file(fd);
            o.result = file.read(buffer, text.size(), 4);
            break;
        }
        case Call::move:
            o.result = os::move(fd, 4);
            break;
        case Call::write:
            o.result = os::write(to, text.data(), text.size());
            break;
        case Call::map: {
            const os::Map map(fd, 0, text.size());
            o.result = static_cast<std::ptrdiff_t>(map.bytes().size());
            break;
        }
        case Call::affinity:
        case Call::wait:
            ADD_FAILURE() << "not a call on a descriptor";
            break;
        }
        o.made = armed.made(call);
        o.waits = armed.made(Call::wait);
    }
    o.after = os::place(fd);
    os::close(fd);
    close_output(to);
    if (call == Call::write)
        o.after = static_cast<std::int64_t>(out.bytes().size());
    return o;
}

Fault fail(Call call, int error, std::uint64_t nth = 1, std::uint64_t times = 1) {
    Fault f;
    f.call = call;
    f.error = error;
    f.nth = nth;
    f.times = times;
    return f;
}

Fault shorten(Call call, std::size_t most) {
    Fault f;
    f.call = call;
    f.most = most;
    return f;
}

TEST(Seam, EachCallFailsComesShortOrIsTriedAgain) {
    constexpr std::int64_t all = 16;
    constexpr std::ptrdiff_t after_four = 12;
    struct Row {
        const char *what;
        Call call;
        std::vector<Fault> faults;
        Outcome expected;
    };
    Fault elsewhere = fail(Call::read, EIO);
    elsewhere.fd = 99;
    const std::vector<Row> rows = {
        {"read", Call::read, {}, {all, all, 1, 0}},
        {"read fails", Call::read, {fail(Call::read, EIO)}, {-EIO, 0, 1, 0}},
        {"read fails later", Call::read, {fail(Call::read, EIO, 2)}, {all, all, 1, 0}},
        {"read on another descriptor", Call::read, {elsewhere}, {all, all, 1, 0}},
        {"read interrupted", Call::read, {fail(Call::read, EINTR)}, {all, all, 2, 0}},
        {"read interrupted thrice", Call::read, {fail(Call::read, EINTR, 1, 3)}, {all, all, 4, 0}},
        {"read short", Call::read, {shorten(Call::read, 5)}, {5, 5, 1, 0}},
        {"read takes nothing", Call::read, {shorten(Call::read, 0)}, {0, 0, 1, 0}},
        {"read would block", Call::read, {fail(Call::read, EAGAIN)}, {all, all, 2, 1}},
        {"read would block, wait interrupted",
         Call::read,
         {fail(Call::read, EAGAIN), fail(Call::wait, EINTR)},
         {all, all, 2, 2}},
        {"read would block, wait fails",
         Call::read,
         {fail(Call::read, EAGAIN), fail(Call::wait, ENOMEM)},
         {-EAGAIN, 0, 1, 1}},
        {"write would block, wait fails",
         Call::write,
         {fail(Call::write, EAGAIN), fail(Call::wait, EBADF)},
         {-EAGAIN, 0, 1, 1}},
        {"read at", Call::read_at, {}, {after_four, 0, 1, 0}},
        {"read at fails", Call::read_at, {fail(Call::read_at, ENXIO)}, {-ENXIO, 0, 1, 0}},
        {"read at interrupted", Call::read_at, {fail(Call::read_at, EINTR)}, {after_four, 0, 2, 0}},
        {"read at short", Call::read_at, {shorten(Call::read_at, 3)}, {3, 0, 1, 0}},
        {"move", Call::move, {}, {0, 4, 1, 0}},
        {"move fails", Call::move, {fail(Call::move, ESPIPE)}, {-ESPIPE, 0, 1, 0}},
        {"move interrupted", Call::move, {fail(Call::move, EINTR)}, {0, 4, 2, 0}},
        {"write", Call::write, {}, {all, all, 1, 0}},
        {"write fails", Call::write, {fail(Call::write, ENOSPC)}, {-ENOSPC, 0, 1, 0}},
        {"write interrupted", Call::write, {fail(Call::write, EINTR)}, {all, all, 2, 0}},
        {"write short", Call::write, {shorten(Call::write, 5)}, {5, 5, 1, 0}},
        {"write would block", Call::write, {fail(Call::write, EAGAIN)}, {all, all, 2, 1}},
    };
    for (const Row &row : rows) {
        const Outcome o = make(row.call, row.faults);
        EXPECT_EQ(o.result, row.expected.result) << row.what;
        EXPECT_EQ(o.after, row.expected.after) << row.what;
        EXPECT_EQ(o.made, row.expected.made) << row.what;
        EXPECT_EQ(o.waits, row.expected.waits) << row.what;
    }
}

// The CPUs this process may run on. A host with more CPUs than a
// cpu_set_t holds refuses a short mask (EINVAL) until one is long enough;
// where the system cannot say at all, every CPU there is counts.
TEST(Seam, CpusOfAHostLargerThanAMask) {
    const unsigned real = os::cpus();
#if defined(__linux__)
    {
        const Faults larger({fail(Call::affinity, EINVAL, 1, 2)});
        EXPECT_EQ(os::cpus(), real);
        EXPECT_EQ(larger.made(Call::affinity), 3u);
    }
#endif
    const Faults refused({fail(Call::affinity, EINVAL, 1, 0)});
    EXPECT_EQ(os::cpus(), std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_GE(real, 1u);
}

// Sizes, places and offsets past 4 GiB, which a 32-bit off_t would cut or
// refuse (EOVERFLOW), in a sparse file whose last bytes are known.
TEST(Layer, OffsetsPastFourGibibytes) {
    constexpr std::int64_t size = std::int64_t{5} << 30;
    const Scratch file("");
    std::filesystem::resize_file(file.path, static_cast<std::uintmax_t>(size - 4));
    std::ofstream(file.path, std::ios::binary | std::ios::app) << "tail";
    const int fd = os::open_input(file.path.string().c_str());
    ASSERT_GE(fd, 0) << -fd;
    EXPECT_EQ(os::kind(fd).size, size);
    EXPECT_EQ(os::move(fd, size - 6), 0);
    EXPECT_EQ(os::place(fd), size - 6);
    char bytes[8];
    EXPECT_EQ(os::read(fd, bytes, sizeof bytes), 6);
    EXPECT_EQ(std::string(bytes, 6), std::string("\0\0tail", 6));
    os::Offsets offsets(fd);
    EXPECT_EQ(offsets.read(bytes, sizeof bytes, static_cast<std::uint64_t>(size - 3)), 3);
    EXPECT_EQ(std::string(bytes, 3), "ail");
    os::close(fd);
}

#if !defined(_WIN32)
// A watched signal that comes as the watch ends, or after it, still ends
// the run by that signal: the waiting thread takes it for the wake, or the
// signals are unblocked again. Each in a child of its own, many times, for
// the signal that races the wake.
TEST(Watch, SignalAsItEndsOrAfterEndsTheRun) {
    struct Row {
        const char *what;
        int sig;
        bool during; // sent before the watch ends, else after
        int tries;
    };
    const std::vector<Row> rows = {
        {"SIGTERM after", SIGTERM, false, 1},
        {"SIGINT after", SIGINT, false, 1},
        {"SIGTERM as it ends", SIGTERM, true, 200},
        {"SIGINT as it ends", SIGINT, true, 200},
    };
    for (const Row &row : rows)
        for (int i = 0; i < row.tries; ++i) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // As a shell gives it, though this test may run in the
                // background, where SIGINT comes ignored.
                std::signal(row.sig, SIG_DFL);
                {
                    const os::Watch watch([] { return true; });
                    if (row.during)
                        kill(getpid(), row.sig);
                }
                if (!row.during)
                    kill(getpid(), row.sig);
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.sig)
                << row.what << ", try " << i << ": status " << status;
        }
}
#endif

// The program run in this process over its standard descriptors, which
// stand for the run on files: the input (a regular file) as standard
// input, standard output and error caught in files of their own.
struct Ran {
    int status;
    std::string out;
    std::string err;
};

int duplicate(int fd) {
#if defined(_WIN32)
    return _dup(fd);
#else
    return dup(fd);
#endif
}

void put(int from, int to) {
#if defined(_WIN32)
    _dup2(from, to);
#else
    dup2(from, to);
#endif
    close_output(from);
}

Ran run_program(std::vector<std::string> args, const std::string &input,
                const std::vector<Fault> &faults) {
    const Scratch in(input);
    const Scratch out("");
    const Scratch err("");
    std::vector<char *> argv = {const_cast<char *>("sepcheck")};
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved[3] = {duplicate(0), duplicate(1), duplicate(2)};
    put(os::open_input(in.path.string().c_str()), 0);
    put(out.writer(), 1);
    put(err.writer(), 2);
    optind = 0; // getopt_long begins again
    Ran r = {};
    {
        const Faults armed(faults);
        r.status = program(static_cast<int>(argv.size() - 1), argv.data());
    }
    for (int fd = 0; fd < 3; ++fd)
        put(saved[fd], fd);
    r.out = out.bytes();
    r.err = err.bytes();
    return r;
}

Fault on(int fd, Fault f) {
    f.fd = fd;
    return f;
}

// Every message of an input or output failure the program can print,
// reached through the seam, and how the run ends.
TEST(Messages, EveryInputAndOutputFailure) {
    const std::string many = std::to_string(9'000'000);
    const Scratch big(many + " 1\n" + [] {
        std::string ones;
        for (int i = 0; i < 9'000'000; ++i)
            ones += "1 ";
        return ones;
    }() + "5\n");
    const Scratch small("1 1 1 2\n");
    const std::string file = big.path.string();
    const std::string eio = std::strerror(EIO);
    struct Row {
        const char *what;
        std::vector<std::string> args;
        std::string input;
        std::vector<Fault> faults;
        Ran expected;
    };
    const std::vector<Row> rows = {
        {"no such file",
         {"sepcheck-no-such-file"},
         "",
         {},
         {1, "", "sepcheck: sepcheck-no-such-file: " + std::string(std::strerror(ENOENT)) + "\n"}},
        {"standard input unreadable",
         {},
         "1 1 1 2",
         {on(0, fail(Call::read, EIO))},
         {1, "", "sepcheck: stdin:1:1: cannot read the count of group A: " + eio + "\n"}},
        {"standard input unreadable after a case",
         {"-a"},
         "1 1 1 2 1 1",
         {on(0, fail(Call::read, EIO, 2))},
         {1, "YES\n",
          "sepcheck: stdin:1:12: case 2: cannot read the count of group B: " + eio + "\n"}},
        {"a file unreadable",
         {small.path.string()},
         "",
         {fail(Call::read, EIO)},
         {1, "",
          "sepcheck: " + quote(small.path.string()) +
              ":1:1: cannot read the count of group A: " + eio + "\n"}},
        {"a file unreadable by the threads",
         {"-j", "4", "--no-mmap", file},
         "",
         {fail(Call::read_at, EIO, 1, 0)},
         {1, "",
          "sepcheck: " + quote(file) + ":1:10: cannot read number 1 of " + many +
              " in group A: " + eio + "\n"}},
        {"standard input not given back",
         {},
         "1 1 1 2 and more",
         {on(0, fail(Call::move, EIO))},
         {1, "", "sepcheck: cannot seek standard input: " + eio + "\n"}},
        {"standard output unwritable",
         {},
         "1 1 1 2",
         {on(1, fail(Call::write, ENOSPC))},
         {1, "",
          "sepcheck: cannot write standard output: " + std::string(std::strerror(ENOSPC)) + "\n"}},
        {"standard output takes nothing",
         {},
         "1 1 1 2",
         {on(1, shorten(Call::write, 0))},
         {1, "", "sepcheck: cannot write standard output: " + eio + "\n"}},
        {"help unwritable",
         {"--help"},
         "",
         {on(1, fail(Call::write, EPIPE))},
         {1, "",
          "sepcheck: cannot write standard output: " + std::string(std::strerror(EPIPE)) + "\n"}},
        // What the layer takes in its stride, and what has nowhere to go.
        {"interrupted and blocked calls",
         {"-v"},
         "1 1 1 2",
         {on(0, fail(Call::read, EINTR, 1, 3)), on(0, fail(Call::read, EAGAIN, 4)),
          on(1, fail(Call::write, EAGAIN)), on(1, shorten(Call::write, 1)),
          on(0, fail(Call::move, EINTR))},
         {0, "YES\n",
          "sepcheck: group A: 1 number, smallest 1, largest 1\n"
          "sepcheck: group B: 1 number, smallest 2, largest 2\n"
          "sepcheck: YES: group A lies below group B: the largest of group A (1) is "
          "less than the smallest of group B (2)\n"}},
        {"standard error unwritable",
         {"-v"},
         "1 1 1 2",
         {on(2, fail(Call::write, EIO, 1, 0))},
         {0, "YES\n", ""}},
    };
    for (const Row &row : rows) {
        const Ran r = run_program(row.args, row.input, row.faults);
        EXPECT_EQ(r.status, row.expected.status) << row.what;
        EXPECT_EQ(r.out, row.expected.out) << row.what;
        EXPECT_EQ(r.err, row.expected.err) << row.what;
    }
}

// Without a Faults, nothing is counted or broken.
TEST(Seam, OffWhenNoneIsSet) {
    { const Faults none({fail(Call::read, EIO)}); }
    EXPECT_EQ(make(Call::read, {}).result, 16);
    const Scratch in(text);
    const int fd = os::open_input(in.path.string().c_str());
    char buffer[64];
    EXPECT_EQ(os::read(fd, buffer, sizeof buffer), 16);
    os::close(fd);
}

// write_all goes on after a short write, and takes a device that takes
// nothing for a failure, the same on every system.
TEST(Seam, WriteAllThroughShortWrites) {
    Fault three = shorten(Call::write, 3);
    three.times = 0;
    struct Row {
        const char *what;
        std::vector<Fault> faults;
        bool ok;
        std::string written;
        int error;
    };
    const std::vector<Row> rows = {
        {"three bytes a write", {three}, true, text, 0},
        {"nothing taken", {shorten(Call::write, 0)}, false, "", EIO},
        {"fails on the third", {three, fail(Call::write, EPIPE, 3)}, false, "012345", EPIPE},
    };
    for (const Row &row : rows) {
        const Scratch out("");
        const int to = out.writer();
        bool ok;
        int error;
        {
            const Faults armed(row.faults);
            ok = output::write_all(to, text);
            error = errno;
        }
        close_output(to);
        EXPECT_EQ(ok, row.ok) << row.what;
        EXPECT_EQ(out.bytes(), row.written) << row.what;
        if (!row.ok) {
            EXPECT_EQ(error, row.error) << row.what;
        }
    }
}

// Bytes that tell where in a file they lie.
std::string patterned(std::size_t size) {
    std::string bytes(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + i % 23);
    return bytes;
}

// The largest page size a system here uses: the cut below lies inside one,
// and the lost pages beyond it.
constexpr std::size_t big_page = 65536;

// A file of its own, open for reading.
struct Opened {
    const Scratch file;
    const int fd;
    explicit Opened(const std::string &bytes)
        : file(bytes), fd(os::open_input(file.path.string().c_str())) {}
    ~Opened() {
        if (fd >= 0)
            os::close(fd);
    }
    // Whether this system maps a file at all.
    bool maps() const { return fd >= 0 && !os::Map(fd, 0, 1).bytes().empty(); }
};

// Cuts the file at `path` to `size` bytes while this process maps it:
// false where that cannot be done here. Windows refuses to cut a mapped
// file (ERROR_USER_MAPPED_FILE), so that a Windows program loses mapped
// pages only to a lost connection, a removed disk or a failing device; but
// under wine on Linux another program of the host may cut it, and the
// test asks the host's kernel itself: truncate(2), call 76 of x86-64 Linux.
bool cut_mapped(const std::filesystem::path &path, std::uint64_t size) {
#if !defined(_WIN32)
    std::filesystem::resize_file(path, size);
    return true;
#elif defined(__x86_64__)
    using Host = void (*)(const char **, const char **);
    using UnixName = char *(*)(const wchar_t *);
    const auto host = reinterpret_cast<Host>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_host_version")));
    const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    const char *system = nullptr;
    const char *release = nullptr;
    if (host == nullptr || unix_name == nullptr)
        return false;
    host(&system, &release);
    char *name = system != nullptr && std::string_view(system) == "Linux"
                     ? unix_name(path.wstring().c_str())
                     : nullptr;
    if (name == nullptr)
        return false;
    long result = 0;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(76L), "D"(name), "S"(static_cast<long>(size))
                 : "rcx", "r11", "memory");
    HeapFree(GetProcessHeap(), 0, name);
    return result == 0;
#else
    return false;
#endif
}

// A file cut while it is mapped: the pages past its new end read as zeros
// instead of ending the process, from any thread, the map says it was
// lost, and what the file still holds reads as it is, or on Windows, whose
// views go whole, as zeros too. So too where the threads have dropped the
// pages they read: a dropped page reads again as the file has it, and
// drops that meet inside a page or reach past the map's end leave the
// rest as it was.
TEST(Map, FileCutWhileMapped) {
    const std::string bytes = patterned(6 * big_page + 100);
    for (const bool dropped : {false, true})
        for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{5000}}) {
            const Opened in(bytes);
            if (!in.maps())
                GTEST_SKIP() << "this system reads files, never maps them";
            os::Map map(in.fd, offset, bytes.size() - offset);
            const std::string_view seen = map.bytes();
            EXPECT_EQ(seen, std::string_view(bytes).substr(offset));
            if (dropped) {
                const std::pair<std::uint64_t, std::uint64_t> drops[] = {
                    {0, big_page + 7}, {big_page + 7, 2 * big_page}, {3 * big_page + 7, UINT64_MAX},
                    {seen.size(), 10}, {seen.size() + big_page, 1},
                };
                for (const auto &[from, size] : drops)
                    map.drop(from, size);
                EXPECT_EQ(seen, std::string_view(bytes).substr(offset));
                map.drop(0, seen.size());
            }
            EXPECT_FALSE(map.lost());
            const std::size_t left = big_page + 10;
            if (!cut_mapped(in.file.path, offset + left))
                GTEST_SKIP() << "this system will not cut a mapped file";
            // Several threads meet lost pages at once.
            std::vector<std::string> read(4);
            std::vector<std::thread> readers;
            for (std::size_t t = 0; t < read.size(); ++t)
                readers.emplace_back(
                    [&, t] { read[t] = std::string(seen.substr((2 + t) * big_page)); });
            for (auto &reader : readers)
                reader.join();
            for (std::size_t t = 0; t < read.size(); ++t)
                EXPECT_EQ(read[t], std::string(read[t].size(), '\0'))
                    << "thread " << t << (dropped ? ", dropped" : "");
#if defined(_WIN32)
            EXPECT_EQ(seen.substr(0, left), std::string(left, '\0'));
#else
            EXPECT_EQ(seen.substr(0, left), std::string_view(bytes).substr(offset, left));
#endif
            EXPECT_TRUE(map.lost());
        }
}

// A file cut ahead of the one reader: the thread of the map's own that gets
// the pages in ahead of it meets the lost pages first, and the process
// lives on; on Windows the thread's fault puts zeros over the whole view.
TEST(Map, CutAheadOfTheReader) {
    const std::string bytes = patterned(64 * big_page);
    const Opened in(bytes);
    if (!in.maps())
        GTEST_SKIP() << "this system reads files, never maps them";
    os::Map map(in.fd, 0, bytes.size());
    if (!cut_mapped(in.file.path, big_page))
        GTEST_SKIP() << "this system will not cut a mapped file";
    map.ready(std::size_t{1} << 20, std::size_t{1} << 20);
#if defined(_WIN32)
    const volatile char *first = map.bytes().data();
    for (int i = 0; i < 10000 && *first != '\0'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(*first, '\0') << "the thread ahead never met the lost pages";
#endif
    EXPECT_TRUE(map.lost());
}

// A file the system will not map, or maps only in part, through the seam:
// the caller reads the rest.
TEST(Map, NotMappedOrInPart) {
    const std::string bytes = patterned(3 * big_page);
    const Opened in(bytes);
    if (!in.maps())
        GTEST_SKIP() << "this system reads files, never maps them";
    for (const Fault &f : {fail(Call::map, ENOMEM), shorten(Call::map, 100)}) {
        const Faults armed({f});
        const os::Map map(in.fd, 0, bytes.size());
        EXPECT_EQ(map.bytes(), std::string_view(bytes).substr(0, f.error ? 0 : 100));
        EXPECT_FALSE(map.lost());
    }
}

// The threads' reading of a real mapped file, each piece in place or copied
// as the file says: here by turns, every `every` bytes, whatever the page
// cache holds.
class ByTurns final : public parallel::Forwarded {
  public:
    ByTurns(parallel::File &file, std::uint64_t every) : Forwarded(file), every_(every) {}
    bool in_place(std::uint64_t offset) override {
        const bool in = offset / every_ % 2 == 1;
        (in ? told_in_place : told_to_copy)++;
        return in;
    }

    std::atomic<unsigned> told_in_place{0}, told_to_copy{0}; // pieces, all told

  private:
    const std::uint64_t every_;
};

// How many pieces the threads were told to read in place and to copy.
struct Told {
    unsigned in_place = 0, copied = 0;
};

// The one reader of a mapped file told by the spans' seam to read in place
// every other span of `turn` bytes, and to read the others by read(2); how
// many spans it was told each.
constexpr std::uint64_t turn = 40000;
std::atomic<unsigned> spans_in_place{0}, spans_read{0};
bool odd_span(std::uint64_t offset) {
    const bool in = offset / turn % 2 == 1;
    (in ? spans_in_place : spans_read)++;
    return in;
}

// What the case reader makes of the file `fd` from its place on, as the
// program reads it: each case's answer or message, and the file's place
// after a single case; `mapped` runs once the file is mapped. By `jobs`
// threads over pieces of 16 KiB told by turns to read in place or copy
// (`every` bytes each, from the place), adding to `told` what they were
// told, or by one thread reading by read(2) where `every` is 0. Reads by
// read(2) take at most 4000 bytes, so that one reader of a map meets many
// of its spans.
std::vector<std::string> read_mapped(int fd, bool all, std::uint64_t every, Told *told = nullptr,
                                     const std::function<void()> &mapped = {}, unsigned jobs = 3) {
    const auto place = static_cast<std::uint64_t>(os::place(fd));
    const auto size = static_cast<std::uint64_t>(os::kind(fd).size) - place;
    progress::Meter meter(false);
    input::Descriptor device(fd, true, true, meter);
    cases::Stream stream(device, input::buffer(), 4000);
    input::Positioned file(fd, place, size, every != 0, meter, 0);
    ByTurns turns(file, every == 0 ? 1 : every);
    if (mapped)
        mapped();
    cases::Settings settings;
    settings.all = all;
    settings.give_back = true;
    settings.jobs = every == 0 ? 1 : jobs;
    settings.spread = false;
    settings.threads_from_numbers = 0;
    settings.threads_from_bytes = 0;
    settings.threads_in_place = cases::Settings::InPlace::where_cheap;
    settings.plan.piece = 16384;
    settings.plan.buffer = 4000;
    cases::Reader reader(stream, &turns, size, settings);
    std::vector<std::string> said;
    cases::Case c;
    while (reader.next(c))
        said.push_back(c.result.ok ? (c.result.yes ? "YES" : "NO")
                                   : describe(c.result.error, "f", c.number, c.error));
    if (!all && c.result.ok)
        said.push_back("at " + std::to_string(os::place(fd)));
    if (told) {
        told->in_place += turns.told_in_place;
        told->copied += turns.told_to_copy;
    }
    return said;
}

// Three cases of 60,000 numbers each, about 480 KB, and a tail.
std::string three_cases() {
    std::string s;
    for (const int yes : {1, 0, 1}) {
        s += "30000 30000\n";
        for (int i = 0; i < 60000; ++i)
            s += std::to_string(1000000 + (yes ? i : (i * 7919) % 60000)) + (i % 10 ? " " : "\n");
    }
    return s + "REST\n";
}

// The threads read a mapped file in place and copied, piece by piece, and
// so does one thread span by span; every case comes out as one thread
// reading it gives it: whole, with --all across the switches, and cut in a
// stretch read in place (its lost pages zeros) or in a copied one (a short
// read), inside a number or at white space. A single case gives the file
// back just after it, twice over, as `{ sepcheck; sepcheck; cat; } < file`
// reads it.
TEST(Map, InPlaceAndCopiedByTurns) {
    const std::string bytes = three_cases();
    const std::uint64_t every = turn;
    for (const unsigned jobs : {3u, 1u}) {
        // Which pieces a worker asks about depends on which pieces each
        // takes, so that one read may happen to ask only where the answer
        // is to copy (7 asks, all "copy", on a CPU shared three ways); over
        // all of them both answers are given.
        Told told;
        const std::string how = jobs == 1 ? "one thread" : "threads";
        struct Judged {
            explicit Judged(bool on) { os::seam::judge_spans(turn, on ? odd_span : nullptr); }
            ~Judged() { os::seam::judge_spans(0, nullptr); }
        } judged(jobs == 1);
        spans_in_place = spans_read = 0;
        {
            const Opened in(bytes);
            if (!in.maps())
                GTEST_SKIP() << "this system reads files, never maps them";
            for (const bool all : {false, true}) {
                ASSERT_EQ(os::move(in.fd, -os::place(in.fd)), 0);
                const auto one = read_mapped(in.fd, all, 0);
                ASSERT_EQ(os::move(in.fd, -os::place(in.fd)), 0);
                EXPECT_EQ(read_mapped(in.fd, all, every, &told, {}, jobs), one)
                    << how << (all ? ", --all" : "");
            }
            ASSERT_EQ(os::move(in.fd, -os::place(in.fd)), 0);
            const auto first = read_mapped(in.fd, false, every, &told, {}, jobs);
            const auto second = read_mapped(in.fd, false, every, &told, {}, jobs);
            EXPECT_EQ(first, (std::vector<std::string>{"YES", first.back()})) << how;
            EXPECT_EQ(second, (std::vector<std::string>{"NO", second.back()})) << how;
            char rest[1 << 16];
            std::string after;
            for (std::ptrdiff_t n; (n = os::read(in.fd, rest, sizeof rest)) > 0;)
                after.append(rest, static_cast<std::size_t>(n));
            const std::size_t two = bytes.find("30000 30000", bytes.find("30000 30000", 1) + 1);
            EXPECT_EQ(after, bytes.substr(two - 1)) << how; // from the white space after case 2
        }
        // Read from the second case on, cut inside it.
        const auto second = static_cast<std::int64_t>(bytes.find("30000 30000", 1));
        for (const std::uint64_t stretch : {1u, 2u, 5u, 6u}) { // in place where odd
            for (const std::size_t past : {std::size_t{0}, std::size_t{3}}) {
                auto cut = static_cast<std::size_t>(second) + stretch * every + 20000;
                while (bytes[cut] != ' ')
                    ++cut;
                cut += past; // at white space, or inside the number after it
                for (const bool all : {false, true}) {
                    const Opened in(bytes);
                    ASSERT_EQ(os::move(in.fd, second), 0);
                    const auto got = read_mapped(
                        in.fd, all, every, &told,
                        [&] { ASSERT_TRUE(cut_mapped(in.file.path, cut)); }, jobs);
                    const Opened now(bytes.substr(0, cut));
                    ASSERT_EQ(os::move(now.fd, second), 0);
                    EXPECT_EQ(got, read_mapped(now.fd, all, 0))
                        << how << ", cut at " << cut << (stretch % 2 ? ", in place" : ", copied")
                        << (all ? ", --all" : "");
                }
            }
        }
        if (jobs == 1) {
#if defined(__linux__)
            told = {spans_in_place.load(), spans_read.load()};
#else
            continue; // every span is read in place
#endif
        }
        EXPECT_GT(told.in_place, 0u) << how << ": " << told.copied << " copied";
        EXPECT_GT(told.copied, 0u) << how << ": " << told.in_place << " in place";
    }
}

#if !defined(_WIN32)
// A SIGBUS that no lost page of a map explains still ends the process, by
// the handler there was before (a sanitizer's) or by the signal.
TEST(Map, OtherBusErrorsStillEnd) {
    const Opened in(patterned(2 * big_page));
    const os::Map map(in.fd, 0, 2 * big_page);
    EXPECT_DEATH(raise(SIGBUS), "");
}
#else
// A fault that no lost page of a map explains still ends the process: a
// write to a map (which would fault again on zeros), a read where nothing
// is mapped.
TEST(Map, OtherFaultsStillEnd) {
    // The process ends by the fault's own code, with no report of the
    // crash (wine starts its debugger for one).
    const auto before = SetUnhandledExceptionFilter([](EXCEPTION_POINTERS *e) -> LONG {
        TerminateProcess(GetCurrentProcess(), e->ExceptionRecord->ExceptionCode);
        return EXCEPTION_CONTINUE_SEARCH;
    });
    const Opened in(patterned(2 * big_page));
    const os::Map map(in.fd, 0, 2 * big_page);
    ASSERT_FALSE(map.bytes().empty());
    auto *into = const_cast<volatile char *>(map.bytes().data());
    const auto by_fault = testing::ExitedWithCode(static_cast<int>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EXIT(*into = 'x', by_fault, "");
    void *none = VirtualAlloc(nullptr, big_page, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(none, nullptr);
    EXPECT_EXIT((void)*static_cast<volatile char *>(none), by_fault, "");
    VirtualFree(none, 0, MEM_RELEASE);
    EXPECT_FALSE(map.lost());
    SetUnhandledExceptionFilter(before);
}
#endif

} // namespace
} // namespace sepcheck::test
