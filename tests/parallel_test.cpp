// The threaded scan of a file against the reference model, with pieces of a
// few bytes, so that every edge falls everywhere: a number across a piece,
// the group boundary and the end inside one, faults before and after the
// end, pieces without a number, lines counted across pieces.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cases.hpp"
#include "message.hpp"
#include "model.hpp"
#include "parallel.hpp"

namespace sepcheck::test {
namespace {

const std::vector<std::string> inputs = {
    "3 2\n1 2 3\n5 7\n",
    "2 2\n1 5\n3 7\n",
    "0 0",
    "0 3 1 2 3",
    "-3 1\n5\n",
    "1 1 1 2 3 4 5 x y z",
    "3 3 1 2 3 4 5 6 7-8",
    "4 4\n1\n\n\n2 3\n4\n5\n6\n7\n8\n9 oops",
    "5 5 1 2 3 4 5 6 7 8 9",
    "5 5 1 2 3 x 5 6 7 8 9 10",
    "5 5 1 2 3 4 5 6 7 8 2147483648 10",
    "5 5 1 2 3 4 5 6 7 8 9 10 2147483648 x",
    "2 2\n-2147483648 +0002147483647\n\t0 0\r\n",
    "10 10 " + std::string(300, ' ') + "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20",
    "3 3 1 2 3 1000000000000000000000 5 6",
    "2 2 1 2\n3\n4 and more\nlines\n",
    "1 1 1",
    "1 1\n\n\n\n",
    "12 3 3-2-1-0 5 6 7 8 9 10 11 12 13 14 15",
    "6 6 0003 -0 +7 9 9 9 9 9 9 9 9 9",
};

TEST(Parallel, AgreesWithTheModelWithTinyPieces) {
    for (const auto &input : inputs)
        for (const std::uint64_t piece : {1, 2, 3, 5, 8, 13})
            for (const unsigned jobs : {1u, 2u, 4u})
                for (const std::size_t most : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
                    parallel::Plan plan;
                    plan.piece = piece;
                    plan.jobs = jobs;
                    plan.window = 1 + jobs % 3;
                    plan.buffer = 7 + piece;
                    plan.size = input.size();
                    ASSERT_EQ(parallel_disagreement(input, plan, most, model(input)), "");
                }
}

// The file's size is taken once; it may have shrunk or grown since.
TEST(Parallel, FileShorterOrLongerThanItsSize) {
    for (const auto &input : inputs)
        for (const std::uint64_t said : {std::uint64_t{0}, std::uint64_t{input.size() / 2},
                                         std::uint64_t{input.size() + 7}, std::uint64_t{1000}}) {
            parallel::Plan plan;
            plan.piece = 4;
            plan.jobs = 3;
            plan.buffer = 16;
            plan.size = said;
            ASSERT_EQ(parallel_disagreement(input, plan, SIZE_MAX, model(input)), "");
        }
}

// Long inputs, so that workers and the one thread read whole blocks.
TEST(Parallel, LongInputsWithWholeBlocks) {
    std::mt19937 rng(9);
    for (int round = 0; round < 40; ++round) {
        const int count = 200 + static_cast<int>(rng() % 3000);
        std::string input = std::to_string(count) + " " + std::to_string(count) + "\n";
        for (int i = 0; i < 2 * count; ++i) {
            input += std::to_string(static_cast<std::int32_t>(rng()) >> (rng() % 31));
            input += rng() % 10 ? " " : "\n";
        }
        if (round % 4 == 1) // a fault somewhere
            input.insert(rng() % input.size(), "x");
        if (round % 4 == 2) // cut short
            input.resize(rng() % input.size());
        parallel::Plan plan;
        plan.piece = 64 + rng() % 2000;
        plan.jobs = 1 + rng() % 6;
        plan.window = 1 + rng() % 3;
        plan.buffer = 100 + rng() % 1000;
        plan.size = input.size();
        ASSERT_EQ(parallel_disagreement(input, plan, SIZE_MAX, model(input)), "");
    }
}

// A read that fails: reported as the single-threaded scan reports it, if
// the answer needs the bytes; a verdict otherwise.
TEST(Parallel, ReadFailures) {
    const std::string input = "5 5 1 2 3 4 5 6 7 8 9 10 and more bytes after the end";
    for (std::uint64_t at = 0; at <= input.size(); ++at)
        for (const unsigned jobs : {1u, 3u}) {
            parallel::Plan plan;
            plan.piece = 3;
            plan.jobs = jobs;
            plan.buffer = 8;
            plan.size = input.size();
            Memory file(input, SIZE_MAX, at);
            int error = 0;
            const Result got = parallel::scan(file, plan, error);
            // One thread reading the same file in order.
            Memory same(input, SIZE_MAX, at);
            parallel::Plan one = plan;
            one.jobs = 1;
            one.size = 0; // no pieces: a single stream
            int error_one = 0;
            const Result want = parallel::scan(same, one, error_one);
            ASSERT_EQ(outcome(got), outcome(want)) << "failing at " << at << ", " << jobs;
            if (!got.ok) {
                ASSERT_EQ(error, EIO) << at;
            }
        }
}

// A file that another writer grows or cuts once, right after the first read
// that meets its end.
class Changing final : public parallel::File {
  public:
    Changing(std::string data, std::string after) : data_(std::move(data)), after_(after) {}

