// What magic-series-exact does when memory runs out for anything but a group's working space (which the counting
// takes itself and answers for: the group is tried again alone, or its order declared out of memory).
#pragma once

namespace magic_series {

// From now on an allocation that fails, through new or in GMP, ends the run with the line "magic-series-exact: not
// enough memory" on standard error and exit status 1 (or the one set below). Such allocations are small: when one
// fails there would not be memory even to throw an exception, nor does GMP let its allocations fail.
void endRunsOutOfMemoryWithOneLine();

// The exit status of a run that memory ran out for: --check has statuses of its own.
void setOutOfMemoryStatus(int status);

}  // namespace magic_series
