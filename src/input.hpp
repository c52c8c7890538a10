// Where the bytes come from: a descriptor read in order into one fixed
// buffer, and a regular file read by its offsets from several threads. Each tells the progress
// meter how far it has got.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cases.hpp"
#include "os.hpp"
#include "parallel.hpp"
#include "progress.hpp"

namespace sepcheck::input {

// One buffer serves the whole run; read(2) fills it and the scanner works on
// it in place. A quarter mebibyte keeps the system calls few, stays in the
// cache, and keeps the memory a run touches the same on any input.
constexpr std::size_t buffer_size = std::size_t{1} << 18;
char *buffer();

class Descriptor final : public cases::Device {
  public:
    // `known` and `regular` are what fstat said of it.
    Descriptor(int fd, bool known, bool regular, progress::Meter &meter)
        : fd_(fd), known_(known), regular_(regular), meter_(meter) {}

    std::ptrdiff_t read(char *into, std::size_t size) override;
    int move(std::int64_t by) override;
    void progress(std::uint64_t bytes, std::uint64_t numbers, std::uint64_t due) override;

  private:
    const int fd_;
    const bool known_;
    const bool regular_;
    progress::Meter &meter_;
};

// Below this size a regular file is read, not mapped: mapping it, faulting
// it in and taking the map down cost more than copying so few bytes. One
// thread, medians of 21 interleaved runs of 32-bit numbers, mapped against
// read: 1.1 to 4.6 MB took 1.15 to 1.33 times as long, 17 MB 0.84 to 0.98,
// 34 MB 0.82 to 0.97, 69 MB 0.82.
constexpr std::uint64_t map_from = std::uint64_t{16} << 20;

// A regular file read by its offsets, which begin at `base` of the file,
// and, where `map` says and the system can, mapped for its first `size`
// bytes, the size found at the start, where that is at least `least`
// (tests and the fuzzer map smaller files).
class Positioned final : public parallel::File {
  public:
    Positioned(int fd, std::uint64_t base, std::uint64_t size, bool map, progress::Meter &meter,
               std::uint64_t least = map_from)
        : file_(fd), map_(fd, base, map && size >= least ? size : 0), base_(base), meter_(meter) {}

    std::ptrdiff_t read_at(char *into, std::size_t size, std::uint64_t offset) override;
    std::string_view mapped() override { return lost_ ? std::string_view() : map_.bytes(); }
    std::size_t ahead(std::uint64_t offset, std::size_t size) override {
        return map_.ready(offset, size);
    }
    bool in_place(std::uint64_t offset) override { return !lost_ && map_.mapped_whole(offset); }
    bool lost() override;
    void drop(std::uint64_t offset, std::uint64_t size) override { map_.drop(offset, size); }
    void joined(std::uint64_t offset, std::uint64_t numbers, std::uint64_t due) override;

  private:
    os::Offsets file_;
    os::Map map_;
    const std::uint64_t base_;
    bool lost_ = false; // the map is no longer read
    progress::Meter &meter_;
};

} // namespace sepcheck::input
