// A reference model of sepcheck's contract, kept deliberately plain: it
// holds the whole input in memory and reads it token by token with the
// standard library, so that it shares nothing with the streaming scanner
// but the result it must give.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scan.hpp"

namespace sepcheck::test {

struct Expected {
    Result result;        // the verdict and extremes, or the error
    std::size_t used = 0; // bytes consumed, up to the end of the last number
};

Expected model(std::string_view input);

// Whether the scanner's result, having consumed `used` bytes, is the one the
// model expects; a readable account of the difference otherwise.
std::string difference(const Expected &want, const Result &got, std::size_t used);

// Reads `input` every way the scanner can: in one read and cut at `cuts`,
// by the widest block path, by the baseline one and a byte at a time. Empty
// when every way gives the model's outcome; an account of each otherwise.
std::string disagreement(std::string_view input, const std::vector<std::size_t> &cuts,
                         const Expected &want);

// What the program prints for an outcome: the verdict, or the message
// without the program's name.
std::string outcome(const Result &r);

} // namespace sepcheck::test
