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
#include <vector>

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

    // How the case reader reads it is drawn from the bytes too, one way an
    // input, so that the fuzzer's mutations choose it: the instruction
    // set, --all or not, a pipe or a file, by threads or not, and the
    // stream's buffer and the threads' pieces, small, so that cases cross
    // them.
    static const std::vector<kernel::Isa> isas = isas_here();
    const auto byte = [&](std::size_t i) { return i < size ? data[i] : std::uint8_t{0}; };
    Way way;
    way.cuts = cuts;
    way.buffer = 1 + byte(0) % 97;
    parallel::Plan plan;
    plan.piece = 1 + byte(1) % 16;
    plan.jobs = 2 + byte(2) % 3;
    plan.buffer = 1 + byte(3) % 64;
    plan.size = size;
    way.plan = &plan;
    const std::uint8_t choice = byte(size / 2);
    Reading reading;
    reading.isa = isas[byte(4) % isas.size()];
    reading.all = choice & 1;
    reading.cut = choice & 2;
    reading.seekable = choice & 4;
    reading.threads = (choice & 0x38) == 0;
    const std::string c = cases_disagreement(input, way, reading);
    if (!c.empty()) {
        std::fprintf(stderr, "input \"%s\"\nas cases, cut into %zu reads\n%s",
                     escape(input).c_str(), cuts.size() + 1, c.c_str());
        std::abort();
    }
    return 0;
}
