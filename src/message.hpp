// The words sepcheck says about its input: error messages and the account
// that --verbose gives of a verdict. Text only; main writes it out.
#pragma once

#include <string>
#include <string_view>

#include "scan.hpp"

namespace sepcheck {

// Shows bytes safely on a terminal: printable ASCII as it is, a backslash
// and a double quote behind a backslash, anything else as \xHH.
std::string escape(std::string_view bytes);

// "NAME:LINE:COLUMN: what was expected and what was found", for an error
// other than a read failure; NAME, the input's, is escaped.
std::string describe(const Error &error, std::string_view name = "stdin");

// Lines, without their "sepcheck: " prefix, telling each group's size and
// extremes and which comparison decided the verdict.
std::string explain(const Result &result);

} // namespace sepcheck
