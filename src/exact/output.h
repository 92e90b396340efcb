// What magic-series-exact writes: one-line messages on standard error, and counts and texts on standard output,
// each text whole or not at all.
#pragma once

#include <string>

namespace magic_series {

// "magic-series-exact: TEXT" on standard error.
void complain(const std::string& text);

// Writes all of `text` to standard output, or none of it where standard output is a regular file: a line cut short
// by a full disk could be read as a smaller count, so it is cut back off. False, with errno, if it failed.
bool writeWhole(const std::string& text);

// "1 order", "3 orders".
std::string counted(long number, const char* one, const char* several);

}  // namespace magic_series
