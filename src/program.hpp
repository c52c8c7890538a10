// The whole program but for main itself, which only calls it, so that the
// in-process tests run the very code the program runs.
#pragma once

namespace sepcheck {

// Runs the program on its command line over the standard descriptors:
// the exit status.
int program(int argc, char *argv[]);

} // namespace sepcheck
