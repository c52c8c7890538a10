// libFuzzer target: any bytes, read in one piece and cut into reads at
// offsets drawn from the bytes themselves, with the kernel for every
// instruction set that runs here and with none, must give the reference
// model's outcome every way.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "message.hpp"
#include "model.hpp"

using namespace sepcheck;
using namespace sepcheck::test;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);

    // The cuts fall where a simple walk over the bytes puts them, so that
    // every input brings its own way of splitting.
    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    for (std::size_t i = 0; i < size; i += 7) {
        at += 1 + data[i] % 11;
        if (at < size)
            cuts.push_back(at);
    }

    const std::string d = disagreement(input, cuts, model(input));
    if (!d.empty()) {
        std::fprintf(stderr, "input \"%s\"\ncut into %zu reads\n%s", escape(input).c_str(),
                     cuts.size() + 1, d.c_str());
        std::abort();
    }
    return 0;
}
