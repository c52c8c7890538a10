// Several threads on one regular file. The file after the counts is cut into
// stretches at white space; worker threads each read a stretch of their own
// and take its numbers' count and extremes as if the stretch lay inside one
// group, while one thread joins the stretches in file order. A stretch that
// holds the end of a group, or anything that is not a number, is read again
// by that thread as the single-threaded scan would read it, so that the
// answer, every message and the place where reading stops are the same.
// Like the scanner, it does no I/O of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scan.hpp"

namespace sepcheck::parallel {

// Bytes of a mapped file are handed to the scan in at most this many at a
// time: few enough that each can be made ready just before it is read, and
// that a report of progress moves on.
constexpr std::uint64_t view_step = std::uint64_t{1} << 20;

// A file read by its offsets, from any thread at once.
class File {
  public:
    virtual ~File() = default;
    // Reads up to `size` bytes at `offset` into `into`: how many were read,
    // 0 at the end of the file, or -errno on failure.
    virtual std::ptrdiff_t read_at(char *into, std::size_t size, std::uint64_t offset) = 0;
    // The file's first bytes where they lie in memory, from offset 0, at
    // most as many as its size was said to be: a mapped file, which the
    // scan reads in place. What lies past them, or the whole file where
    // this is empty, is read by read_at.
    virtual std::string_view mapped() { return {}; }
    // Whether a thread about to read the mapped bytes from `offset` on had
    // best read them where they lie, rather than copy them out with
    // read_at: where the system maps them cheaply. Asking may cost a few
    // microseconds where the answer is no, so a worker told no copies a
    // few pieces before it asks again.
    virtual bool in_place(std::uint64_t offset) {
        (void)offset;
        return true;
    }
    // One thread reading the file in order (the case reader's stream) is
    // about to read the `size` mapped bytes at `offset`: a chance to have
    // what follows ready before it gets there. Returns how many of them to
    // read in place; it reads the others, from `offset` on, as it reads
    // what lies past the mapped bytes, and asks again before its next read.
    virtual std::size_t ahead(std::uint64_t offset, std::size_t size) {
        (void)offset;
        return size;
    }
    // Called where a scan has failed: whether mapped bytes were lost (the
    // file was cut while it was read), so that what the scan found is to be
    // read again. From then on mapped() is empty.
    virtual bool lost() { return false; }
    // The threads are done with the bytes [offset, offset + size) for now:
    // where they are mapped, their pages may leave the process's map (a
    // later read maps them again). At the end of a round each worker drops
    // its share of what the round read, so that the threads take the map
    // down together: one thread unmapping what ten had mapped took 10 ms
    // of 48 on 1 GB, and 25 ms of 54 on 330 MB held in 4 KiB pages.
    virtual void drop(std::uint64_t offset, std::uint64_t size) {
        (void)offset;
        (void)size;
    }
    // Called by the joining thread as it goes, for a report of progress:
    // the offset joined up to, the numbers of the case taken by then, and
    // how many its counts call for.
    virtual void joined(std::uint64_t offset, std::uint64_t numbers, std::uint64_t due) {
        (void)offset;
        (void)numbers;
        (void)due;
    }
};

// Another file as it is, for a class made from it to change what it must.
class Forwarded : public File {
  public:
    explicit Forwarded(File &file) : file_(file) {}
    std::ptrdiff_t read_at(char *into, std::size_t size, std::uint64_t offset) override {
        return file_.read_at(into, size, offset);
    }
    std::string_view mapped() override { return file_.mapped(); }
    std::size_t ahead(std::uint64_t offset, std::size_t size) override {
        return file_.ahead(offset, size);
    }
    bool in_place(std::uint64_t offset) override { return file_.in_place(offset); }
    bool lost() override { return file_.lost(); }
    void drop(std::uint64_t offset, std::uint64_t size) override { file_.drop(offset, size); }
    void joined(std::uint64_t offset, std::uint64_t numbers, std::uint64_t due) override {
        file_.joined(offset, numbers, due);
    }

  private:
    File &file_;
};

struct Plan {
    unsigned jobs = 1;             // worker threads
    std::uint64_t size = 0;        // what the file's size was said to be
    std::uint64_t piece = 1 << 20; // bytes a worker takes at a time
    std::size_t buffer = 1 << 18;  // each thread's read buffer
    // Pieces handed out ahead of the join, per job, and all told at most
    // `most_ahead`: enough that the workers need not wait for the joining
    // thread when the system runs it late. On 15 busy CPUs, 1 GB took 171
    // ms with 4 a job, 128 ms with 16 and 80 to 101 ms with 64.
    unsigned window = 64;
    static constexpr std::uint64_t most_ahead = 1024;
    kernel::Isa isa = kernel::chosen();
};

// The scan of the file from `from` on, as resume() would give it on the
// same bytes: after a verdict `state.offset` is just after the last number.
// A read failure leaves its errno in `error`.
Result scan(File &file, const Plan &plan, int &error, const State &from = State{});

} // namespace sepcheck::parallel
