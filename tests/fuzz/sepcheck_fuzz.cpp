// libFuzzer target: any bytes, read in one piece, cut into reads at offsets
// drawn from the bytes themselves (with the widest block path and with the
// baseline one), and read a byte at a time without blocks, must give the
// reference model's outcome every way.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "chunks.hpp"
#include "message.hpp"
#include "model.hpp"

using namespace sepcheck;
using namespace sepcheck::test;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const Expected want = model(input);

    // The cuts fall where a simple walk over the bytes puts them, so that
    // every input brings its own way of splitting.
    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    for (std::size_t i = 0; i < size; i += 7) {
        at += 1 + data[i] % 11;
        if (at < size)
            cuts.push_back(at);
    }

    Chunks whole(input);
    const Result one = scan(whole);
    Chunks pieces(input, cuts);
    const Result many = scan(pieces);
    Chunks baseline(input, cuts);
    const Result narrow = scan(baseline, Path::baseline);
    Chunks bytewise(input);
    const Result bytes = scan(bytewise, Path::bytes);
    const auto d1 = difference(want, one, whole.used(one));
    const auto d2 = difference(want, many, pieces.used(many));
    const auto d3 = difference(want, narrow, baseline.used(narrow));
    const auto d4 = difference(want, bytes, bytewise.used(bytes));
    if (!d1.empty() || !d2.empty() || !d3.empty() || !d4.empty()) {
        std::fprintf(stderr,
                     "input \"%s\"\nin one read: %s\nin %zu reads: %s\n"
                     "in %zu reads, baseline instructions only: %s\na byte at a time: %s\n",
                     escape(input).c_str(), d1.empty() ? "agrees" : d1.c_str(), cuts.size() + 1,
                     d2.empty() ? "agrees" : d2.c_str(), cuts.size() + 1,
                     d3.empty() ? "agrees" : d3.c_str(), d4.empty() ? "agrees" : d4.c_str());
        std::abort();
    }
    return 0;
}
