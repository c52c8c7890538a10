/*
 * Works out by the plainest means what an input must give, then sets the scanners and the case
 * reader against that answer. A token reader feeds the model of one case, and a loop over the
 * model gives the cases of a stream. The checks run the code under test over sources held in
 * memory and pass its results to one comparison. An empty string means agreement all the way up,
 * and other text tells the difference. Both in-memory sources keep views of the input rather than
 * copies, so the input must outlive them.
 */
#include "model.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "chunks.hpp"
#include "message.hpp"

namespace sepcheck::test {
namespace {

// The view made from the literal leaves out its closing NUL, so a zero byte is no white space and
// counts as part of a token.
bool space(char c) {
    return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos;
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}

// One pass over the input. `pos` moves past white space and whole numbers but never past a token
// that failed, and `error` means something only after a read returned false.
struct Reader {
    std::string_view in;
    std::size_t pos = 0;
    Error error;

    void place(std::size_t at) {
        const auto before = in.substr(0, at);
        error.line = 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
        const auto nl = before.rfind('\n');
        error.column = at - (nl == std::string_view::npos ? 0 : nl + 1) + 1;
    }

    // Returns false so that a read can fail in one statement. The text is cut before it is copied,
    // so `text_size` is the length kept and not the token's.
    bool fail(Fault f, std::size_t at, std::string text = {}) {
        error.fault = f;
        place(at);
        text = text.substr(0, kept_text);
        std::copy(text.begin(), text.end(), error.text);
        error.text_size = text.size();
        return false;
    }