    std::ptrdiff_t read_at(char *into, std::size_t size, std::uint64_t offset) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        if (offset < data_.size()) {
            n = std::min<std::size_t>(size, data_.size() - static_cast<std::size_t>(offset));
            std::memcpy(into, data_.data() + offset, n);
        }
        if (!changed_ && offset + size >= data_.size()) {
            data_ = after_;
            changed_ = true;
        }
        return static_cast<std::ptrdiff_t>(n);
    }

  private:
    std::mutex mutex_;
    std::string data_;
    const std::string after_;
    bool changed_ = false;
};

// Whatever the other writer does, the outcome is that of one reading of the
// file as it was when its size was taken, or as it is after the change:
// never a number stitched from both or split in two.
TEST(Parallel, FileChangedWhileRead) {
    const std::string gap(40, ' ');
    const struct {
        std::string before, after;
    } cases[] = {
        // The last number goes on in what is appended.
        {"1 3\n50\n" + gap + "1 5", "1 3\n50\n" + gap + "1 57 9"},
        {"1 3\n50\n" + gap + "1 5", "1 3\n50\n" + gap + "1 599999999999"},
        {"2 2 1 2" + gap + "3 4", "2 2 1 2" + gap + "3 45 6"},
        {"2 2 1 2" + gap + "3", "2 2 1 2" + gap + "3 4 x"},
        // Appended after white space: new numbers, or nothing wanted.
        {"2 2 1 2" + gap + "3 ", "2 2 1 2" + gap + "3 4"},
        {"2 2 1 2" + gap + "3 4\n", "2 2 1 2" + gap + "3 4\n5"},
        // Cut inside the last number, inside the groups, or at their end.
        {"2 2 1 2" + gap + "3 45", "2 2 1 2" + gap + "3 4"},
        {"2 2 1 2" + gap + "3 45", "2 2 1 2" + gap.substr(0, 20)},
        {"3 3 10 20 30" + gap + "40 50 60 70", "3 3 10 20 30" + gap + "40 50 6"},
    };
    for (const auto &c : cases)
        for (const std::uint64_t piece : {1, 3, 8, 13})
            for (const unsigned jobs : {2u, 4u}) {
                Changing file(c.before, c.after);
                parallel::Plan plan;
                plan.piece = piece;
                plan.jobs = jobs;
                plan.buffer = 5 + piece;
                plan.size = c.before.size();
                int error = 0;
                const Result got = parallel::scan(file, plan, error);
                const std::size_t used = got.ok ? got.state.offset : 0;
                const std::string then = difference(model(c.before), got, used);
                const std::string now = difference(model(c.after), got, used);
                ASSERT_TRUE(then.empty() || now.empty())
                    << "\"" << escape(c.before) << "\" becoming \"" << escape(c.after)
                    << "\", pieces of " << piece << ", " << jobs << " jobs:\n"
                    << then << "\n"
                    << now;
            }
}

// A token longer than a piece, anywhere, costs the threads no more than a
// few pieces each beyond what one thread reads.
TEST(Parallel, LongTokensCostLittle) {
    std::string numbers;
    for (int i = 0; i < 300; ++i)
        numbers += "12 345 6789 ";
    const std::string digits(20000, '7');
    const std::string zeros = std::string(20000, '0') + "5 6 7";
    const std::string letters(20000, 'x');
    const std::string inputs[] = {
        "100000000 5\n" + numbers + digits,
        "100000000 5\n" + digits,
        "100000 5\n" + numbers + zeros + " " + numbers,
        "100000000 5\n" + numbers + letters + " " + numbers,
        "100000000 5\n" + numbers + numbers + numbers + letters,
    };
    for (const auto &input : inputs)
        for (const unsigned jobs : {2u, 4u, 8u}) {
            parallel::Plan plan;
            plan.piece = 256;
            plan.jobs = jobs;
            plan.buffer = 64;
            plan.size = input.size();
            ASSERT_EQ(parallel_disagreement(input, plan, SIZE_MAX, model(input)), "");
            Memory threaded(input);
            int error = 0;
            (void)parallel::scan(threaded, plan, error);
            parallel::Plan one = plan;
            one.jobs = 1;
            one.size = 0; // a single stream
            Memory single(input);
            (void)parallel::scan(single, one, error);
            // Each piece looks a buffer past either edge for white space, and
            // the pieces in flight when the token is met are wasted.
            const std::uint64_t allowance = 2 * plan.buffer * (input.size() / plan.piece + 1) +
                                            (jobs * plan.window + 2) * 2 * plan.piece;
            EXPECT_LE(threaded.bytes_read.load(), single.bytes_read.load() + allowance)
                << jobs << " jobs on \"" << escape(input.substr(0, 40)) << "...\"";
        }
}

// Reads `data` as Memory does, and counts apart the bytes that the thread
// that made it reads.
class Watched final : public parallel::File {
  public:
    explicit Watched(std::string_view data) : memory_(data) {}
    std::ptrdiff_t read_at(char *into, std::size_t size, std::uint64_t offset) override {
        const std::ptrdiff_t n = memory_.read_at(into, size, offset);
        if (n > 0 && std::this_thread::get_id() == owner_)
            own += static_cast<std::uint64_t>(n);
        return n;
    }
    std::atomic<std::uint64_t> own{0};

