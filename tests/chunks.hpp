// An in-memory source that hands out its bytes in pieces cut at chosen
// offsets, so that tests can see how the scanner copes with every edge.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "scan.hpp"

namespace sepcheck::test {

class Chunks final : public Source {
  public:
    // `cuts` are increasing offsets into `data` at which a chunk ends.
    explicit Chunks(std::string_view data, std::vector<std::size_t> cuts = {})
        : data_(data), cuts_(std::move(cuts)) {}

    bool next(std::string_view &chunk) override {
        ++calls_;
        if (ended_)
            return false; // a terminal would wait here for a second end of input
        std::size_t end = data_.size();
        while (cut_ < cuts_.size() && cuts_[cut_] <= given_)
            ++cut_;
        if (cut_ < cuts_.size() && cuts_[cut_] < end)
            end = cuts_[cut_];
        chunk = data_.substr(given_, end - given_);
        ended_ = chunk.empty();
        given_ = end;
        return true;
    }

    std::size_t calls() const { return calls_; }

  private:
    std::string_view data_;
    std::vector<std::size_t> cuts_;
    std::size_t cut_ = 0;
    std::size_t given_ = 0;
    bool ended_ = false;
    std::size_t calls_ = 0;
};

// Cuts `data` into pieces of `size` bytes.
inline std::vector<std::size_t> every(std::size_t size, std::size_t length) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = size; at < length; at += size)
        cuts.push_back(at);
    return cuts;
}

} // namespace sepcheck::test
