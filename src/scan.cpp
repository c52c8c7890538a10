#include "scan.hpp"

#include <algorithm>
#include <cstring>

#include "kernel/blocks.hpp"
#include "kernel/kernel.hpp"

namespace sepcheck {
namespace {

using blocks::is_digit;
using blocks::is_space;

using blocks::max_positive;

constexpr auto stride = static_cast<std::ptrdiff_t>(kernel_stride);
constexpr std::uint64_t max_negative = max_positive + 1;

// Reads integers as "%d" does (white space, an optional sign, digits, ending
// at the first byte that is not a digit), pulling chunks from the source as
// a number or a run of white space crosses their edges.
class Scanner {
  public:
    Scanner(Source &source, kernel::Isa isa, const State &at, bool pausable)
        : source_(source), base_(at.offset), lines_(at.lines), line_start_(at.line_start),
          pausable_(pausable), kernel_(kernel::kernel(isa)), count_(kernel::lines(isa)) {}

    // Reads one integer into `out`. On failure, fills in the error's fault,
    // position and text, and returns false.
    bool read(std::int32_t &out);

    // Reads `count` numbers into a group's extremes; on failure, `done`
    // tells how many were read.
    bool group(std::int32_t count, std::int32_t &min, std::int32_t &max, std::int32_t &done);

    Error &error() { return error_; }
    // The source ran out between numbers, and the scan may pause there.
    bool paused() const { return paused_; }
    // Puts where the next byte to read stands in the whole input into `s`.
    void place(State &s) const {
        s.offset = offset();
        s.lines = lines_;
        s.line_start = line_start_;
        // Line ends among the bytes used of the chunk in hand.
        count_lines(pos_, s.lines, s.line_start);
    }
    std::uint64_t taken() const { return taken_; }

  private:
    bool refill();
    void count_lines(const char *to, std::uint64_t &lines, std::uint64_t &line_start) const;
    void account();
    void catch_up();
    void locate(std::uint64_t offset);
    void keep(const char *from, const char *to);
    void keep_number(const char *from, const char *to);
    bool fault(Fault f, std::uint64_t offset, const char *token = nullptr);
    std::uint64_t offset() const { return base_ + static_cast<std::uint64_t>(pos_ - begin_); }

