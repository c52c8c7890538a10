#include "parallel.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "kernel/blocks.hpp"

namespace sepcheck::parallel {
namespace {

constexpr std::uint64_t no_end = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t none = no_end; // no such offset

// A thread's read buffer.
struct Buffer {
    char *data;
    std::size_t size;
};

// Sets `bytes` to up to `size` bytes of the file at `offset`: where they lie,
// where the file is mapped there and they are to be read `in_place`, and
// otherwise read into `buffer`, at most as many as it holds. Returns how
// many, 0 at the end of the file, or -errno.
std::ptrdiff_t bytes_at(File &file, std::uint64_t offset, std::uint64_t size, Buffer buffer,
                        bool in_place, std::string_view &bytes) {
    const std::string_view mapped = in_place ? file.mapped() : std::string_view();
    if (offset < mapped.size()) {
        const auto n =
            static_cast<std::size_t>(std::min({size, view_step, mapped.size() - offset}));
        bytes = mapped.substr(static_cast<std::size_t>(offset), n);
        return static_cast<std::ptrdiff_t>(n);
    }
    const std::ptrdiff_t n = file.read_at(
        buffer.data, static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size, size)), offset);
    bytes = {buffer.data, n > 0 ? static_cast<std::size_t>(n) : 0};
    return n;
}

// Hands out the bytes from `at` up to `end` of the file: where they lie in a
// mapped file read `in_place`, or through one buffer.
// A file that ends sooner ends the stretch there. A stretch that ends
// `open` goes on past `end` to the first white space, so that it ends
// where a number does however long the number is.
class Stretch final : public Source {
  public:
    Stretch(File &file, Buffer buffer, bool in_place, std::uint64_t at, std::uint64_t end,
            bool open = false)
        : file_(file), buffer_(buffer), in_place_(in_place), at_(at), end_(end), open_(open) {}

    bool next(std::string_view &chunk) override {
        chunk = {};
        if (at_ >= end_ && !open_)
            return true;
        const std::uint64_t want = at_ >= end_ ? buffer_.size : end_ - at_;
        const std::ptrdiff_t n = bytes_at(file_, at_, want, buffer_, in_place_, chunk);
        if (n < 0) {
            error = static_cast<int>(-n);
            return false;
        }
        if (at_ >= end_) {
            // Past the end: up to the first white space, where the stretch
            // now ends.
            const auto space = std::find_if(chunk.begin(), chunk.end(), [](char c) {
                return blocks::is_space(static_cast<unsigned char>(c));
            });
            if (space != chunk.end() || n == 0) {
                chunk = chunk.substr(0, static_cast<std::size_t>(space - chunk.begin()));
                open_ = false;
            }
            end_ = at_ + chunk.size();
        }
        at_ += chunk.size();
        if (n == 0)
            end_ = at_;
        return true;
    }

    int error = 0;

  private:
    File &file_;
    const Buffer buffer_;
    const bool in_place_;
    std::uint64_t at_;
    std::uint64_t end_;
    bool open_;
};

// Stretches start and end at white space, so that no number crosses from
// one to the next. A search for it looks no further than `limit`, about a
// piece ahead, so that a token longer than a piece costs the threads no
// more than one thread pays to read it; and never as far as the size the
// file was said to have, since bytes written there later may yet go on the
// number before it.

// The offset of the first white space in [x, limit), or where the file now
// ends if that comes first; `none` where there is neither, or a read failed.
std::uint64_t space_at(File &file, std::uint64_t x, std::uint64_t limit, Buffer buffer,
                       bool in_place, bool &failed) {
    std::size_t look = std::min<std::size_t>(buffer.size, 4096);
    while (x < limit) {
        std::string_view bytes;
        const std::ptrdiff_t n =
            bytes_at(file, x, std::min<std::uint64_t>(look, limit - x), buffer, in_place, bytes);
        if (n < 0)
            break;
        if (n == 0)
            return x; // the file has shrunk: it ends here
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if (blocks::is_space(static_cast<unsigned char>(bytes[i])))
                return x + i;
        x += static_cast<std::uint64_t>(n);
        look = buffer.size; // a long token: larger reads from here on
    }
    failed = true;
    return none;
}

// The offset of the last white space in [from, to), or `from` where there is
// none: the stretch before the file's stated end stops there, and the one
// thread that reads on past it reads the last number whole.
std::uint64_t space_before(File &file, std::uint64_t from, std::uint64_t to, Buffer buffer,
                           bool in_place, bool &failed) {
    while (to > from) {
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::min<std::size_t>(buffer.size, 4096), to - from));
        std::string_view bytes;
        const std::ptrdiff_t n = bytes_at(file, to - want, want, buffer, in_place, bytes);
        if (n < 0) {
            failed = true;
            return none;
        }
        for (auto i = bytes.size(); i-- > 0;)
            if (blocks::is_space(static_cast<unsigned char>(bytes[i])))
                return to - want + i;
        to -= want; // a short read is a shrunk file: what it lacks is no space
    }
    return from;
}

