// The cases of one input, read in turn: the counts, then the numbers by one
// thread or by several, and the place after each case handed on to what
// comes next: the next case, whoever reads a shared file after this
// program, or a later "-" of the same run. Like the scanner it does no I/O
// of its own: the program hands it its input through a Device and a
// parallel::File, the tests and the fuzzer hand it memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parallel.hpp"
#include "scan.hpp"

namespace sepcheck::cases {

// An input read in order, as read(2) reads a descriptor.
class Device {
  public:
    virtual ~Device() = default;
    // Reads up to `size` bytes at the input's place into `into`, and moves
    // the place past them: how many were read, 0 at the end of input, or
    // -errno on failure.
    virtual std::ptrdiff_t read(char *into, std::size_t size) = 0;
    // Moves the input's place by `by` bytes, back where negative: 0, or
    // errno, ESPIPE where the input has no place to move (a pipe, a
    // terminal).
    virtual int move(std::int64_t by) = 0;
    // For a report of progress: the bytes read of the input so far, the
    // numbers of the case in hand taken by then, and how many its counts
    // call for.
    virtual void progress(std::uint64_t bytes, std::uint64_t numbers, std::uint64_t due) {
        (void)bytes;
        (void)numbers;
        (void)due;
    }
};

// Hands a device's bytes to the scanner through one buffer. It knows the
// offset in the input of every byte it holds, so that each scan begins
// where the one before it stopped, whichever of them read the bytes, and
// however few a scan took (a case that ends at its counts takes none).
class Stream final : public Source {
  public:
    // `head` holds bytes an earlier reader took from the same device and
    // did not use: they come first, at offset 0.
    Stream(Device &device, char *buffer, std::size_t size, std::string_view head = {})
        : device_(device), buffer_(buffer), size_(size), head_(head) {}

    bool next(std::string_view &chunk) override;

    // Where `file` is mapped, the stream hands out its mapped bytes where
    // they lie, from offset 0 on, and reads the device only past them. The
    // device's place moves past them when it is next read or given back.
    // The stream must have no head.
    void read_in_place(parallel::File &file) { mapped_ = &file; }

    // The next chunk begins at `offset` of the input: inside the bytes in
    // hand, or past them where another reader has used the input that far.
    void go_on_at(std::uint64_t offset);
    // Leaves the device's place just after what was used, so that whoever
    // reads it next starts there: 0, or the errno of the move. Bytes that
    // came from `head` cannot go back to the device: ESPIPE.
    int give_back();
    // What was read and not used, until give_back returns it to the device:
    // what a later reader of the same device begins with.
    std::string_view rest() const { return kept_; }

    int error = 0; // errno of a failed read or move

  private:
    Device &device_;
    char *const buffer_;
    const std::size_t size_;
    std::string_view head_;
    parallel::File *mapped_ = nullptr;
    std::string_view last_;    // the last chunk handed out
    std::string_view kept_;    // handed out again first: the tail of last_
    std::uint64_t end_ = 0;    // offset of the byte after last_
    std::uint64_t ahead_ = 0;  // the device must first be moved this far on
    bool from_device_ = false; // last_ came from the device or its map, not the head
    bool ended_ = false;       // the device said the input ended: a terminal would wait again
};

struct Settings {
    bool all = false;       // every case of the input in turn; otherwise one
    bool give_back = false; // after a single case, leave the device just after it
    unsigned jobs = 1;      // threads at most for a long case
    bool spread = true;     // fewer threads on a smaller file, unless told how many
    // A case is read by threads only where its counts call for this many
    // numbers and this many bytes of the file are left after the counts:
    // fewer numbers, at two bytes or more a number, end in the first piece,
    // which one thread reads anyway. Measured on 15 CPUs against one
    // thread, on single digits, the fastest shape for one thread: 10 MB
    // took 1.15 times as long, 17 MB 0.80, 40 MB 0.45.
    std::uint64_t threads_from_numbers = 1'000'000;
    std::uint64_t threads_from_bytes = std::uint64_t{16} << 20;
    // How the threads read a mapped file: where it lies, or copied out
    // with read_at as an unmapped one is (the one thread reads it in place
    // either way). Where the page cache holds it in large pieces, the
    // system maps each 2 MiB with one entry, at next to no cost, and in
    // place is faster; where it holds it in 4 KiB pages, mapping each costs
    // more than copying it out. The file says which, piece by piece
    // (File::in_place). Measured on 7 CPUs against copying every piece,
    // medians of 11 to 15 interleaved runs: 0.89 to 0.96 of the time on
    // 330 MB to 3.3 GB written in 64 MiB writes or read back from disk, and
    // 1.00 on 330 MB written 4 KiB at a time, where reading every piece in
    // place took 1.25.
    enum class InPlace : std::uint8_t {
        never,
        always,
        where_cheap, // as the file says, piece by piece
    };
    InPlace threads_in_place = InPlace::where_cheap;
    // Where the threads cut the file and how much they read at a time; its
    // `jobs` and `size` are set for each case.
    parallel::Plan plan;
};

struct Case {
    std::uint64_t number = 0; // 1-based, within the input
    Result result;            // the verdict, or what went wrong
    int error = 0;            // where the input could not be read, its errno
    int seek_error = 0;       // the input could not be given back: main withholds the answer
};

class Reader {
  public:
    // `file`, where not null, is the same input read by its offsets, which
    // start where `stream` starts, `size` bytes long: a regular file, which
    // threads may read. The stream must then have no head.
    // Where the file is mapped, one thread and many alike read it in place.
    Reader(Stream &stream, parallel::File *file, std::uint64_t size, const Settings &settings)
        : stream_(stream), file_(file), size_(size), settings_(settings) {
        if (file_)
            stream_.read_in_place(*file_);
    }

    // Reads the next case into `c`. False where there is none: after the
    // one case of an input read without --all, after a case that failed,
    // and with --all where the input ends between two cases or before the
    // first.
    bool next(Case &c);

  private:
    Result read(int &error);
    Result scan(int &error);

    Stream &stream_;
    parallel::File *const file_;
    const std::uint64_t size_;
    const Settings &settings_;
    State from_; // where the next case begins
    std::uint64_t cases_ = 0;
    bool over_ = false;
};

} // namespace sepcheck::cases
