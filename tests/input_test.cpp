// The program's own input path in-process: a descriptor read through the
// OS layer into the case reader, as main reads standard input, with the
// layer's test seam breaking its reads as a failing disk would.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cases.hpp"
#include "input.hpp"
#include "message.hpp"
#include "os.hpp"
#include "progress.hpp"

namespace sepcheck::test {
namespace {

using os::seam::Call;
using os::seam::Fault;

// A read failure after some cases keeps, in its message, that case's
// number and its place in the whole input, however the reads before it
// came: whole, short, or interrupted and made again.
TEST(Input, ReadFailureKeepsItsCaseAndPlace) {
    const std::string eio = std::strerror(EIO);
    const std::string data = "1 1 1 2\n1 1 5 6\n1 1\n7 8";
    const struct {
        const char *how;
        std::vector<Fault> faults;
        std::vector<std::string> outcomes;
    } rows[] = {
        {"at the first read",
         {{Call::read, 1, 0, EIO}},
         {"stdin:1:1: case 1: cannot read the count of group A: " + eio}},
        {"after one whole read",
         {{Call::read, 2, 0, EIO}},
         {"YES", "YES", "stdin:4:4: case 3: cannot read number 1 of 1 in group B: " + eio}},
        {"after reads of 8 bytes",
         {{Call::read, 1, 1, 0, 8}, {Call::read, 2, 0, EIO}},
         {"YES", "stdin:2:1: case 2: cannot read the count of group A: " + eio}},
        {"after an interrupted read",
         {{Call::read, 1, 1, EINTR}, {Call::read, 2, 1, 0, 12}, {Call::read, 3, 0, EIO}},
         {"YES", "stdin:2:5: case 2: cannot read number 1 of 1 in group A: " + eio}},
    };
    for (const auto &row : rows) {
        std::FILE *file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
        ASSERT_EQ(std::fflush(file), 0);
        std::rewind(file);
        progress::Meter meter(false);
        input::Descriptor device(fileno(file), true, true, meter);
        cases::Stream stream(device, input::buffer(), input::buffer_size);
        cases::Settings settings;
        settings.all = true;
        cases::Reader reader(stream, nullptr, 0, settings);
        std::vector<std::string> got;
        {
            const os::seam::Faults faults(row.faults);
            for (cases::Case c; reader.next(c);)
                got.push_back(c.result.ok ? (c.result.yes ? "YES" : "NO")
                                          : describe(c.result.error, "stdin", c.number, c.error));
        }
        std::fclose(file);
        EXPECT_EQ(got, row.outcomes) << row.how;
    }
}

} // namespace
} // namespace sepcheck::test