// What a worker found in its stretch, taken as if it lay inside one group.
struct Summary {
    std::uint64_t piece = no_end; // which piece; no_end while the slot waits
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    bool clean = false;  // white space and numbers in range only
    bool failed = false; // a read failed, or no white space was found near an edge
    std::int32_t numbers = 0;
    std::int32_t min = 0;
    std::int32_t max = 0;
    std::uint64_t lines = 0;      // line ends in the stretch
    std::uint64_t line_start = 0; // the first byte after the last of them
};

class Join {
  public:
    Join(File &file, const Plan &plan, std::uint64_t first, std::uint64_t pieces)
        : file_(file), plan_(plan), first_(first), pieces_(pieces),
          slots_(std::clamp<std::uint64_t>(std::uint64_t{plan.jobs} * plan.window, 1,
                                           Plan::most_ahead)) {}

    // Piece k, read where it lies in a mapped file (`in_place`) or copied.
    Summary summarize(std::uint64_t k, Buffer buffer, bool in_place) {
        Summary s;
        s.piece = k;
        s.begin = k == 0 ? first_ : edge(k, buffer, in_place, s.failed);
        if (s.failed)
            return s;
        s.end = k + 1 == pieces_
                    ? space_before(file_, s.begin, plan_.size, buffer, in_place, s.failed)
                    : edge(k + 1, buffer, in_place, s.failed);
        if (s.failed)
            return s;
        State from;
        from.counted = true;
        from.count_a = std::numeric_limits<std::int32_t>::max();
        from.offset = s.begin;
        Stretch stretch(file_, buffer, in_place, s.begin, s.end);
        const Result r = resume(stretch, from, Until::pause, plan_.isa);
        s.failed = stretch.error != 0;
        s.clean = r.paused;
        if (s.clean)
            s.end = r.state.offset; // sooner, where the file has shrunk
        s.numbers = r.state.done;
        s.min = r.state.min_a;
        s.max = r.state.max_a;
        s.lines = r.state.lines;
        s.line_start = r.state.line_start;
        return s;
    }

    // Where piece k begins: the first white space at its nominal start or
    // within a piece after it, short of the stated size.
    std::uint64_t edge(std::uint64_t k, Buffer buffer, bool in_place, bool &failed) {
        const std::uint64_t at = begins(k);
        return space_at(file_, at, std::min(at + plan_.piece, plan_.size), buffer, in_place,
                        failed);
    }

    // Where piece k would begin, but for the white space it waits for.
    std::uint64_t begins(std::uint64_t k) const { return first_ + k * plan_.piece; }