  private:
    Memory memory_;
    const std::thread::id owner_ = std::this_thread::get_id();
};

// After a token longer than a piece, the workers take up the rest of the
// file: the joining thread reads the token and a few pieces, not the rest.
TEST(Parallel, WorkersGoOnAfterALongToken) {
    std::string numbers;
    for (int i = 0; i < 2000; ++i)
        numbers += "12 345 6789 ";
    const std::string token = std::string(2000, '0') + "5";
    for (const std::string &before : {std::string(), numbers.substr(0, 3000)}) {
        const std::string input = "100000000 5\n" + before + token + " " + numbers;
        parallel::Plan plan;
        plan.piece = 256;
        plan.jobs = 4;
        plan.buffer = 64;
        plan.size = input.size();
        ASSERT_EQ(parallel_disagreement(input, plan, SIZE_MAX, model(input)), "");
        Watched file(input);
        int error = 0;
        (void)parallel::scan(file, plan, error);
        EXPECT_LE(file.own.load(), before.size() + token.size() + 8 * plan.piece)
            << "the joining thread read " << file.own.load() << " of " << input.size() << " bytes";
    }
}

// A regular file as the program's descriptor reads it, in order: its place
// may move past its end, as lseek's may.
class Descriptor final : public cases::Device {
  public:
    explicit Descriptor(std::string_view data) : data_(data) {}
    std::ptrdiff_t read(char *into, std::size_t size) override {
        const std::size_t from = std::min(place, data_.size());
        const std::size_t n = std::min(size, data_.size() - from);
        std::memcpy(into, data_.data() + from, n);
        place += n;
        return static_cast<std::ptrdiff_t>(n);
    }
    int move(std::int64_t by) override {
        if (by < 0 && static_cast<std::size_t>(-by) > place)
            return EINVAL;
        place = static_cast<std::size_t>(static_cast<std::int64_t>(place) + by);
        return 0;
    }
    std::size_t place = 0;

