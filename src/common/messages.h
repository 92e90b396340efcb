// The programs' one-line messages: text from outside (arguments, names of files) shown so that it stays on one line,
// numbers of things in words, and the line on standard error.
#pragma once

#include <string>

namespace magic_series {

// The argument as it can be shown on one line of a terminal: control characters and bytes beyond ASCII escaped.
std::string shownArgument(const std::string& argument);

// "1 order", "3 orders".
std::string counted(long number, const char* one, const char* several);

// "PROGRAM: TEXT" on standard error.
void complainAs(const char* program, const std::string& text);

}  // namespace magic_series