    // Each waiter is woken only when what it waits for has come: a worker
    // when a slot is freed, the joining thread when the piece it waits for
    // is summarized. Waking every thread on every piece cost more than the
    // scan on many CPUs. Worker `share` of `open` takes no piece before
    // every worker is made; once the pieces run out it summarizes again
    // those whose summaries are late, and then waits for the end of the
    // round to drop its share of what the round read.
    void work(Buffer buffer, unsigned share) {
        // Copied pieces to go before the file is asked again whether to read
        // in place: on 330 MB that the page cache holds in 4 KiB pages, on 7
        // CPUs, asking for every piece took 1.06 times as long as copying
        // them all, asking for every fourth 0.99 to 1.01.
        constexpr unsigned copied_before_asking = 3;
        unsigned copying = 0;
        for (;;) {
            std::uint64_t k = none;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++idle_;
                room_.wait(lock, [&] {
                    return stop_ || (workers_ > 0 && (out() || next_ < joined_ + slots_.size()));
                });
                --idle_;
                if (!stop_ && out() && (k = late()) == none)
                    room_.wait(lock, [&] { return stop_; });
                if (stop_) {
                    const std::uint64_t part = (dropped_ - first_) / workers_;
                    const std::uint64_t from = first_ + share * part;
                    lock.unlock();
                    file_.drop(from, share + 1 == workers_ ? dropped_ - from : part);
                    return;
                }
                if (k == none)
                    k = next_++;
            }
            bool in_place = false;
            if (copying > 0)
                --copying;
            else if (!(in_place = file_.in_place(begins(k))))
                copying = copied_before_asking;
            Summary s = summarize(k, buffer, in_place);
            bool awaited = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Of a piece summarized twice, the first summary counts.
                Summary &slot = slots_[k % slots_.size()];
                if (k >= joined_ && slot.piece != k) {
                    slot = s;
                    awaited = k == awaited_;
                    // The one thread reads on from a piece that failed: no
                    // piece after it will be joined.
                    if (s.failed)
                        last_ = std::min(last_, k);
                }
            }
            if (awaited)
                done_.notify_one();
        }
    }

    // The workers made, `workers` of them, may start. Made while others
    // already scanned, they took up to 16 ms to start on 10 busy CPUs
    // (reading by copy), against 1.5 ms this way.
    void open(unsigned workers) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            workers_ = std::max(1u, workers);
        }
        room_.notify_all();
    }

    // Waits for piece k's summary and frees its slot.
    Summary take(std::uint64_t k) {
        Summary s;
        bool idle;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            Summary &slot = slots_[k % slots_.size()];
            awaited_ = k;
            done_.wait(lock, [&] { return slot.piece == k; });
            awaited_ = no_end;
            s = slot;
            slot.piece = no_end;
            joined_ = k + 1;
            idle = idle_ > 0;
        }
        if (idle)
            room_.notify_one();
        return s;
    }

    // Ends the round: the workers stop, each dropping its share of the
    // file from where the round began up to `read`.
    void finish(std::uint64_t read) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            dropped_ = std::max(read, first_);
        }
        room_.notify_all();
    }

  private:
    // No piece is left to hand out.
    bool out() const { return next_ >= pieces_ || next_ > last_; }

    // The first piece handed out and not yet summarized, nor taken up
    // again: the worker that has it may have been stopped by the system
    // for a while, as on a busy machine, and the round would end only when
    // it goes on. `none` where there is no such piece.
    std::uint64_t late() {
        const std::uint64_t end = std::min(next_, last_ == no_end ? next_ : last_ + 1);
        for (std::uint64_t k = std::max(again_, joined_); k < end; ++k)
            if (slots_[k % slots_.size()].piece != k) {
                again_ = k + 1;
                return k;
            }
        again_ = end;
        return none;
    }

    File &file_;
    const Plan &plan_;
    const std::uint64_t first_;  // where the stretches begin: just after the counts
    const std::uint64_t pieces_; // how many
    std::mutex mutex_;
    std::condition_variable room_;   // a slot is free, or the workers stop
    std::condition_variable done_;   // the piece the joining thread waits for is in
    std::vector<Summary> slots_;     // piece k waits in slot k % size
    std::uint64_t next_ = 0;         // the next piece to hand out
    std::uint64_t joined_ = 0;       // pieces joined so far
    std::uint64_t awaited_ = no_end; // the piece the joining thread waits for
    unsigned idle_ = 0;              // workers waiting for a slot
    std::uint64_t last_ = no_end;    // the last piece worth summarizing
    std::uint64_t again_ = 0;        // pieces below it are not summarized again
    unsigned workers_ = 0;           // made, once all are
    std::uint64_t dropped_ = 0;      // the round's end, for the drop
    bool stop_ = false;
};

// Folds a clean stretch wholly inside the group in hand into the state.
void fold(State &s, const Summary &sum) {
    std::int32_t &min = s.in_b ? s.min_b : s.min_a;
    std::int32_t &max = s.in_b ? s.max_b : s.max_a;
    if (sum.numbers > 0) {
        min = std::min(min, sum.min);
        max = std::max(max, sum.max);
    }
    s.done += sum.numbers;
    s.offset = sum.end;
    s.lines += sum.lines;
    if (sum.lines > 0)
        s.line_start = sum.line_start;
}

// How a round of the threads ended: the scan's outcome, or the state that
// the next step goes on from.
struct Round {
    enum class Next : std::uint8_t {
        done,  // `result` is the outcome of the scan
        again, // a read failed, or a token ran past a piece: one thread reads
               // on from `state`, and the workers start again past it
        rest,  // one thread reads the rest of the file from `state`
    };
    Next next = Next::rest;
    State state;
    Result result;
};

Round done(const Result &r) {
    Round round;
    round.next = Round::Next::done;
    round.result = r;
    return round;
}

Round go_on(Round::Next next, const State &s) {
    Round round;
    round.next = next;
    round.state = s;
    return round;
}

// One scan of a file: the counts and the first piece read by one thread,
// then rounds of workers, then the rest by one thread again.
class Scan {
  public:
    // One block holds every thread's buffer, made before any worker runs
    // and left untouched until each reads into its own: memory a thread
    // maps while others run costs every CPU of the process a flush of its
    // address translations, which under a hypervisor took milliseconds a
    // run.
    Scan(File &file, const Plan &plan, int &error)
        : file_(file), plan_(plan), error_(error), most_(std::max(1u, plan.jobs)),
          memory_(new char[std::size_t{most_ + 1} * plan.buffer]) {}

