// Where the bytes come from: a stream read with read(2) into one fixed
// buffer, and a regular file read by its offsets with pread(2) from several
// threads. Each tells the progress meter how far it has got.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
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
    // `base` is the file offset reading begins at, where the input is a
    // regular file; negative otherwise.
    Stream(int fd, off_t base, progress::Meter &meter) : fd_(fd), base_(base), meter_(meter) {}

    bool next(std::string_view &chunk) override;

    // The last `unread` bytes of the last chunk were not used: the next
    // scan, of the next case, begins with them.
    void keep(std::size_t unread);
    // Another reader has used the file up to `offset` from where reading
    // began: this one goes on from there.
    void skip_to(std::uint64_t offset);
    // Leaves standard input just after what was used, so that whoever reads
    // it next starts there; `known` and `regular` are what fstat said of it.
    bool give_back(bool known, bool regular);

    int error = 0; // errno of a failed read

  private:
    const int fd_;
    const off_t base_;
    progress::Meter &meter_;
    std::uint64_t bytes_ = 0; // read so far, or used by another reader
    std::string_view last_;   // the last chunk read
    std::string_view kept_;   // handed out again first
    bool ended_ = false;      // read(2) said the input ended: a terminal would wait again
    bool moved_ = false;      // the descriptor must first be moved to `bytes_`
};

// A regular file read by its offsets, which begin at `base` of the file.
class Positioned final : public parallel::File {
  public:
    Positioned(int fd, std::uint64_t base, progress::Meter &meter)
        : fd_(fd), base_(base), meter_(meter) {}

    std::ptrdiff_t read_at(char *into, std::size_t size, std::uint64_t offset) override;
    void joined(std::uint64_t offset, std::uint64_t numbers, std::uint64_t due) override;

  private:
    const int fd_;
    const std::uint64_t base_;
    progress::Meter &meter_;
};

} // namespace sepcheck::input
