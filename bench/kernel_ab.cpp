// Times one form of the block kernel as built from several trees, side by
// side in one process, over files of input held in memory: the kernel
// alone, without the reading, the line count or the start of a process,
// whose noise hides a change of a few percent in the whole program.
// bench/kernel_ab.py builds it: each tree's form is compiled with its top
// namespace renamed, and `variants.hpp` lists them.
//
//     kernel_ab [--no-check] ROUNDS FILE...
//
// Each file is the benchmark's input (two counts, then the numbers). As the
// program does, it is taken 256 KiB at a time into one buffer (untimed),
// and each form is run over the piece while it is in the cache (timed);
// where a form stops before the piece's end, the rest of that token is
// skipped, as the byte reader would take it. Every form must fold the same
// count, minimum and maximum, or the run ends; with --no-check it need not,
// for a scratch form that leaves a part out to see what that part costs. The order of the forms
// turns by one each round. Prints, a file a line, each form's median nanoseconds per 64 bytes, and
// for each form after the first the median of its per-round ratios to the first and the rounds it
// was faster in.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

namespace {

struct Folded {
    std::int32_t min, max;
};
struct Stopped {
    const char *at;
    std::int32_t taken;
};
struct Variant {
    const char *name;
    Stopped (*run)(const char *from, const char *to, std::int32_t wanted, Folded &group);
};

} // namespace

#include "variants.hpp" // const Variant variants[]

namespace {

constexpr std::size_t piece = 256 * 1024;
constexpr std::size_t margin = 64; // readable bytes on each side of a piece

double now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

bool is_space(char c) {
    return c == ' ' || static_cast<unsigned char>(c - '\t') < 5;
}

struct Result {
    std::int64_t taken;
    std::int32_t min, max;
    double ns; // in the kernel
};

Result pass(const Variant &v, const char *p, const char *end, char *buffer) {
    Result r = {0, std::numeric_limits<std::int32_t>::max(),
                std::numeric_limits<std::int32_t>::min(), 0};
    for (;;) {
        const auto size = std::min<std::size_t>(piece, static_cast<std::size_t>(end - p));
        std::memcpy(buffer + margin, p, size);
        const char *q = buffer + margin, *to = q + size;
        const double start = now_ns();
        while (to - q >= 64) {
            Folded group = {r.min, r.max};
            const Stopped s = v.run(q, to, std::numeric_limits<std::int32_t>::max(), group);
            r.min = group.min;
            r.max = group.max;
            r.taken += s.taken;
            q = s.at;
            if (to - q < 64)
                break;
            while (q < to && !is_space(*q))
                ++q;
            while (q < to && is_space(*q))
                ++q;
        }
        r.ns += now_ns() - start;
        if (size < piece || q == buffer + margin)
            return r;
        p += q - (buffer + margin);
        while (!is_space(p[-1])) // back to the start of the token it stopped in
            --p;
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    const bool check = !(argc > 1 && std::strcmp(argv[1], "--no-check") == 0);
    if (!check) {
        --argc;
        ++argv;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: kernel_ab [--no-check] ROUNDS FILE...\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const int count = static_cast<int>(sizeof variants / sizeof *variants);
    char *buffer = static_cast<char *>(std::malloc(piece + 2 * margin));
    std::memset(buffer, ' ', piece + 2 * margin);
    for (int f = 2; f < argc; ++f) {
        std::FILE *in = std::fopen(argv[f], "rb");
        if (!in) {
            std::perror(argv[f]);
            return 1;
        }
        std::vector<char> text;
        char chunk[1 << 16];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
            text.insert(text.end(), chunk, chunk + n);
        std::fclose(in);
        text.push_back(' ');
        std::size_t body = 0; // past the two counts
        for (int k = 0; k < 2; ++k) {
            while (body < text.size() && !is_space(text[body]))
                ++body;
            while (body < text.size() && is_space(text[body]))
                ++body;
        }
        const char *from = text.data() + body, *end = text.data() + text.size();
        std::vector<std::vector<double>> times(static_cast<std::size_t>(count));
        const Result first = pass(variants[0], from, end, buffer);
        for (int i = 1; i < count; ++i) {
            const Result r = pass(variants[i], from, end, buffer);
            if (check && (r.taken != first.taken || r.min != first.min || r.max != first.max)) {
                std::printf("%s disagrees with %s on %s\n", variants[i].name, variants[0].name,
                            argv[f]);
                return 1;
            }
        }
        for (int round = 0; round < rounds; ++round)
            for (int j = 0; j < count; ++j) {
                const int i = (j + round) % count;
                times[static_cast<std::size_t>(i)].push_back(
                    pass(variants[i], from, end, buffer).ns);
            }
        const char *slash = std::strrchr(argv[f], '/');
        std::printf("%-14s", slash ? slash + 1 : argv[f]);
        const double blocks = static_cast<double>(end - from) / 64;
        for (int i = 0; i < count; ++i)
            std::printf(" %s %.2f", variants[i].name,
                        median(times[static_cast<std::size_t>(i)]) / blocks);
        for (int i = 1; i < count; ++i) {
            std::vector<double> ratios;
            int faster = 0;
            for (int round = 0; round < rounds; ++round) {
                const double a =
                    times[static_cast<std::size_t>(i)][static_cast<std::size_t>(round)];
                const double b = times[0][static_cast<std::size_t>(round)];
                ratios.push_back(a / b);
                faster += a < b;
            }
            std::printf(" | %s/%s %.3f (%d/%d)", variants[i].name, variants[0].name, median(ratios),
                        faster, rounds);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::free(buffer);
}
