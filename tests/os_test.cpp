// The OS layer's calls through its test seam, on real descriptors: a fault
// made on the n-th call of a kind comes back as the layer's callers see it,
// an interruption or a call that would block is tried again, a short call
// moves what it moved and no more.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "os.hpp"
#include "output.hpp"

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

} // namespace
} // namespace sepcheck::test
