// The programs' one-line messages: text from outside (arguments, names of files) shown so that it stays on one line,
// numbers of things in words, and the line on standard error. Durations are written by durations.h.
#pragma once

#include <string>

namespace magic_series {

// The argument as it can be shown on one line of a terminal: control characters and bytes beyond ASCII escaped.
std::string shownArgument(const std::string& argument);

// "1 order", "3 orders".
std::string counted(long number, const char* one, const char* several);

// "PROGRAM: TEXT" on standard error.
void complainAs(const char* program, const std::string& text);

// A command line refused as GNU tools refuse one: "PROGRAM: TEXT", then "Try 'PROGRAM --help' for more information."
void refuseAs(const char* program, const std::string& text);

// What --version prints: the program and its version, then the copyright and the licence, as GNU tools give them.
std::string versionText(const char* program, const char* version);

}  // namespace magic_series