  private:
    std::string_view data_;
};

// The case reader on a mapped file that another writer cuts to `cut` bytes
// before the scan gets there: every case is the model's on the file as it
// now is, the one thread's and the threads' alike, and a single case
// leaves the file just after it. Empty where they agree.
std::string read_cut(const std::string &input, std::size_t cut, bool all, unsigned jobs,
                     cases::Settings::InPlace in_place) {
    const std::string now = input.substr(0, cut);
    Descriptor device(now);
    char buffer[16];
    cases::Stream stream(device, buffer, sizeof buffer);
    Memory file(input, SIZE_MAX, UINT64_MAX, input.size());
    file.cut(cut);
    // Pieces of 5 bytes read in place and copied by turns, the switches
    // falling at every place in a piece.
    file.alternate = 7;
    cases::Settings settings;
    settings.all = all;
    settings.give_back = true;
    settings.jobs = jobs;
    settings.spread = false;
    settings.threads_from_numbers = 0;
    settings.threads_from_bytes = 0;
    settings.threads_in_place = in_place;
    settings.plan.piece = 5;
    settings.plan.buffer = 8;
    settings.plan.window = 2;
    cases::Reader reader(stream, &file, input.size(), settings);
    std::vector<Expected> want = model_cases(now, all);
    if (!all)
        want.resize(1);
    if (std::string d = read_against(reader, want); !d.empty())
        return d;
    if (!all && want[0].result.ok && device.place != want[0].used)
        return "left the file at " + std::to_string(device.place) + ", not " +
               std::to_string(want[0].used);
    return {};
}

// A mapped file cut short while it is read ends as a short read of the
// file as it now is: before the counts, inside a number, at a piece's
// edge, inside white space, across the cases of --all, or after the end.
TEST(Mapped, CutWhileMapped) {
    using InPlace = cases::Settings::InPlace;
    const std::string one = "12 3\n10 20 30 40 50 60 70 80 90 100 110 120\n1000 2000 3000\n";
    const std::string input = one + "2 2\n1 2\n3 4\n" + one + "trailing";
    std::vector<std::size_t> cuts = {0, 1, 3, 4, 5, 6, 7, 13, 14, 15};
    // Where the pieces after the counts begin, and a byte either side.
    for (std::size_t edge = 5; edge < one.size(); edge += 5)
        for (const std::size_t at : {edge - 1, edge, edge + 1})
            cuts.push_back(at);
    for (std::size_t at = one.size() - 16; at <= input.size(); ++at)
        cuts.push_back(at);
    for (const std::size_t cut : cuts)
        for (const bool all : {false, true})
            for (const unsigned jobs : {1u, 3u})
                for (const auto in_place : {InPlace::never, InPlace::always, InPlace::where_cheap})
                    ASSERT_EQ(read_cut(input, cut, all, jobs, in_place), "")
                        << "cut at " << cut << " of \"" << escape(input) << "\""
                        << (all ? ", --all" : "") << ", " << jobs << " jobs, "
                        << (in_place == InPlace::never    ? "copied"
                            : in_place == InPlace::always ? "in place"
                                                          : "by turns");
}

} // namespace
} // namespace sepcheck::test