    // Takes a number up to its last digit, whatever follows: "12x" gives 12, and the next read
    // fails at the x. `out` is written on success alone.
    bool read(std::int32_t &out) {
        while (pos < in.size() && space(in[pos]))
            ++pos;
        // Reached with trailing white space already skipped, so the place reported is just past
        // the last byte of the input.
        if (pos == in.size())
            return fail(Fault::ended, pos);
        const std::size_t start = pos;
        std::size_t at = pos;
        if (in[at] == '+' || in[at] == '-')
            ++at;
        std::size_t end = at;
        while (end < in.size() && digit(in[end]))
            ++end;
        // No digit after the optional sign: the whole token up to white space is reported, sign
        // included, so "+x1" is kept as "+x1" and not as its first bad byte.
        if (end == at) {
            std::size_t stop = start;
            while (stop < in.size() && !space(in[stop]))
                ++stop;
            return fail(Fault::unexpected, start, std::string(in.substr(start, stop - start)));
        }
        const auto digits = in.substr(at, end - at);
        // Leading zeros must not count towards the length. For "000" the search finds nothing,
        // `min` turns that into 3, and the significant part is empty; from_chars then leaves the
        // magnitude at its 0.
        const auto first = std::min(digits.find_first_not_of('0'), digits.size());
        const std::string_view significant = digits.substr(first);
        // No string made a number: the fuzzer's streams hold millions.
        long long magnitude = significant.size() > 10 ? -1 : 0;
        // At most ten digits get here, and 9999999999 fits a long long, so the conversion cannot
        // overflow. Longer numbers keep the -1 that marks them as too large.
        if (magnitude == 0)
            std::from_chars(significant.data(), significant.data() + significant.size(), magnitude);
        const long long value = in[start] == '-' ? -magnitude : magnitude;
        // The mark is tested on its own because its value, 1 or -1, would pass as in range. The
        // sign is applied in 64 bits, so that -2147483648 is accepted while 2147483648 is not.
        if (magnitude < 0 || value < INT32_MIN || value > INT32_MAX)
            return fail(Fault::out_of_range, start,
                        (at > start ? std::string(1, in[start]) : "") + std::string(significant));
        pos = end;
        out = static_cast<std::int32_t>(value);
        return true;
    }
};

} // namespace

Expected model(std::string_view input, std::size_t from) {
    Reader in;
    in.in = input;
    in.pos = from;
    Expected e;
    Result &r = e.result;
    // Takes the reader's fault and place first and then adds the item, since the assignment
    // replaces the whole error. `r` refers into `e`, so the returned copy carries it all, with
    // `used` still 0.
    const auto failed = [&](Item item, std::int64_t index, std::int64_t count) {
        r.error = in.error;
        r.error.item = item;
        r.error.index = index;
        r.error.count = count;
        return e;
    };
    // Both counts come before any number: "1 1 1 2" is a group A of one number, 1, and a group B
    // of one number, 2.
    std::int32_t counts[2];
    if (!in.read(counts[0]))
        return failed(Item::count_a, 0, 0);
    if (!in.read(counts[1]))
        return failed(Item::count_b, 0, 0);

    std::vector<std::int32_t> groups[2];
    // A count of zero or less reads nothing and leaves its group empty. The index in a failure
    // counts from 1.
    for (int g = 0; g < 2; ++g)
        for (std::int32_t i = 0; i < counts[g]; ++i) {
            std::int32_t v;
            if (!in.read(v))
                return failed(g == 0 ? Item::number_a : Item::number_b, i + 1, counts[g]);
            groups[g].push_back(v);
        }

    r.ok = true;
    r.count_a = counts[0];
    r.count_b = counts[1];
    const auto &a = groups[0];
    const auto &b = groups[1];
    // An empty group has no least element to dereference, so its extremes keep the values they
    // began with, and `difference` does not compare them.
    if (!a.empty()) {
        r.min_a = *std::min_element(a.begin(), a.end());
        r.max_a = *std::max_element(a.begin(), a.end());
    }
    if (!b.empty()) {
        r.min_b = *std::min_element(b.begin(), b.end());
        r.max_b = *std::max_element(b.begin(), b.end());
    }
    // Every number of one group below every number of the other, that is
    // below the least of it: each pair in turn took hours on the fuzzer's
    // long streams.
    const auto below = [](const std::vector<std::int32_t> &x, const std::vector<std::int32_t> &y) {
        // An empty group is below and above any other: this line answers for an empty `y`, and
        // all_of is true of an empty `x`. So a case with an empty group is a YES.
        if (y.empty())
            return true;
        const std::int32_t least = *std::min_element(y.begin(), y.end());
        return std::all_of(x.begin(), x.end(), [&](std::int32_t p) { return p < least; });
    };
    // The comparison is strict both ways: {1, 2} and {2, 3} share the 2, so neither lies below the
    // other and the answer is NO.
    r.yes = below(a, b) || below(b, a);
    // An offset in the whole input, not from the case's start, and white space after the last
    // number is left unread; the next case can start from it as it is.
    e.used = in.pos;
    return e;
}

// The loop ends because a case that succeeds has read at least its two counts. With "1 1 1 2\n"
// and `all`, the second round starts at 7, finds the end at the first count and adds nothing. An
// empty input thus gives no cases with `all`, but one failed case without it.
std::vector<Expected> model_cases(std::string_view input, bool all) {
    std::vector<Expected> out;
    std::size_t at = 0;
    for (;;) {
        Expected e = model(input, at);
        const Error &error = e.result.error;
        if (!e.result.ok && all && error.fault == Fault::ended && error.item == Item::count_a)
            break; // the input ends between two cases, or before the first
        out.push_back(e);
        if (!e.result.ok || !all)
            break;
        at = e.used;
    }
    return out;
}

std::string outcome(const Result &r) {
    if (r.ok)
        return r.yes ? "YES" : "NO";
    // The model's reader never gives this fault itself, so a fixed word is enough to tell such a
    // result from its outcomes.
    if (r.error.fault == Fault::unreadable)
        return "unreadable";
    return describe(r.error);
}

// The outcome is compared first, which covers the verdict and the error's message. Counts,
// extremes and bytes used are compared only for cases that succeeded, so callers may pass any
// `used` for a failed one.
std::string difference(const Expected &want, const Result &got, std::size_t used) {
    // Words only where they differ: a stream made for every comparison
    // took a tenth of the fuzzer's time.
    const Result &w = want.result;
    if (const std::string a = outcome(w), b = outcome(got); a != b)
        return "expected " + a + ", got " + b;
    if (w.ok && (w.count_a != got.count_a || w.count_b != got.count_b))
        return "counts differ";
    if (w.ok && !w.empty_a() && (w.min_a != got.min_a || w.max_a != got.max_a))
        return "extremes of group A differ";
    if (w.ok && !w.empty_b() && (w.min_b != got.min_b || w.max_b != got.max_b))
        return "extremes of group B differ";
    if (w.ok && want.used != used)
        return "expected " + std::to_string(want.used) + " bytes used, got " + std::to_string(used);
    return {};
}

std::vector<kernel::Isa> isas_here() {
    std::vector<kernel::Isa> out;
    for (const kernel::Isa isa : kernel::every_isa)
        if (kernel::runs_here(isa))
            out.push_back(isa);
    return out;
}

// One difference returns the whole table, the agreeing lines too, which shows whether it goes with
// the cut, the instruction set or both.
std::string disagreement(std::string_view input, const std::vector<std::size_t> &cuts,
                         const Expected &want) {
    static const std::vector<kernel::Isa> isas = isas_here();
    std::string out;
    bool differs = false;
    for (const kernel::Isa isa : isas)
        for (const bool cut : {false, true}) {
            if (cut && cuts.empty())
                continue; // the same reading again
            Chunks source(input, cut ? cuts : std::vector<std::size_t>{});
            const Result got = scan(source, isa);
            const std::string d = difference(want, got, static_cast<std::size_t>(got.state.offset));
            differs = differs || !d.empty();
            out += std::string(cut ? "cut" : "in one read") + ", " +
                   std::string(kernel::name(isa)) + ": " + (d.empty() ? "agrees" : d) + "\n";
        }
    return differs ? out : std::string();
}

// The failing place is tested before the end of the data, so a place at or past the end fails too
// instead of reading as the end. With `fail_at_` 10, a read of 100 bytes at 8 gives 2 bytes, and
// the next one, at 10, gives -EIO.
std::ptrdiff_t Memory::read_at(char *into, std::size_t size, std::uint64_t offset) {
    if (offset >= fail_at_)
        return -EIO;
    if (offset >= data_.size())
        return 0;
    // A read stops short of the bad place, as at a bad sector.
    const std::size_t n =
        std::min({size, most_, data_.size() - static_cast<std::size_t>(offset),
                  static_cast<std::size_t>(std::min<std::uint64_t>(fail_at_ - offset, SIZE_MAX))});
    std::memcpy(into, data_.data() + offset, n);
    bytes_read += n;
    return static_cast<std::ptrdiff_t>(n);
}

// The view keeps its length and only its contents change: with 10 bytes mapped, a cut to 4 leaves
// bytes 4 to 9 as zeros. The bytes are copied before the view is pointed at the copy, and a cut at
// or past the view's end does not count as a loss.
void Memory::cut(std::size_t size) {
    data_ = data_.substr(0, std::min(size, data_.size()));
    zeroed_ = std::string(view_);
    if (size < zeroed_.size())
        std::fill(zeroed_.begin() + static_cast<std::ptrdiff_t>(size), zeroed_.end(), '\0');
    view_ = zeroed_;
    cut_ = size < view_.size();
}

std::string parallel_disagreement(std::string_view input, const parallel::Plan &plan,
                                  std::size_t most, const Expected &want, std::size_t mapped) {
    Memory file(input, most, UINT64_MAX, mapped);
    int error = 0;
    const Result got = parallel::scan(file, plan, error);
    const std::string d = difference(want, got, got.ok ? got.state.offset : 0);
    if (d.empty())
        return d;
    // Lists the plan and the sizes so that the failing scan can be set up again from the message.
    return d + " (pieces of " + std::to_string(plan.piece) + ", " + std::to_string(plan.jobs) +
           " jobs, window " + std::to_string(plan.window) + ", buffer " +
           std::to_string(plan.buffer) + ", reads of at most " + std::to_string(most) +
           ", size said " + std::to_string(plan.size) + ", " + std::to_string(mapped) +
           " bytes mapped)";
}

} // namespace sepcheck::test

