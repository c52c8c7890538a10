// The command line: what the user asked for, or why the run ends before it
// starts.
#pragma once

#include <string_view>
#include <vector>

namespace sepcheck::options {

struct Options {
    bool verbose = false;
    bool progress = false;
    unsigned jobs = 0;               // threads for a large regular file; 0 where not given
    std::vector<const char *> files; // operands; none means standard input
};

// Fills `o` from the arguments. Returns -1 when the run goes on; otherwise
// the exit status of a run that ended here, having printed the help, the
// version or a usage error.
int parse(int argc, char *argv[], Options &o);

} // namespace sepcheck::options
