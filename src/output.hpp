// How sepcheck speaks: the answer on standard output, everything else on
// standard error behind the program's name, and the exit statuses they end
// in. Every write is checked; a failure to write a message has nowhere
// left to be reported.
#pragma once

#include <string_view>

namespace sepcheck::output {

constexpr int exit_bad = 1;   // bad input, or a failure to open, read or write
constexpr int exit_usage = 2; // a wrong command line

// Writes all of `text`, again after an interruption or a short write. A
// device that takes nothing and reports no error is a failure (EIO).
bool write_all(int fd, std::string_view text);

// Each line of `text` goes to standard error behind "sepcheck: " and
// `prefix`, all in one write so that another writer cannot tear it apart.
void complain(std::string_view text, std::string_view prefix = {});

// "WHAT: the reason for `error`" on standard error; returns exit_bad.
int failure(std::string_view what, int error);

// Writes `text` on standard output: 0, or a failure's status.
int say(std::string_view text);

} // namespace sepcheck::output
