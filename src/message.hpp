// The words sepcheck says about its input: error messages and the account
// that --verbose gives of a verdict. Text only; main writes it out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "scan.hpp"

namespace sepcheck {

// Shows bytes safely on a terminal: printable ASCII as it is, a backslash
// and a double quote behind a backslash, anything else as \xHH.
std::string escape(std::string_view bytes);

// A file's name, or any word of the command line, as a message shows it,
// as GNU tools quote names (their shell-escape style): as it is where it
// is plain, or with `always` in quotes all the same; otherwise in single
// quotes, with a quote as '\'' and each run of bytes that are not
// characters that print in the locale's character set (LC_CTYPE) in one
// $'...', as \n, \t and the like or in octal, so that it shows safely on
// a terminal and can be pasted back into a shell; or in double quotes
// where it holds a single quote and nothing else that double quotes would
// change ("it's").
std::string quote(std::string_view name, bool always = false);

// "NAME:LINE:COLUMN: what was expected and what was found", or for a read
// failure what could not be read and `reason`, its errno; NAME, the
// input's, is shown as it is given. Where `in_case` is not 0, "case N: "
// follows the position.
std::string describe(const Error &error, std::string_view name = "stdin", std::uint64_t in_case = 0,
                     int reason = 0);

// Lines, without their "sepcheck: " prefix, telling each group's size and
// extremes and which comparison decided the verdict.
std::string explain(const Result &result);

} // namespace sepcheck
