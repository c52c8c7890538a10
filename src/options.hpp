// The command line: what the user asked for, or why the run ends before it
// starts.
#pragma once

#include <vector>

#include "kernel/kernel.hpp"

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
    // The kernel's instruction set, where SEPCHECK_ISA names one the
    // processor runs; otherwise the widest it has.
    kernel::Isa isa = kernel::widest();
};

// Fills `o` from the arguments, as getopt_long(3) reads them, and from
// SEPCHECK_ISA. Nothing else is set: main makes the choices. Returns -1 when
// the run goes on; otherwise the exit status of a run that ended here,
// having printed the help, the version or a usage error.
int parse(int argc, char *argv[], Options &o);

} // namespace sepcheck::options
