// A reference model of sepcheck's contract, kept deliberately plain: it
// holds the whole input in memory and reads it token by token with the
// standard library, so that it shares nothing with the streaming scanner
// but the result it must give.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cases.hpp"
#include "parallel.hpp"
#include "scan.hpp"

namespace sepcheck::test {

struct Expected {
    Result result;        // the verdict and extremes, or the error
    std::size_t used = 0; // bytes consumed, up to the end of the last number
};

// The case that begins at `from` of `input`; positions are the whole
// input's.
Expected model(std::string_view input, std::size_t from = 0);

// The cases of a stream, as the program reads them: with `all`, one after
// another until a case fails or the input ends between two; otherwise the
// first alone.
std::vector<Expected> model_cases(std::string_view input, bool all);

// Whether the scanner's result, having consumed `used` bytes, is the one the
// model expects; a readable account of the difference otherwise.
std::string difference(const Expected &want, const Result &got, std::size_t used);

// Every instruction set the kernel can use here, the widest first.
std::vector<kernel::Isa> isas_here();

// Reads `input` every way the scanner can: in one read and cut at `cuts`,
// with the kernel for every instruction set that runs here and with none.
// Empty when every way gives the model's outcome; an account of each
// otherwise.
std::string disagreement(std::string_view input, const std::vector<std::size_t> &cuts,
                         const Expected &want);

// A file in memory for the threaded scan, that hands out at most `most`
// bytes a read and fails every read at `fail_at` or past it. Its first
// `mapped` bytes are also handed out in place, as a mapped file's are, so
// that the scan reads them without read_at.
class Memory final : public parallel::File {
  public:
    explicit Memory(std::string_view data, std::size_t most = SIZE_MAX,
                    std::uint64_t fail_at = UINT64_MAX, std::size_t mapped = 0)
        : data_(data), most_(most), fail_at_(fail_at),
          view_(data.substr(0, std::min(mapped, data.size()))) {}
    std::ptrdiff_t read_at(char *into, std::size_t size, std::uint64_t offset) override;
    std::string_view mapped() override { return lost_ ? std::string_view() : view_; }
    bool lost() override { return lost_ = lost_ || cut_; }
    bool in_place(std::uint64_t offset) override {
        return alternate == 0 || offset / alternate % 2 == 1;
    }
    // Where set, the file tells the threads to read in place only in every
    // other stretch of this many bytes, the first copied, so that one file
    // is read both ways.
    std::uint64_t alternate = 0;

    // Cuts the file to `size` bytes, as another writer would while it is
    // mapped, before the scan gets there: its mapped bytes past the cut
    // read as zeros, as the system gives them, and reads find the file as
    // it now is.
    void cut(std::size_t size);

    std::atomic<std::uint64_t> bytes_read{0}; // by every thread, all told

  private:
    std::string_view data_;
    std::size_t most_;
    std::uint64_t fail_at_;
    std::string_view view_;
    std::string zeroed_; // the view after a cut
    bool cut_ = false;
    bool lost_ = false;
};

// The threaded scan of `input` by `plan`, in reads of at most `most`
// bytes, against the model: empty when they agree, an account otherwise.
std::string parallel_disagreement(std::string_view input, const parallel::Plan &plan,
                                  std::size_t most, const Expected &want, std::size_t mapped = 0);

// An input read in order from memory, as a pipe or, where `seekable`, as a
// regular file whose place can move; reads stop at `cuts`. A read again
// at the end of input without a move between fails, as a terminal would
// wait there for a second end of input.
class Device final : public cases::Device {
  public:
    Device(std::string_view data, std::vector<std::size_t> cuts, bool seekable)
        : data_(data), cuts_(std::move(cuts)), seekable_(seekable) {}
    std::ptrdiff_t read(char *into, std::size_t size) override;
    int move(std::int64_t by) override;
    std::size_t place() const { return place_; }

  private:
    std::string_view data_;
    std::vector<std::size_t> cuts_;
    bool seekable_;
    std::size_t place_ = 0;
    bool ended_ = false;
};

// How the case reader is to read an input in a disagreement check.
struct Way {
    std::vector<std::size_t> cuts; // where the device's reads stop
    std::size_t buffer = 1 << 18;  // the stream's buffer
    // Where set, a second pass reads each case by threads, with this plan,
    // in reads of at most `most` bytes.
    const parallel::Plan *plan = nullptr;
    std::size_t most = SIZE_MAX;
    // Only a case with this many bytes of the input left after its counts
    // is read by threads, so that a stream of many cases can have threads
    // for its first few alone: each costs a thread made for every worker.
    std::uint64_t threads_from_bytes = 0;
    // The threads' count from the file's size, not the plan's alone; and
    // how the threads read the mapped file: in place, by its offsets, or
    // each way in turn, as the file says (Memory::alternate).
    bool spread = false;
    cases::Settings::InPlace in_place = cases::Settings::InPlace::always;
};

// Reads `input` as a stream of cases through the case reader, every way:
// with the kernel for every instruction set that runs here and with none,
// in one read and cut, from a pipe and from a regular file, with --all and
// without, and by threads where the way says. Each case must be the
// model's, end at the model's offset, and a single case must leave the
// input just after it (a pipe's unused bytes kept for the next reader).
// Empty when they all agree; an account of the first difference
// otherwise.
std::string cases_disagreement(std::string_view input, const Way &way);

// Reads every case `reader` gives against `want`, in order: empty where
// each is the model's and none failed to give its input back; the first
// difference otherwise. Where `fault` is not 0, a case that failed with
// that errno, reading or giving back, ends the reading without a
// difference, and `struck` says so.
std::string read_against(cases::Reader &reader, const std::vector<Expected> &want, int fault = 0,
                         bool *struck = nullptr);

// One of those ways.
struct Reading {
    kernel::Isa isa = kernel::Isa::scalar;
    bool all = false;      // --all
    bool cut = false;      // at the way's cuts, or in one read
    bool seekable = false; // from a regular file, or from a pipe
    bool threads = false;  // by threads too, from a file, where the way has a plan
    bool mapped = false;   // a file read where it lies, as a mapped file is
};
std::string cases_disagreement(std::string_view input, const Way &way, const Reading &reading);
// The same, against the model's cases already found: model_cases(input, true).
std::string cases_disagreement(std::string_view input, const std::vector<Expected> &every,
                               const Way &way, const Reading &reading);

// One reading of the cases of `input` (`want`: the model's, all of them
// or the first, as the reading is with --all or without) through devices
// the caller gives: in order through `device`, by offsets through `file`
// where the reading is by threads; `place` says where the device's place
// is after them. Where `fault` is not 0, the devices may fail with that
// errno: the case a read failure strikes ends the reading unanswered, and
// one that cannot give the input back for it stands. Empty where all
// agree; an account of the first difference otherwise.
std::string read_cases(std::string_view input, const std::vector<Expected> &want, const Way &way,
                       const Reading &reading, cases::Device &device, parallel::File &file,
                       const std::function<std::size_t()> &place, int fault = 0);

// What the program prints for an outcome: the verdict, or the message
// without the program's name.
std::string outcome(const Result &r);

} // namespace sepcheck::test
