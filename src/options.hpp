// The command line: what the user asked for, or why the run ends before it
// starts.
#pragma once

#include <vector>

namespace sepcheck::options {

// More threads than this are never started.
constexpr unsigned most_jobs = 256;

struct Options {
    bool all = false; // answer every case of each input in turn
    bool verbose = false;
    bool progress = false;
    bool no_mmap = false;            // read a regular file, never map it
    unsigned jobs = 0;               // threads for a large regular file; 0 for one a CPU
    std::vector<const char *> files; // operands; none means standard input
};

// Fills `o` from the arguments, as getopt_long(3) reads them, and chooses
// the kernel's instruction set where SEPCHECK_ISA names one. Returns -1 when
// the run goes on; otherwise the exit status of a run that ended here,
// having printed the help, the version or a usage error.
int parse(int argc, char *argv[], Options &o);

} // namespace sepcheck::options