    Source &source_;
    const char *begin_ = nullptr;
    const char *pos_ = nullptr;
    const char *end_ = nullptr;
    const char *counted_ = nullptr; // the line ends before it are in lines_
    std::uint64_t base_;            // offset of begin_ in the whole input
    std::uint64_t lines_;           // line ends before counted_
    std::uint64_t line_start_;      // offset of the first byte after the last of them
    bool eof_ = false;
    bool failed_ = false;
    const bool pausable_;
    bool paused_ = false;
    bool significant_ = false;    // a digit other than a leading zero has been kept
    std::uint64_t taken_ = 0;     // numbers of the groups taken so far
    const kernel::Kernel kernel_; // null where every number goes through read()
    const kernel::LineCount count_;
    Error error_;
};

// Moves to the next chunk. Returns false at the end of input or when the
// source fails; past the end the source is not asked again, since a
// terminal would wait for a second end of input.
bool Scanner::refill() {
    if (eof_ || failed_)
        return false;
    account();
    base_ += static_cast<std::uint64_t>(end_ - begin_);
    std::string_view chunk;
    source_.taken = taken_;
    if (!source_.next(chunk)) {
        failed_ = true;
        chunk = {};
    }
    if (chunk.empty())
        eof_ = true;
    begin_ = pos_ = counted_ = chunk.data();
    end_ = begin_ + chunk.size();
    return !chunk.empty();
}

// Adds the line ends among the bytes of the chunk from counted_ to `to` to
// `lines`, and moves `line_start` past the last of them.
void Scanner::count_lines(const char *to, std::uint64_t &lines, std::uint64_t &line_start) const {
    const kernel::LineEnds ends = count_(counted_, static_cast<std::size_t>(to - counted_));
    lines += ends.count;
    if (ends.last)
        line_start = base_ + static_cast<std::uint64_t>(ends.last - begin_) + 1;
}

// Lines are counted apart from the numbers, which keeps the byte loop and
// the kernel free of that work; they are needed only for messages. What is
// left of a chunk is counted as the scanner leaves it.
void Scanner::account() {
    count_lines(end_, lines_, line_start_);
}

// The bytes the kernel has just read are counted while they are still in
// the cache: counted after the kernel had read a whole mapped mebibyte,
// 1 GB of single digits took 27 ms to count, against 11 ms in L2.
void Scanner::catch_up() {
    count_lines(pos_, lines_, line_start_);
    counted_ = pos_;
}

// Sets the error's line and column for a byte at `offset`. That byte lies in
// the current chunk, or is the start of a token that began in an earlier one;
// a token holds no line end, so the lines before the chunk are all before it.
void Scanner::locate(std::uint64_t offset) {
    const auto in_chunk = static_cast<std::uint64_t>(end_ - begin_);
    const auto size = static_cast<std::size_t>(
        offset > base_ ? std::min<std::uint64_t>(offset - base_, in_chunk) : 0);
    std::uint64_t lines = lines_;
    std::uint64_t start = line_start_;
    // A token starts at or past counted_: the lines are counted only
    // after the kernel, between numbers.
    count_lines(std::max(begin_ + size, counted_), lines, start);
    error_.line = lines + 1;
    error_.column = offset - start + 1;
    error_.offset = offset;
}

void Scanner::keep(const char *from, const char *to) {
    const auto room = kept_text - error_.text_size;
    const auto n = std::min(room, static_cast<std::size_t>(to - from));
    std::memcpy(error_.text + error_.text_size, from, n);
    error_.text_size += n;
}

// Keeps what a message shows of a number: its sign, then its digits from
// the first that is not a zero, so that leading zeros do not crowd out the
// digits that put it out of range.
void Scanner::keep_number(const char *from, const char *to) {
    if (from != to && error_.text_size == 0 && !is_digit(static_cast<unsigned char>(*from))) {
        keep(from, from + 1); // the sign
        ++from;
    }
    while (from != to && !significant_ && *from == '0')
        ++from;
    if (from != to)
        significant_ = true;
    keep(from, to);
}

// Records a fault at `offset` and, for a bad token that starts there (whose
// bytes in the current chunk begin at `token`), gathers its text: what a
// range fault shows is the number's digits, what any other shows runs up to
// the next white space.
bool Scanner::fault(Fault f, std::uint64_t offset, const char *token) {
    error_.fault = f;
    locate(offset);
    if (!token)
        return false;
    if (f == Fault::out_of_range)
        keep_number(token, pos_);
    else
        keep(token, pos_);
    while (error_.text_size < kept_text) {
        if (pos_ == end_ && !refill())
            break;
        const auto c = static_cast<unsigned char>(*pos_);
        if (f == Fault::out_of_range ? !is_digit(c) : is_space(c))
            break;
        keep(pos_, pos_ + 1);
        ++pos_;
    }
    if (failed_)
        error_.fault = Fault::unreadable;
    return false;
}

bool Scanner::read(std::int32_t &out) {
    for (;;) {
        while (pos_ != end_ && is_space(static_cast<unsigned char>(*pos_)))
            ++pos_;
        if (pos_ != end_)
            break;
        if (!refill()) {
            paused_ = pausable_ && !failed_;
            return fault(failed_ ? Fault::unreadable : Fault::ended, offset());
        }
    }

    error_.text_size = 0;
    significant_ = false;
    const std::uint64_t start = offset();
    const char *token = pos_; // where the token's bytes in this chunk begin
    const bool negative = *pos_ == '-';
    if (negative || *pos_ == '+')
        ++pos_;
    const std::uint64_t limit = negative ? max_negative : max_positive;
    std::uint64_t value = 0;
    bool digits = false;
    for (;;) {
        while (pos_ != end_ && is_digit(static_cast<unsigned char>(*pos_))) {
            value = value * 10 + static_cast<unsigned char>(*pos_ - '0');
            ++pos_;
            digits = true;
            if (value > limit)
                return fault(Fault::out_of_range, start, token);
        }
        if (pos_ != end_)
            break;
        // The token goes on into the next chunk: keep what a message would
        // show of it, as this chunk is about to be replaced.
        keep_number(token, end_);
        const bool more = refill();
        token = pos_;
        if (!more) {
            if (failed_)
                return fault(Fault::unreadable, offset());
            break; // the end of input ends the number
        }
    }
    if (!digits)
        return fault(Fault::unexpected, start, token);
    const auto signed_value = static_cast<std::int64_t>(value);
    out = static_cast<std::int32_t>(negative ? -signed_value : signed_value);
    return true;
}

bool Scanner::group(std::int32_t count, std::int32_t &min, std::int32_t &max, std::int32_t &done) {
    done = 0;
    while (done < count) {
        if (kernel_ && pos_ - begin_ >= kernel::lookback && end_ - pos_ >= kernel::reach) {
            // At most a stride at a time, so that the line count after it
            // finds its bytes in the cache.
            const char *to = end_ - pos_ > stride ? pos_ + stride : end_;
            kernel::Extremes extremes = {min, max};
            const kernel::Stop stop = kernel_(pos_, to, count - done, extremes);
            const bool moved = stop.at != pos_;
            pos_ = stop.at;
            done += stop.taken;
            taken_ += static_cast<std::uint64_t>(stop.taken);
            min = extremes.min;
            max = extremes.max;
            catch_up();
            if (done == count)
                break;
            // Stopped short of the stride's end, most likely: the kernel
            // goes on from there. Where it stopped at something else, the
            // next call does not move, and the byte reader takes over.
            if (moved && to != end_)
                continue;
        }
        std::int32_t value;
        if (!read(value))
            return false;
        min = std::min(min, value);
        max = std::max(max, value);
        ++done;
        ++taken_;
    }
    return true;
}

} // namespace

bool separated(const Result &r) {
    return r.empty_a() || r.empty_b() || r.max_a < r.min_b || r.max_b < r.min_a;
}

Result resume(Source &source, const State &from, Until until, kernel::Isa isa) {
    Scanner in(source, isa, from, until == Until::pause);
    Result r;
    State &s = r.state;
    s = from;
    const auto stopped = [&](Item item, std::int64_t index, std::int64_t count) {
        source.taken = in.taken();
        in.place(s);
        r.paused = in.paused();
        if (!r.paused) {
            r.error = in.error();
            r.error.item = item;
            r.error.index = index;
            r.error.count = count;
        }
        return r;
    };

    source.due = due(s);
    if (!s.counted) {
        if (!in.read(s.count_a))
            return stopped(Item::count_a, 0, 0);
        if (!in.read(s.count_b))
            return stopped(Item::count_b, 0, 0);
        s.counted = true;
        source.due = due(s);
        if (until == Until::counts) {
            in.place(s);
            r.paused = true;
            return r;
        }
    }
    std::int32_t done = 0;
    if (!s.in_b) {
        const bool whole = in.group(s.count_a - s.done, s.min_a, s.max_a, done);
        s.done += done;
        if (!whole)
            return stopped(Item::number_a, std::int64_t{s.done} + 1, s.count_a);
        s.in_b = true;
        s.done = 0;
    }
    const bool whole = in.group(s.count_b - s.done, s.min_b, s.max_b, done);
    s.done += done;
    if (!whole)
        return stopped(Item::number_b, std::int64_t{s.done} + 1, s.count_b);

    // An empty group keeps its starting extremes; the verdict does not look
    // at them.
    r.ok = true;
    r.count_a = s.count_a;
    r.count_b = s.count_b;
    r.max_a = s.max_a;
    r.min_a = s.min_a;
    r.max_b = s.max_b;
    r.min_b = s.min_b;
    r.yes = separated(r);
    in.place(s);
    source.taken = in.taken();
    return r;
}

Result scan(Source &source, kernel::Isa isa) {
    return resume(source, State{}, Until::verdict, isa);
}

} // namespace sepcheck
