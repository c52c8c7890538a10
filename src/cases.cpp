#include "cases.hpp"

#include <algorithm>
#include <cerrno>

namespace sepcheck::cases {

bool Stream::next(std::string_view &chunk) {
    if (!kept_.empty()) {
        chunk = kept_;
        kept_ = {};
        return true;
    }
    if (!head_.empty()) {
        chunk = last_ = head_;
        head_ = {};
        from_device_ = false;
        end_ += chunk.size();
        return true;
    }
    // The map may say to read some of its bytes instead: the device's place
    // is then moved past what the map gave, as after the map's end.
    const std::string_view view = mapped_ ? mapped_->mapped() : std::string_view();
    if (end_ < view.size()) {
        const std::size_t n = mapped_->ahead(end_, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                       view.size() - end_, parallel::view_step)));
        if (n > 0) {
            chunk = last_ = view.substr(static_cast<std::size_t>(end_), n);
            from_device_ = true;
            ahead_ += n; // the device's place has yet to move past them
            end_ += n;
            device_.progress(end_, taken, due);
            return true;
        }
    }
    if (ahead_ > 0) {
        if (const int e = device_.move(static_cast<std::int64_t>(ahead_)); e != 0) {
            error = e;
            return false;
        }
        ahead_ = 0;
    }
    if (ended_) {
        chunk = {};
        return true;
    }
    // What the scan has taken so far counts before a read that may wait.
    device_.progress(end_, taken, due);
    const std::ptrdiff_t n = device_.read(buffer_, size_);
    if (n < 0) {
        error = static_cast<int>(-n);
        return false;
    }
    chunk = last_ = {buffer_, static_cast<std::size_t>(n)};
    from_device_ = true;
    ended_ = n == 0;
    end_ += static_cast<std::uint64_t>(n);
    device_.progress(end_, taken, due);
    return true;
}

void Stream::go_on_at(std::uint64_t offset) {
    const std::uint64_t start = end_ - last_.size();
    if (offset <= end_) {
        // A scan never goes back before the chunk it was handed last.
        kept_ = last_.substr(static_cast<std::size_t>(std::max(offset, start) - start));
        return;
    }
    // Threads have read on by the file's offsets.
    kept_ = last_ = {};
    ahead_ += offset - end_;
    end_ = offset;
    ended_ = false;
}

int Stream::give_back() {
    if (!kept_.empty() && !from_device_)
        return ESPIPE;
    // Past what the threads or the map gave, and back over what was kept.
    const auto by = static_cast<std::int64_t>(ahead_) - static_cast<std::int64_t>(kept_.size());
    if (by != 0)
        if (const int e = device_.move(by); e != 0)
            return e;
    ahead_ = 0;
    kept_ = {};
    return 0;
}

namespace {

// A file whose mapped bytes the threads read in place as the settings say.
class Chosen final : public parallel::Forwarded {
  public:
    Chosen(parallel::File &file, Settings::InPlace how) : Forwarded(file), how_(how) {}
    bool in_place(std::uint64_t offset) override {
        return how_ == Settings::InPlace::always ||
               (how_ == Settings::InPlace::where_cheap && Forwarded::in_place(offset));
    }

  private:
    const Settings::InPlace how_;
};

} // namespace

// The counts, then the numbers: by several threads where there may be many
// in a large regular file, by one otherwise. A read failure leaves its
// errno in `error`.
Result Reader::scan(int &error) {
    Result r = resume(stream_, from_, Until::counts, settings_.plan.isa);
    if (!r.paused)
        return r;
    stream_.go_on_at(r.state.offset);
    const std::uint64_t left = size_ - std::min(size_, r.state.offset);
    if (file_ && settings_.jobs > 1 && due(r.state) >= settings_.threads_from_numbers &&
        left >= settings_.threads_from_bytes) {
        parallel::Plan plan = settings_.plan;
        plan.size = size_;
        plan.jobs = settings_.jobs;
        // No more threads than have a few pieces each: on a small file,
        // fewer are faster. On 15 CPUs, 23 MB of 32-bit numbers took 0.58
        // of one thread's time with 8 threads and 0.69 with 15; 17 MB of
        // single digits 1.14 with 2 threads and 0.75 with 4.
        constexpr std::uint64_t per_thread = std::uint64_t{4} << 20;
        constexpr std::uint64_t fewest = 4;
        if (settings_.spread)
            plan.jobs = static_cast<unsigned>(
                std::min<std::uint64_t>(std::max(left / per_thread, fewest), plan.jobs));
        Chosen chosen(*file_, settings_.threads_in_place);
        return parallel::scan(chosen, plan, error, r.state);
    }
    return resume(stream_, r.state, Until::verdict, settings_.plan.isa);
}

// A mapped file cut while it was read: its lost pages read as zeros,
// so that what the scan made of them is no outcome. The case is read again,
// by one thread, as the file now is, and ends as a short read would.
Result Reader::read(int &error) {
    Result r = scan(error);
    if (!r.ok && file_ && file_->lost()) {
        parallel::Plan one = settings_.plan;
        one.jobs = 1;
        one.size = 0; // no pieces: one thread from the case's start
        error = 0;
        r = parallel::scan(*file_, one, error, from_);
    }
    if (r.ok)
        stream_.go_on_at(r.state.offset);
    return r;
}

bool Reader::next(Case &c) {
    if (over_)
        return false;
    c = Case{};
    c.number = ++cases_;
    int error = 0;
    c.result = read(error);
    c.error = error ? error : stream_.error;
    const Result &r = c.result;
    if (!r.ok) {
        over_ = true;
        // With --all, the input may end between two cases, or before the
        // first: no case at all is zero cases.
        return !(settings_.all && r.error.fault == Fault::ended && r.error.item == Item::count_a);
    }
    if (settings_.all) {
        from_ = next_case(r.state);
        return true;
    }
    over_ = true;
    if (settings_.give_back)
        if (const int e = stream_.give_back(); e != ESPIPE)
            c.seek_error = e;
    return true;
}

} // namespace sepcheck::cases