    Result run(const State &from) {
        // The counts come first, read as they always are.
        State state = from;
        if (!state.counted) {
            const Result counts = serial(from, no_end, Until::counts);
            if (!counts.paused)
                return counts;
            state = counts.state;
        }
        for (;;) {
            const Round round = threads(state);
            if (round.next == Round::Next::done)
                return round.result;
            state = round.state;
            if (round.next == Round::Next::rest)
                break;
        }
        // What the stretches did not settle: the rest of the file, and
        // whatever it has gained since its size was taken.
        const Result r = serial(state, no_end, Until::verdict);
        // A file that ends short of its stated size has been cut while it
        // was read, and the stretches may hold bytes it no longer has: one
        // thread reads it again as it is now.
        if (!r.ok && r.error.fault == Fault::ended && r.error.offset < plan_.size)
            return serial(from, no_end, Until::verdict);
        return r;
    }

  private:
    Buffer buffer_of(unsigned i) const {
        return Buffer{memory_.get() + i * plan_.buffer, plan_.buffer};
    }

    // The joining thread's own reading, from `from` up to `end`.
    Result serial(const State &from, std::uint64_t end, Until until, bool open = false) {
        Stretch stretch(file_, buffer_of(most_), file_.in_place(from.offset), from.offset, end,
                        open);
        Result r = resume(stretch, from, until, plan_.isa);
        error_ = stretch.error;
        return r;
    }

    // The joining thread reads the first piece itself, before any worker
    // starts, so that a case that ends in it is answered without them. It
    // does so again after a token that no piece's edge could cut: a piece
    // on, through to the end of the number there however long it is, and
    // then the workers take up the rest.
    Round threads(const State &from) {
        const std::uint64_t head_at = from.offset + plan_.piece;
        if (head_at >= plan_.size)
            return go_on(Round::Next::rest, from);
        const Result head = serial(from, head_at, Until::pause, true);
        if (!head.paused)
            return done(head);
        // A number that runs on to the size the file was said to have may
        // yet go on in bytes written there later: one thread reads it all
        // as a stream would.
        if (head.state.offset >= plan_.size)
            return go_on(Round::Next::rest, from);
        return join(head.state);
    }

    // The workers summarize the pieces from `from` on, and this thread joins
    // them in order.
    Round join(State state) {
        const std::uint64_t first = state.offset;
        const std::uint64_t pieces =
            plan_.size > first ? (plan_.size - first + plan_.piece - 1) / plan_.piece : 0;
        Join join(file_, plan_, first, pieces);
        std::vector<std::thread> workers;
        const auto jobs = static_cast<unsigned>(std::min<std::uint64_t>(plan_.jobs, pieces));
        for (unsigned i = 0; i < jobs; ++i) {
            try {
                workers.emplace_back([&join, mine = buffer_of(i), i] { join.work(mine, i); });
            } catch (const std::system_error &) {
                break; // as many as the system gives
            }
        }
        join.open(static_cast<unsigned>(workers.size()));
        Round round = go_on(Round::Next::rest, state);
        for (std::uint64_t k = 0; k < pieces && !workers.empty(); ++k) {
            const Summary sum = join.take(k);
            // A read failed, or a token ran on past a whole piece: one
            // thread reads on from here, and the workers start again past
            // it. Where the file changed under the workers, so that their
            // stretches no longer meet, one thread reads the rest.
            if (sum.failed) {
                round.next = Round::Next::again;
                break;
            }
            if (sum.begin != state.offset)
                break;
            const std::int32_t remaining =
                (state.in_b ? state.count_b : state.count_a) - state.done;
            if (sum.clean && sum.numbers < remaining) {
                fold(state, sum);
            } else {
                // The group ends here, or something that is not a number
                // stands here: read it as one thread would.
                const Result r = serial(state, sum.end, Until::pause);
                if (!r.paused) {
                    round = done(r);
                    break;
                }
                state = r.state;
            }
            file_.joined(state.offset, taken(state), due(state));
            round.state = state;
        }
        join.finish(state.offset);
        for (auto &worker : workers)
            worker.join();
        return round;
    }

    File &file_;
    const Plan &plan_;
    int &error_;
    const unsigned most_; // worker threads at most
    const std::unique_ptr<char[]> memory_;
};

} // namespace

Result scan(File &file, const Plan &plan, int &error, const State &from) {
    return Scan(file, plan, error).run(from);
}

} // namespace sepcheck::parallel
