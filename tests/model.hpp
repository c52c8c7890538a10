// A reference model of sepcheck's contract, kept deliberately plain: it
// holds the whole input in memory and reads it token by token with the
// standard library, so that it shares nothing with the streaming scanner
// but the result it must give.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parallel.hpp"
#include "scan.hpp"

namespace sepcheck::test {

struct Expected {
    Result result;        // the verdict and extremes, or the error
    std::size_t used = 0; // bytes consumed, up to the end of the last number
};

Expected model(std::string_view input);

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
// bytes a read and fails every read at `fail_at` or past it.
class Memory final : public parallel::File {
  public:
    explicit Memory(std::string_view data, std::size_t most = SIZE_MAX,
                    std::uint64_t fail_at = UINT64_MAX)
        : data_(data), most_(most), fail_at_(fail_at) {}
    std::ptrdiff_t read_at(char *into, std::size_t size, std::uint64_t offset) override;

    std::atomic<std::uint64_t> bytes_read{0}; // by every thread, all told

  private:
    std::string_view data_;
    std::size_t most_;
    std::uint64_t fail_at_;
};

// The threaded scan of `input` by `plan`, in reads of at most `most`
// bytes, against the model: empty when they agree, an account otherwise.
std::string parallel_disagreement(std::string_view input, const parallel::Plan &plan,
                                  std::size_t most, const Expected &want);

// What the program prints for an outcome: the verdict, or the message
// without the program's name.
std::string outcome(const Result &r);

} // namespace sepcheck::test
