// Standard output written whole lines at a time. On a regular file, a write that fails (a full disk, a file-size limit
// such as ulimit -f) is cut back to the last whole line, so that no line cut short can be read as a smaller count or
// a series; what the file held before the program ran (>>) is kept. On a pipe, a write that fails part way can leave
// part of a line: the program's exit status says so.
#pragma once

#include <string_view>

namespace magic_series {

// Writes all of `lines`, whole lines, to standard output. False, with errno (ENOSPC for a write that took nothing),
// when it failed.
bool writeWholeLines(std::string_view lines);

}  // namespace magic_series
