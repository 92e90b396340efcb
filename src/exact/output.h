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

// --output FILE: from now on standard output is FILE, made or emptied, so that every write to it is this process's
// own and its failures are seen (under mpirun, the launcher forwards standard output and drops them). False, with
// the line that says why, when it cannot be opened.
bool openOutputFile(const std::string& path, std::string& error);

// Flushes an output file to the disk, where a failure deferred until then (NFS, say) shows. False, with the line
// that says why, when it fails.
bool finishOutputFile(std::string& error);

// "1 order", "3 orders".
std::string counted(long number, const char* one, const char* several);

}  // namespace magic_series
