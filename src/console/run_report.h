// The program's run: count every order, print the report, wait for Enter.
#pragma once

namespace magic_series {

// Returns the process's exit status: 0 after a full report, 1 when the count table cannot be allocated, 2 when
// MAGIC_SERIES_KERNEL names a kernel this processor cannot run.
int runReport();

}  // namespace magic_series
