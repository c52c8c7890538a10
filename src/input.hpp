// Where the bytes come from: a stream read with read(2) into one fixed
// buffer, and a regular file read by its offsets with pread(2) from several
// threads. Each hands what it has read so far to the progress meter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "parallel.hpp"
#include "progress.hpp"
#include "scan.hpp"

namespace sepcheck::input {

// One buffer serves the whole run; read(2) fills it and the scanner works on
// it in place. A quarter mebibyte keeps the system calls few, stays in the
// cache, and keeps the memory a run touches the same on any input.
constexpr std::size_t buffer_size = std::size_t{1} << 18;

class Stream final : public Source {
  public:
    Stream(int fd, progress::Meter &meter) : fd_(fd), meter_(meter) {}

    bool next(std::string_view &chunk) override;

    int error = 0; // errno of a failed read
    std::uint64_t bytes() const { return bytes_; }

  private:
    const int fd_;
    progress::Meter &meter_;
    std::uint64_t bytes_ = 0;
};

// A regular file read by its offsets, which begin at `base` of the file.
class Positioned final : public parallel::File {
  public:
    Positioned(int fd, std::uint64_t base, progress::Meter &meter)
        : fd_(fd), base_(base), meter_(meter) {}

    std::ptrdiff_t read_at(char *into, std::size_t size, std::uint64_t offset) override;
    void joined(std::uint64_t bytes, std::uint64_t numbers) override;

  private:
    const int fd_;
    const std::uint64_t base_;
    progress::Meter &meter_;
};

// Gives back what was read past the last number, so that whoever reads the
// same file next starts right after it. Only a regular file can take it
// back; where fstat could not tell (`known`), lseek itself says whether it
// can.
bool give_back(int fd, std::size_t unread, bool known, bool regular);

} // namespace sepcheck::input
