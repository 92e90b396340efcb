// What magic-series-exact writes besides its counts (common/whole_lines.h): one-line messages on standard error, and
// --output, a file in place of standard output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace magic_series {

// "magic-series-exact: TEXT" on standard error.
void complain(const std::string& text);
// The same, for an argument refused, followed by "Try 'magic-series-exact --help' for more information."
void refuse(const std::string& text);

// "1-15,18,20-22", as --array takes them, from numbers in ascending order; with a blank for a separator, orders as
// the command line takes them ("2-12 40").
std::string ranges(const std::vector<long>& numbers, std::string_view separator = ",");

// --output FILE: from now on standard output is FILE, made or emptied, so that every write to it is this process's
// own and its failures are seen (under mpirun, the launcher forwards standard output and drops them). False, with
// the line that says why, when it cannot be opened.
bool openOutputFile(const std::string& path, std::string& error);

// Whether `output` names the file that `input` does ("-": standard input), found by device and inode: through a
// symbolic or a hard link too. Opening it for writing would empty what is to be read.
bool isSameFile(const std::string& input, const std::string& output);

// Flushes an output file to the disk, where a failure deferred until then (NFS, say) shows. False, with the line
// that says why, when it fails.
bool finishOutputFile(std::string& error);

}  // namespace magic_series
