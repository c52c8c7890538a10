// libFuzzer target: any bytes, read in one piece and cut into reads at
// offsets drawn from the bytes themselves, with the kernel for every
// instruction set that runs here and with none, must give the reference
// model's outcome every way; and read as a stream of cases by the case
// reader, with --all and without, from a pipe, a file and by threads, the
// model's cases and the model's place after them.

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

    // The stream's buffer and the threads' pieces are drawn from the
    // bytes too, small, so that cases cross them.
    Way way;
    way.cuts = cuts;
    way.buffer = size > 0 ? 1 + data[0] % 97 : 1;
    parallel::Plan plan;
    plan.piece = size > 1 ? 1 + data[1] % 16 : 1;
    plan.jobs = 2 + (size > 2 ? data[2] % 3 : 0);
    plan.buffer = size > 3 ? 1 + data[3] % 64 : 1;
    plan.size = size;
    way.plan = size % 8 == 0 ? &plan : nullptr;
    const std::string c = cases_disagreement(input, way);
    if (!c.empty()) {
        std::fprintf(stderr, "input \"%s\"\nas cases, cut into %zu reads\n%s",
                     escape(input).c_str(), cuts.size() + 1, c.c_str());
        std::abort();
    }
    return 0;
}
