// Random inputs, of the kinds that go wrong, through the scanning core (cut
// into random reads) and through the built program, against the reference
// model.
//
// SEPCHECK_SEED replays a run; SEPCHECK_ITERATIONS makes it longer, for
// instance SEPCHECK_ITERATIONS=1000000 build/tests/differential_test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "chunks.hpp"
#include "message.hpp"
#include "model.hpp"

namespace sepcheck::test {
namespace {

std::uint64_t setting(const char *name, std::uint64_t fallback) {
    const char *text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

const std::uint64_t seed = setting("SEPCHECK_SEED", 20261220);
const std::uint64_t iterations = setting("SEPCHECK_ITERATIONS", 200000);

class Generator {
  public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    std::string input() {
        // Most inputs keep their numbers in range, so that long ones get
        // through to a verdict too.
        wild_ = chance(30);
        std::string out;
        const auto a = count();
        const auto b = count();
        out += gap() + a + gap() + b;
        // A huge count gets only a few numbers: its input runs short.
        const auto size = [](const std::string &c) {
            const int n = std::atoi(c.c_str());
            return n > 3000 ? 8 : std::max(n, 0);
        };
        // A few more or fewer numbers than the counts call for.
        const int wanted = std::max(0, size(a) + size(b) + pick(-1, 4));
        // Now and then a sorted run, which moves an extreme at every
        // number and may cross from short numbers to long ones, a run of
        // single digits, or one of numbers of up to eight digits with a
        // longer one seldom; most often numbers drawn one by one.
        const int kind = pick(0, 9);
        std::int64_t next = kind == 0 ? pick(-20000, 20000) : pick(-2147483647, 2147483647);
        const int step = pick(-3, 3);
        for (int i = 0; i < wanted; ++i) {
            if (kind <= 1) {
                out += (chance(90) ? " " : gap()) + std::to_string(next);
                next = std::clamp<std::int64_t>(next + step, INT32_MIN, INT32_MAX);
            } else if (kind == 2) {
                out += (chance(90) ? " " : gap()) + std::to_string(pick(0, 9));
            } else if (kind == 3) {
                out += (chance(90) ? " " : gap()) +
                       (chance(1) ? number() : std::to_string(pick(-99999999, 99999999)));
            } else {
                out += gap() + number();
            }
        }
        if (chance(30))
            out += gap();
        if (chance(20))
            out += stray();
        if (chance(10) && !out.empty())
            out.resize(static_cast<std::size_t>(pick(0, static_cast<int>(out.size()))));
        if (chance(10)) // a stray byte anywhere
            out.insert(static_cast<std::size_t>(pick(0, static_cast<int>(out.size()))), stray());
        return out;
    }

    // A stream of cases, one after another as --all reads them: a few, or
    // now and then many, some of them empty (counts that call for no
    // number). Any of them may be cut short or hold a stray byte, so that
    // a stream may fail in any case, or end inside one.
    std::string cases() {
        const int n = chance(10) ? pick(10, 60) : pick(1, 5);
        std::string out;
        for (int i = 0; i < n; ++i) {
            if (chance(25)) {
                static const char *none[] = {"0", "-1", "00", "-2147483648", "+0"};
                out += gap() + none[pick(0, 4)] + gap() + none[pick(0, 4)];
            } else {
                out += input();
            }
        }
        if (chance(30))
            out += gap();
        return out;
    }

    // A case the program answers: in range and well formed, often empty,
    // now and then long enough for whole blocks.
    std::string good_case() {
        const bool wild = wild_;
        wild_ = false;
        std::string out;
        if (chance(20)) {
            static const char *none[] = {"0", "-1", "00", "-2147483648", "+0"};
            out = gap() + none[pick(0, 4)] + gap() + none[pick(0, 4)];
        } else {
            const int a = chance(5) ? pick(20, 300) : pick(0, 6);
            const int b = chance(5) ? pick(20, 300) : pick(0, 6);
            out = gap() + std::to_string(a) + gap() + std::to_string(b);
            for (int i = 0; i < a + b; ++i)
                out += gap() + number();
        }
        wild_ = wild;
        return out;
    }

    // The stream's buffer: as the program's, or small enough for a case
    // to cross several.
    std::size_t buffer() {
        return chance(30) ? std::size_t{1} << 18 : static_cast<std::size_t>(pick(1, 600));
    }

    // Cuts into reads, from a byte at a time to a few large pieces.
    std::vector<std::size_t> cuts(std::size_t length) {
        std::vector<std::size_t> at;
        const int kind = pick(0, 3);
        if (kind == 0)
            return every(static_cast<std::size_t>(pick(1, 4)), length);
        const int n = kind == 1 ? pick(1, 3) : pick(1, 40);
        for (int i = 0; i < n && length > 0; ++i)
            at.push_back(static_cast<std::size_t>(pick(0, static_cast<int>(length))));
        std::sort(at.begin(), at.end());
        return at;
    }

    // How the threaded scan cuts and reads a file of `size` bytes.
    parallel::Plan plan(std::size_t size) {
        parallel::Plan p;
        // At most some fifty pieces: a handover costs far more than a scan.
        p.piece = std::max<std::uint64_t>(
            size / 50, static_cast<std::uint64_t>(chance(70) ? pick(1, 16) : pick(17, 400)));
        p.jobs = static_cast<unsigned>(pick(1, 4));
        p.window = static_cast<unsigned>(pick(1, 3));
        p.buffer = static_cast<std::size_t>(chance(50) ? pick(1, 32) : pick(80, 600));
        p.size =
            chance(90) ? size : static_cast<std::uint64_t>(pick(0, static_cast<int>(size) + 9));
        return p;
    }
    std::size_t most() { return chance(70) ? SIZE_MAX : static_cast<std::size_t>(pick(1, 9)); }

  private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int percent) { return pick(0, 99) < percent; }

    std::string count() {
        switch (pick(0, 11)) {
        case 0:
            return std::to_string(pick(-3, 0));
        case 1:
            return chance(50) ? "2147483647" : "2147483648";
        case 2:
            return chance(20) ? number() : std::to_string(pick(7, 40));
        case 3:
        case 4: // long enough for whole blocks to be read at once
            return std::to_string(pick(20, 300));
        case 5: // now and then long enough for the widest form's runs of batches
            return std::to_string(chance(10) ? pick(1200, 2500) : pick(20, 300));
        default:
            return std::to_string(pick(0, 6));
        }
    }

    std::string number() {
        std::string sign = chance(15) ? (chance(50) ? "+" : "-") : "";
        std::string digits;
        switch (pick(0, 59)) {
        case 0: { // the edges of the range, and one past them
            static const char *edges[] = {"2147483647", "2147483648",  "2147483649",
                                          "4294967296", "99999999999", "10000000000"};
            digits = edges[wild_ ? pick(0, 5) : 0];
            break;
        }
        case 1:
            sign = chance(50) ? "-" : "";
            digits = sign.empty() ? "2147483647" : "2147483648";
            break;
        case 2:
        case 3:
        case 4:
        case 5:
            digits = std::to_string(pick(0, 2147483647));
            break;
        case 6:
        case 7:
            digits = std::string(static_cast<std::size_t>(pick(1, 30)), '0') +
                     std::to_string(pick(0, 1001));
            break;
        default:
            digits = std::to_string(pick(0, 1001));
        }
        return sign + digits;
    }

    std::string gap() {
        static const char spaces[] = " \t\n\v\f\r";
        if (wild_ && chance(5))
            return ""; // digits run together, or a sign follows a number
        std::string out;
        const int n = chance(5) ? pick(20, 300) : pick(1, 3);
        for (int i = 0; i < n; ++i)
            out += chance(70) ? ' ' : spaces[pick(0, 5)];
        return out;
    }

    std::string stray() {
        static const std::string bytes[] = {std::string(1, '\0'),
                                            "\xff",
                                            "x",
                                            ".",
                                            ",",
                                            "-",
                                            "+",
                                            "- ",
                                            "+\n",
                                            "abc",
                                            "1.5",
                                            "\x1b[0m"};
        // Now and then a byte from 0x80 up, most often one of 0x80-0xBF,
        // whose low bits are those of a digit, a sign or white space.
        if (chance(15))
            return std::string(1,
                               static_cast<char>(chance(75) ? pick(0x80, 0xBF) : pick(0xC0, 0xFF)));
        return bytes[pick(0, 11)];
    }

    std::mt19937_64 rng_;
    bool wild_ = false;
};

TEST(Differential, CoreAgreesWithTheModel) {
    Generator gen(seed);
    std::map<std::string, std::uint64_t> seen; // how the inputs ended, to show their spread
    for (std::uint64_t i = 0; i < iterations; ++i) {
        const std::string input = gen.input();
        const Expected want = model(input);
        const auto &w = want.result;
        static const char *faults[] = {"", "unexpected", "ended", "out of range", ""};
        ++seen[w.ok ? (w.yes ? "YES" : "NO") : faults[static_cast<int>(w.error.fault)]];
        const auto cuts = gen.cuts(input.size());
        const std::string d = disagreement(input, cuts, want);
        if (!d.empty())
            FAIL() << "seed " << seed << ", input " << i << ": \"" << escape(input) << "\"\n"
                   << "cut at " << ::testing::PrintToString(cuts) << "\n"
                   << d;
        // One in eight through the threaded scan, in pieces of a few bytes,
        // read by pread, mapped whole, or mapped in part and read past it.
        if (i % 8 == 0) {
            const parallel::Plan plan = gen.plan(input.size());
            const std::size_t mapped[] = {0, input.size(), input.size() / 2};
            const std::string p =
                parallel_disagreement(input, plan, gen.most(), want, mapped[i / 8 % 3]);
            if (!p.empty())
                FAIL() << "seed " << seed << ", input " << i << ": \"" << escape(input) << "\"\n"
                       << "threaded: " << p;
        }
    }
    std::cout << "compared " << iterations << " inputs, seed " << seed << ":";
    for (const auto &[kind, n] : seen)
        std::cout << " " << kind << " " << n;
    std::cout << "\n";
}

TEST(Differential, CasesAgreeWithTheModel) {
    Generator gen(seed + 2);
    const std::uint64_t streams = std::max<std::uint64_t>(1, iterations / 40);
    std::uint64_t cases = 0;
    for (std::uint64_t i = 0; i < streams; ++i) {
        const std::string input = gen.cases();
        Way way;
        way.cuts = gen.cuts(input.size());
        way.buffer = gen.buffer();
        // One stream in four through the threads too, which read the
        // mapped file in place, copy it, or each in turn.
        parallel::Plan plan;
        if (i % 4 == 0) {
            plan = gen.plan(input.size());
            way.plan = &plan;
            way.most = gen.most();
            way.in_place = static_cast<cases::Settings::InPlace>(i / 4 % 3);
        }
        cases += model_cases(input, true).size();
        const std::string d = cases_disagreement(input, way);
        if (!d.empty())
            FAIL() << "seed " << seed << ", stream " << i << ": \"" << escape(input) << "\"\n"
                   << "cut at " << ::testing::PrintToString(way.cuts) << ", buffer " << way.buffer
                   << "\n"
                   << d;
    }
    std::cout << "compared " << streams << " streams of " << cases << " cases, seed " << seed
              << "\n";
}

// The program is run here with fork and exec, which Windows has not; its
// cli tests run it there instead.
#if !defined(_WIN32)
struct Finished {
    std::string out, err;
    int status = -1;
};

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs the program on `input`, with `option` where it is not null, without
// a shell between: from a file, or where `pipe` says, through a pipe; its
// output goes to files.
Finished run_program(const char *program, const std::string &input, const std::string &dir,
                     const char *option = nullptr, bool through_pipe = false) {
    const std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
    if (!through_pipe)
        std::ofstream(in, std::ios::binary) << input;
    int ends[2] = {-1, -1};
    if (through_pipe && pipe(ends) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        const int fds[] = {through_pipe ? ends[0] : open(in.c_str(), O_RDONLY),
                           open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                           open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
        for (int fd = 0; fd < 3; ++fd)
            if (fds[fd] < 0 || dup2(fds[fd], fd) < 0)
                _exit(127);
        if (through_pipe)
            close(ends[1]);
        execl(program, program, option, static_cast<char *>(nullptr));
        _exit(127);
    }
    if (through_pipe) {
        close(ends[0]);
        // In pieces of odd sizes, so that cases cross the program's reads.
        for (std::size_t at = 0; at < input.size();) {
            const std::size_t n = std::min<std::size_t>(input.size() - at, 4093 + at % 7919);
            const ssize_t w = write(ends[1], input.data() + at, n);
            if (w <= 0)
                break;
            at += static_cast<std::size_t>(w);
        }
        close(ends[1]);
    }
    Finished r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// A folder of its own for the program's input and output, gone with it.
struct Scratch {
    std::string dir = "/tmp/sepcheck-differential-XXXXXX";
    bool made = mkdtemp(dir.data()) != nullptr;
    ~Scratch() {
        for (const char *name : {"/in", "/out", "/err"})
            std::remove((dir + name).c_str());
        rmdir(dir.c_str());
    }
};

// The program the program-level tests run: SEPCHECK_PROGRAM, or the one
// this build made (through its launcher where the build names one), so
// that the test run by hand runs them all.
const char *program_under_test() {
    const char *named = std::getenv("SEPCHECK_PROGRAM");
    return named && *named ? named : SEPCHECK_BUILT_PROGRAM;
}

TEST(Differential, ProgramAgreesWithTheModel) {
    const char *program = program_under_test();
    const Scratch scratch;
    ASSERT_TRUE(scratch.made);
    const std::string &dir = scratch.dir;
    Generator gen(seed + 1);
    const std::uint64_t runs = std::max<std::uint64_t>(1, iterations / 100);
    for (std::uint64_t i = 0; i < runs; ++i) {
        const std::string input = gen.input();
        const Result want = model(input).result;
        const Finished got = run_program(program, input, dir);
        const std::string out = want.ok ? (want.yes ? "YES\n" : "NO\n") : "";
        const std::string err = want.ok ? "" : "sepcheck: " + outcome(want) + "\n";
        ASSERT_TRUE(got.status == (want.ok ? 0 : 1) && got.out == out && got.err == err)
            << "seed " << seed << ", program input " << i << ": \"" << escape(input) << "\"\n"
            << "expected status " << (want.ok ? 0 : 1) << ", \"" << escape(out + err) << "\"\n"
            << "got status " << got.status << ", \"" << escape(got.out + got.err) << "\"";
    }
    std::cout << "ran the program on " << runs << " inputs, seed " << seed << "\n";
}

// A long stream of cases that all have an answer, some empty, read with
// --all from a file and through a pipe: every answer is the model's, in
// order. SEPCHECK_CASES sets how many (a million, say).
TEST(Differential, ProgramAnswersAStreamOfCases) {
    const char *program = program_under_test();
    const Scratch scratch;
    ASSERT_TRUE(scratch.made);
    const std::string &dir = scratch.dir;
    Generator gen(seed + 3);
    const std::uint64_t count = setting("SEPCHECK_CASES", 20000);
    std::string input;
    for (std::uint64_t i = 0; i < count; ++i)
        input += gen.good_case();
    std::string want;
    for (const Expected &e : model_cases(input, true)) {
        ASSERT_TRUE(e.result.ok) << outcome(e.result);
        want += e.result.yes ? "YES\n" : "NO\n";
    }
    for (const bool through_pipe : {false, true}) {
        const Finished got = run_program(program, input, dir, "-a", through_pipe);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.err, "");
        EXPECT_TRUE(got.out == want) << (through_pipe ? "through a pipe" : "from a file") << ": "
                                     << std::count(got.out.begin(), got.out.end(), '\n')
                                     << " answers, " << count << " expected";
    }
    std::cout << "the program answered " << count << " cases, " << input.size() << " bytes, seed "
              << seed << "\n";
}
#endif

} // namespace
} // namespace sepcheck::test