namespace sepcheck::test {

std::ptrdiff_t Device::read(char *into, std::size_t size) {
    if (ended_)
        return -EIO; // a terminal would wait here
    // upper_bound looks for a cut strictly past the place, so a read that starts on a cut runs to
    // the next one. With cuts at 4 and 9, a long read from 4 gives 5 bytes; stopping at 4 would
    // give 0, which means the end of input.
    std::size_t end = std::min(data_.size(), place_ + size);
    // The cuts are in order: the first past the place ends this read.
    const auto cut = std::upper_bound(cuts_.begin(), cuts_.end(), place_);
    if (cut != cuts_.end())
        end = std::min(end, *cut);
    const std::size_t n = end - std::min(end, place_);
    std::memcpy(into, data_.data() + place_, n);
    place_ += n;
    ended_ = n == 0;
    return static_cast<std::ptrdiff_t>(n);
}

// Returns a positive errno, where `read` returns a negative one. The distance is checked against
// what lies on that side before the place changes, so it cannot wrap, and a move by 0 also lets
// the device be read again after its end.
int Device::move(std::int64_t by) {
    if (!seekable_)
        return ESPIPE;
    if (by < 0 ? static_cast<std::size_t>(-by) > place_
               : static_cast<std::uint64_t>(by) > data_.size() - place_)
        return EINVAL;
    place_ = static_cast<std::size_t>(static_cast<std::int64_t>(place_) + by);
    ended_ = false;
    return 0;
}

// The fault is looked for before the count of cases, and the result before the seek error: a wrong
// answer is reported even where the input could not be given back. After the loop, too few cases
// are a difference as well.
std::string read_against(cases::Reader &reader, const std::vector<Expected> &want, int fault,
                         bool *struck) {
    cases::Case c;
    std::size_t k = 0;
    for (; reader.next(c); ++k) {
        const Result &got = c.result;
        // The failure the devices were made to give ends the reading, and
        // nothing may be answered for the case it struck, which may be one
        // after the last: a read that fails is no end of input.
        if (fault != 0 && c.error == fault && !got.ok) {
            if (struck != nullptr)
                *struck = true;
            return {};
        }
        if (k >= want.size())
            return "case " + std::to_string(c.number) + " was read, the model has " +
                   std::to_string(want.size());
        const std::string d =
            difference(want[k], got, got.ok ? static_cast<std::size_t>(got.state.offset) : 0);
        if (!d.empty())
            return "case " + std::to_string(c.number) + ": " + d;
        if (c.seek_error != 0) {
            if (fault != 0 && c.seek_error == fault) {
                if (struck != nullptr)
                    *struck = true;
                return {};
            }
            return "case " + std::to_string(c.number) + ": cannot give back";
        }
    }
    if (k != want.size())
        return std::to_string(k) + " cases read, the model has " + std::to_string(want.size());
    return {};
}

std::string read_cases(std::string_view input, const std::vector<Expected> &want, const Way &way,
                       const Reading &reading, cases::Device &device, parallel::File &file,
                       const std::function<std::size_t()> &place, int fault) {
    const auto [isa, all, cut, seekable, threads, mapped] = reading;
    // Left as it comes, as the program's is: the reader must not look at
    // bytes it was not given.
    const std::unique_ptr<char[]> buffer(new char[way.buffer]);
    cases::Stream stream(device, buffer.get(), way.buffer);
    cases::Settings settings;
    settings.all = all;
    settings.give_back = true;
    settings.plan.isa = isa;
    if (threads) {
        // Copying the plan replaces the instruction set given above, so it is set again. At least
        // two jobs are asked for even where the plan has one.
        settings.plan = *way.plan;
        settings.plan.isa = isa;
        settings.jobs = std::max(2u, way.plan->jobs);
        settings.spread = way.spread;
        settings.threads_from_numbers = 0;
        settings.threads_from_bytes = way.threads_from_bytes;
        settings.threads_in_place = way.in_place;
    }
    cases::Reader reader(stream, threads || mapped ? &file : nullptr,
                         threads ? way.plan->size : input.size(), settings);
    bool struck = false;
    // A struck fault ends the check here, since the place of the input after it is not compared.
    if (std::string d = read_against(reader, want, fault, &struck); !d.empty() || struck)
        return d;
    // A single case leaves the input just after it, or, where it cannot go
    // back, keeps what it read past for whoever reads on.
    if (!all && want.back().result.ok) {
        // `want` has an entry here: without `all` the model gives exactly one case. What the
        // stream kept, followed by what the device has not yet handed out, must be the input from
        // the case's end. For "1 1 1 2 and more", the place 7 with nothing kept passes, and so
        // does the place 16 with 9 bytes kept.
        const Expected &last = want.back();
        const std::size_t at = place();
        const std::string after = std::string(stream.rest()) + std::string(input.substr(at));
        if (after != input.substr(last.used))
            return "left the input at " + std::to_string(at) + " with " +
                   std::to_string(stream.rest().size()) + " bytes kept, expected " +
                   std::to_string(last.used);
    }
    return {};
}

namespace {

// One reading of `input` by the case reader from memory, against the
// model's cases.
std::string read_cases(std::string_view input, const std::vector<Expected> &want, const Way &way,
                       const Reading &reading) {
    Device device(input, reading.cut ? way.cuts : std::vector<std::size_t>{}, reading.seekable);
    Memory file(input, way.most, UINT64_MAX, reading.mapped ? input.size() : 0);
    // Stretches one byte longer than two pieces do not line up with the pieces: with pieces of 4
    // bytes, offsets 0 to 8 are copied and 9 to 17 read in place.
    if (way.plan && way.in_place == cases::Settings::InPlace::where_cheap)
        file.alternate = 2 * way.plan->piece + 1;
    return read_cases(input, want, way, reading, device, file, [&] { return device.place(); });
}

} // namespace

std::string cases_disagreement(std::string_view input, const std::vector<Expected> &every,
                               const Way &way, const Reading &reading) {
    const auto [isa, all, cut, seekable, threads, mapped] = reading;
    // A reading that cannot be made counts as agreement: threads need a plan, and threads or a
    // mapped file need an input that can seek. This lets the caller loop over all the
    // combinations.
    if ((threads && !way.plan) || ((threads || mapped) && !seekable))
        return {};
    const std::string d = read_cases(input, all ? every : model_cases(input, false), way, reading);
    if (d.empty())
        return d;
    return std::string(kernel::name(isa)) + (all ? ", --all" : "") +
           (cut ? ", cut" : ", in one read") + (seekable ? ", from a file" : ", from a pipe") +
           (threads ? ", by threads" : "") + (mapped ? ", mapped" : "") + ": " + d + "\n";
}

std::string cases_disagreement(std::string_view input, const Way &way, const Reading &reading) {
    return cases_disagreement(input, model_cases(input, true), way, reading);
}

// The model's cases are found once and shared by the readings with `all`. Of the 32 combinations
// for an instruction set, 20 are read where the way has a plan and 12 where it has none; the first
// difference ends the search.
std::string cases_disagreement(std::string_view input, const Way &way) {
    static const std::vector<kernel::Isa> isas = isas_here();
    const std::vector<Expected> every = model_cases(input, true);
    for (const kernel::Isa isa : isas)
        for (const bool all : {true, false})
            for (const bool cut : {false, true})
                for (const bool seekable : {false, true})
                    for (const bool threads : {false, true})
                        for (const bool mapped : {false, true})
                            if (std::string d = cases_disagreement(
                                    input, every, way, {isa, all, cut, seekable, threads, mapped});
                                !d.empty())
                                return d;
    return {};
}

} // namespace sepcheck::test
